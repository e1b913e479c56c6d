// XamGetPrivateEnumStructureFromHandle when the object table will not hold the object: the
// module's own copy runs on a state of our own whose object table refuses ResolveObject.
#include <gtest/gtest.h>

#include <memory>
#include <string_view>

#include "host/file_system.h"
#include "host/kernel.h"
#include "module/export_registry.h"
#include "module/xam_state.h"
#include "services/enumerator.h"
#include "testkit/title_fixture.h"
#include "unit/unit_host.h"

namespace orb::testkit {
namespace {

// The host's object table, except that it never resolves an object.
class NoResolveObjectTable final : public kernel::IObjectTable {
 public:
  // Keeps only a reference, so the wrapped table has to outlive this one.
  explicit NoResolveObjectTable(kernel::IObjectTable& inner) : inner_(inner) {}
  size_t GetHandleCount() override { return inner_.GetHandleCount(); }
  Expected<uint32_t> DuplicateHandle(uint32_t handle) override { return inner_.DuplicateHandle(handle); }
  uint32_t AllocateObjectBody(uint32_t size, uint8_t type, uint32_t flags) override {
    return inner_.AllocateObjectBody(size, type, flags);
  }
  Expected<uint32_t> CreateEvent(bool manual_reset, bool initial_state) override {
    return inner_.CreateEvent(manual_reset, initial_state);
  }
  // The object is handed over by unique_ptr, so it must be moved on; the inner table gets the
  // ownership and this wrapper keeps nothing.
  Expected<uint32_t> CreateHandle(std::unique_ptr<kernel::IXAMObject> object, uint32_t body) override {
    return inner_.CreateHandle(std::move(object), body);
  }
  Expected<uint32_t> CreateFileHandle(std::unique_ptr<kernel::HostFile> file) override {
    return inner_.CreateFileHandle(std::move(file));
  }
  Expected<void> SetEvent(uint32_t handle) override { return inner_.SetEvent(handle); }
  Expected<void> ResetEvent(uint32_t handle) override { return inner_.ResetEvent(handle); }
  Expected<void> CloseHandle(uint32_t handle) override { return inner_.CloseHandle(handle); }
  // The one call that is not forwarded: every handle gives null, whether or not the inner table
  // knows it.
  kernel::KernelObject* ResolveObject(uint32_t) override { return nullptr; }
  void ReleaseObject(kernel::KernelObject* object) override { inner_.ReleaseObject(object); }
  Expected<bool> IsEventSet(uint32_t handle) override { return inner_.IsEventSet(handle); }
  // Still forwarded, so a handle can be known to the table even though its object cannot be
  // resolved. The test below depends on that difference.
  kernel::ObjectRef Lookup(uint32_t handle) override { return inner_.Lookup(handle); }
  std::vector<kernel::ObjectListing> ListObjects() override { return inner_.ListObjects(); }

 private:
  kernel::IObjectTable& inner_;
};

class PrivateEnumStructureTest : public TitleFixture {};

TEST_F(PrivateEnumStructureTest, ARefusedResolveIsNotImplementedNotABadHandle) {
  NoResolveObjectTable table(host().objects);
  xam::XamState state(host().KernelInterfaces(content_root()));
  // Swapped in before the state is published, so module code never runs on this state with the
  // ordinary table. The state holds a plain pointer, which is why the table is declared first and
  // destroyed last.
  state.object_table = &table;
  xam::PublishState(&state);

  xam::EnumeratorObject object(1, 4, [](uint32_t, uint8_t*, uint32_t*) { return 18u; });
  uint32_t handle = 0;
  // Creation succeeds even with the refusing table, which leaves a live handle to ask the export
  // about.
  ASSERT_EQ(xam::CreateEnumerator(&handle, xam::EnumeratorInit{}, std::move(object), 0, nullptr), 0u);
  const xam::GuestThunk thunk = UnitExport("__imp__XamGetPrivateEnumStructureFromHandle");
  ASSERT_NE(thunk, nullptr);
  const uint32_t out = Alloc(4);
  // A marker value: finding it unchanged after the call shows that the refusal wrote nothing to
  // the output address.
  Write32(out, 0x5555);
  xam::GuestContext context{};
  context.r3 = handle;
  context.r4 = out;
  thunk(&context, Host(0));
  // 0xC0000002 is STATUS_NOT_IMPLEMENTED. The handle itself is good, so the answer must differ
  // from the 0xC0000008, STATUS_INVALID_HANDLE, expected for the unknown handle below.
  EXPECT_EQ(context.r3, 0xC0000002u);
  EXPECT_EQ(Read32(out), 0x5555u);
  // An unknown handle is still an invalid handle.
  context.r3 = 0xF0F0F0F0;
  // The registers carry arguments in and the result out. r3 held the last status, so both
  // arguments are set afresh before the second call.
  context.r4 = out;
  thunk(&context, Host(0));
  EXPECT_EQ(context.r3, 0xC0000008u);
}

}  // namespace
}  // namespace orb::testkit
