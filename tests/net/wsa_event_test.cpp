// WSA events and the wait on several of them, through the export table.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "testkit/title_fixture.h"

namespace orb::testkit {
namespace {

// Checks the exported WSA event calls: an event's life from creation to close, and waits on up to
// 64 events. Tests put handles into a guest array and pass it to the wait, which answers with the
// index of the event that released it, a timeout, or a failure whose reason is in the thread's
// last error. The event's state is read from the host's object table rather than through another
// export.
constexpr uint64_t kWaitFailed = 0xFFFFFFFF;
// Can't be mistaken for an index, since those end at 63.
constexpr uint64_t kWaitTimeout = 0x102;

class WsaEventTest : public TitleFixture {
 protected:
  uint32_t NewEvent() {
    const uint32_t handle = static_cast<uint32_t>(Call("__imp__NetDll_WSACreateEvent"));
    EXPECT_NE(handle, 0u);
    return handle;
  }
  // A handle the table doesn't know counts as clear, so false alone doesn't prove that the event
  // exists.
  bool IsSet(uint32_t handle) { return host().objects.IsEventSet(handle).value_or(false); }
  uint32_t HandleArray(const std::vector<uint32_t>& handles) {
    // One spare word keeps the size above zero for an empty list; two handles take 12 bytes.
    const uint32_t array = Alloc(static_cast<uint32_t>(handles.size() * 4 + 4));
    for (size_t i = 0; i < handles.size(); ++i) Write32(array + static_cast<uint32_t>(i * 4), handles[i]);
    return array;
  }
};

TEST_F(WsaEventTest, EventsAreManualResetAndStartClear) {
  const uint32_t event = NewEvent();
  EXPECT_FALSE(IsSet(event));
  EXPECT_EQ(Call("__imp__NetDll_WSASetEvent", event), 1u);
  EXPECT_TRUE(IsSet(event));
  const uint32_t array = HandleArray({event});
  // A manual-reset event stays set through the waits it releases.
  EXPECT_EQ(Call("__imp__NetDll_WSAWaitForMultipleEvents", 1, array, 0, 0, 0), 0u);
  EXPECT_EQ(Call("__imp__NetDll_WSAWaitForMultipleEvents", 1, array, 0, 0, 0), 0u);
  EXPECT_EQ(Call("__imp__NetDll_WSAResetEvent", event), 1u);
  EXPECT_FALSE(IsSet(event));
  EXPECT_EQ(Call("__imp__NetDll_WSACloseEvent", event), 1u);
  // The handle is dead once closed, so setting it fails with ERROR_INVALID_HANDLE (6).
  EXPECT_EQ(Call("__imp__NetDll_WSASetEvent", event), 0u);
  EXPECT_EQ(thread().GetLastError(), 6u);
  EXPECT_EQ(Call("__imp__NetDll_WSACloseEvent", event), 0u);
  EXPECT_NE(thread().GetLastError(), 0u);
}

TEST_F(WsaEventTest, SetAndResetRefuseHandlesThatAreNoEvent) {
  for (uint32_t handle : {0u, 0xF0F0F0F0u}) {
    // Cleared before each call, so that the 6 can't be left over from the previous one.
    thread().SetLastError(0);
    EXPECT_EQ(Call("__imp__NetDll_WSASetEvent", handle), 0u);
    EXPECT_EQ(thread().GetLastError(), 6u);
    thread().SetLastError(0);
    EXPECT_EQ(Call("__imp__NetDll_WSAResetEvent", handle), 0u);
    EXPECT_EQ(thread().GetLastError(), 6u);
  }
}

// The title's flag means "wait for all" when non-zero and "any one" when zero.
TEST_F(WsaEventTest, WaitAllFlagMeansAllAndZeroMeansAny) {
  const uint32_t clear = NewEvent();
  const uint32_t set = NewEvent();
  ASSERT_EQ(Call("__imp__NetDll_WSASetEvent", set), 1u);
  // The set event comes second, so that "any" has to answer 1; a plain success value of 0 would
  // not pass.
  const uint32_t array = HandleArray({clear, set});
  EXPECT_EQ(Call("__imp__NetDll_WSAWaitForMultipleEvents", 2, array, 0, 0, 0), 1u);
  EXPECT_EQ(Call("__imp__NetDll_WSAWaitForMultipleEvents", 2, array, 1, 0, 0), kWaitTimeout);
  ASSERT_EQ(Call("__imp__NetDll_WSASetEvent", clear), 1u);
  // Once all are set, a wait for all answers 0, not the index of a particular event.
  EXPECT_EQ(Call("__imp__NetDll_WSAWaitForMultipleEvents", 2, array, 1, 0, 0), 0u);
}

TEST_F(WsaEventTest, WaitEndsWhenAnotherThreadSetsTheEvent) {
  const uint32_t first = NewEvent();
  const uint32_t second = NewEvent();
  const uint32_t array = HandleArray({first, second});
  // The event may be set before the wait begins or during it. Being manual-reset it stays set, so
  // either order ends with index 1.
  std::thread setter([&] { ASSERT_TRUE(host().objects.SetEvent(second)); });
  EXPECT_EQ(Call("__imp__NetDll_WSAWaitForMultipleEvents", 2, array, 0, 5000, 0), 1u);
  setter.join();
}

TEST_F(WsaEventTest, RefusedCountsAndHandles) {
  std::vector<uint32_t> handles;
  // All 65 handles are valid, so only the count can cause the ERROR_INVALID_PARAMETER (87).
  for (int i = 0; i < 65; ++i) handles.push_back(NewEvent());
  const uint32_t array = HandleArray(handles);
  thread().SetLastError(0);
  EXPECT_EQ(Call("__imp__NetDll_WSAWaitForMultipleEvents", 65, array, 0, 0, 0), kWaitFailed);
  EXPECT_EQ(thread().GetLastError(), 87u);
  // 64 is the most a wait takes.
  EXPECT_EQ(Call("__imp__NetDll_WSAWaitForMultipleEvents", 64, array, 0, 0, 0), kWaitTimeout);
  thread().SetLastError(0);
  EXPECT_EQ(Call("__imp__NetDll_WSAWaitForMultipleEvents", 2, 0, 0, 0, 0), kWaitFailed);
  EXPECT_EQ(thread().GetLastError(), 87u);
  // One bad handle fails the whole wait, even beside a good one, and with 6 rather than the 87 of
  // a bad count or null array.
  const uint32_t bad = HandleArray({handles[0], 0xF0F0F0F0u});
  thread().SetLastError(0);
  EXPECT_EQ(Call("__imp__NetDll_WSAWaitForMultipleEvents", 2, bad, 0, 0, 0), kWaitFailed);
  EXPECT_EQ(thread().GetLastError(), 6u);
}

}  // namespace
}  // namespace orb::testkit
