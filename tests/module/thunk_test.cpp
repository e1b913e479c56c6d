// The thunk convention: as the loaded library's export table presents it, and the template
// itself on entries of our own.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <set>

#include "base/thread_stop.h"
#include "host/xam.h"
#include "module/export_table.h"
#include "testkit/title_fixture.h"

namespace orb::testkit {
namespace {

class ThunkTest : public TitleFixture {};

TEST_F(ThunkTest, ExportTableIsBuiltOnceInTableOrder) {
  const auto first = module().exports()->GetExports();
  const auto second = module().exports()->GetExports();
  EXPECT_EQ(first.data(), second.data());
  EXPECT_EQ(first.size(), second.size());
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front().view(), "__imp__XamAvatarInitialize");
  // Every entry is a name of the table, in table order, each once.
  size_t next = 0;
  for (const xam::ExportEntry& entry : first) {
    const size_t index = xam::ExportIndex(entry.view());
    ASSERT_NE(index, xam::kNoExportIndex) << entry.view() << " is not a name of the export table";
    ASSERT_GE(index, next) << entry.view() << " is out of table order or registered twice";
    next = index + 1;
  }
  // Every name is its own entry with its own thunk, even where entries share a body.
  std::set<xam::GuestThunk> thunks;
  for (const xam::ExportEntry& entry : first) thunks.insert(entry.thunk);
  EXPECT_EQ(thunks.size(), first.size());
}

TEST_F(ThunkTest, EveryImplementedFamilyRegistersAllItsNames) {
  // A family is implemented once any of its names is in the table; then all of them must be.
  std::set<std::string_view> registered;
  for (const xam::ExportEntry& entry : module().exports()->GetExports()) registered.insert(entry.view());
  std::array<size_t, xam::kExportFamilyCount> found{}, total{};
  for (const xam::ExportTableName& name : xam::kExportTable) {
    const auto family = static_cast<size_t>(name.family);
    ++total[family];
    if (registered.contains(name.name)) ++found[family];
  }
  size_t implemented = 0;
  for (const xam::ExportTableName& name : xam::kExportTable) {
    const auto family = static_cast<size_t>(name.family);
    if (found[family] == 0) continue;
    EXPECT_TRUE(registered.contains(name.name))
        << name.name << " is missing from the " << xam::ExportFamilyName(name.family) << " family";
  }
  for (size_t family = 0; family < xam::kExportFamilyCount; ++family) implemented += found[family] != 0 ? 1 : 0;
  // The families on hand today: avatar to voice but for those still to be written.
  EXPECT_GE(implemented, 14u);
  // The two achievement enumerators sit among the users names in the table and are their own
  // family: the users family is complete without them.
  EXPECT_EQ(xam::kExportTable[xam::ExportIndex("__imp__XamUserCreateAchievementEnumerator")].family,
            xam::ExportFamily::kAchievementEnumerators);
  EXPECT_EQ(total[static_cast<size_t>(xam::ExportFamily::kUsers)], 21u);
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
