// The thunk convention: as the loaded library's export table presents it, and the template
// itself on entries of our own.
#include <gtest/gtest.h>

#include <cstring>

#include "base/thread_stop.h"
#include "host/xam.h"
#include "export_table_names.h"
#include "testkit/title_fixture.h"

namespace orb::testkit {
namespace {

class ThunkTest : public TitleFixture {};

TEST_F(ThunkTest, ExportTableIsBuiltOnceInRegistrationOrder) {
  const auto first = module().exports()->GetExports();
  const auto second = module().exports()->GetExports();
  EXPECT_EQ(first.data(), second.data());
  EXPECT_EQ(first.size(), second.size());
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front().view(), "__imp__XamAvatarInitialize");
  // The registered names appear in the order of the console's table, each once.
  size_t cursor = 0;
  for (const xam::ExportEntry& entry : first) {
    auto found = std::find(kExportTable.begin() + cursor, kExportTable.end(), entry.view());
    ASSERT_NE(found, kExportTable.end()) << entry.view() << " is out of table order or not a table name";
    cursor = static_cast<size_t>(found - kExportTable.begin()) + 1;
  }
  EXPECT_LE(first.size(), kExportTable.size());
  // Every name is its own entry with its own thunk, even where entries share a body.
  std::set<xam::GuestThunk> thunks;
  for (const xam::ExportEntry& entry : first) thunks.insert(entry.thunk);
  EXPECT_EQ(thunks.size(), first.size());
}

TEST_F(ThunkTest, UnsignedResultIsZeroExtendedAndVoidLeavesR3) {
  xam::GuestContext& context = thread().context();
  context.r3 = 0xDEADBEEFCAFEF00Dull;
  CallContext("__imp__XamAvatarInitialize", context);
  EXPECT_EQ(context.r3, 0x00000000FFFFFFFFull);
  context.r3 = 0xDEADBEEFCAFEF00Dull;
  CallContext("__imp__XamAvatarShutdown", context);
  EXPECT_EQ(context.r3, 0xDEADBEEFCAFEF00Dull);
}

TEST_F(ThunkTest, StopFlagBeforeTheCallThrowsWithoutTouchingAnything) {
  const uint32_t status = Alloc(24);
  std::memset(Host(status), 0xAB, 24);
  xam::GuestContext& context = thread().context();
  context.r3 = status;
  thread().RequestStop();
  EXPECT_THROW(CallContext("__imp__XamNuiGetDeviceStatus", context), orb::ThreadStop);
  EXPECT_EQ(context.r3, status);
  EXPECT_EQ(Host(status)[0], 0xAB);
  context.r3 = 7;
  EXPECT_THROW(CallContext("__imp__XamPartyGetUserList", context), orb::ThreadStop);
  EXPECT_EQ(context.r3, 7u);
  thread().ClearStop();
}

TEST_F(ThunkTest, StopFlagSetDuringTheCallThrowsAfterTheResultIsStored) {
  // The debug sink stops the thread while the export runs.
  xam::GuestContext& context = thread().context();
  host().debug_output.SetOnWrite([this](std::string_view) { thread().RequestStop(); });
  const uint32_t text = Alloc(16);
  WriteString(text, "stop");
  context.r3 = text;
  EXPECT_THROW(CallContext("__imp__OutputDebugStringA", context), orb::ThreadStop);
  EXPECT_EQ(host().debug_output.Lines(), std::vector<std::string>{"OutputDebugStringA: stop"});
  host().debug_output.SetOnWrite(nullptr);
  thread().ClearStop();
}

TEST_F(ThunkTest, NullStopFlagPointerNeverStops) {
  xam::GuestContext context{};
  context.stop_flag = nullptr;
  CallContext("__imp__XamPartyGetUserList", context);
  EXPECT_EQ(context.r3, 0x807D0003u);
}

}  // namespace
}  // namespace orb::testkit
