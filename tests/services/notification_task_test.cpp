// Notification listeners and XAM tasks.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "testkit/title_fixture.h"

namespace orb::testkit {
namespace {

// Notifications are broadcast on the host side and fetched through guest exports, which hand back
// one queued entry per call and report success as 1. The listener tests follow what stays in the
// queue and what is written to the output words when a fetch fails. The task tests schedule a
// guest routine and observe it from the host through a promise, the log and the handle count, then
// check how thread notify records are added and removed.
class NotificationTest : public TitleFixture {
 protected:
  // The default mask has all 64 bits set, so a test that doesn't care about filtering receives
  // whatever it broadcasts.
  uint32_t Listener(uint64_t mask = ~0ull) { return static_cast<uint32_t>(Call("__imp__XamNotifyCreateListener", mask, 10)); }
};

TEST_F(NotificationTest, VersionIsClampedToTen) {
  // Asks for version 25; the logged max_version of 10 shows the clamp.
  const uint32_t handle = static_cast<uint32_t>(Call("__imp__XamNotifyCreateListenerInternal", 0x3Full, 1, 25));
  ASSERT_NE(handle, 0u);
  EXPECT_TRUE(LogContains(fmt::format(
      "XamNotifyCreateListener(mask=0x000000000000003f, is_system=1, max_version=10) -> handle={:08X}", handle)));
  SetSetting("kernel.net_log", true);
  const uint32_t second = Listener(0x3F);
  EXPECT_TRUE(LogContains(fmt::format("[net] XamNotifyCreateListener mask 000000000000003F max_version 10 -> {:08X}", second)));
}

TEST_F(NotificationTest, MatchingLeavesOtherNotificationsQueued) {
  const uint32_t handle = Listener();
  host().notifier.Broadcast(0xA, 1);
  host().notifier.Broadcast(0x9, 1);
  const uint32_t id = Alloc(4), param = Alloc(4);
  // Asking for 0x9 takes it from behind the older 0xA. The second request finds no other 0x9, and
  // an id of 0 then accepts whichever entry is next, here the 0xA that was skipped.
  EXPECT_EQ(Call("__imp__XNotifyGetNext", handle, 0x9, id, param), 1u);
  EXPECT_EQ(Read32(id), 0x9u);
  EXPECT_EQ(Read32(param), 1u);
  EXPECT_EQ(Call("__imp__XNotifyGetNext", handle, 0x9, id, param), 0u);
  EXPECT_EQ(Call("__imp__XNotifyGetNext", handle, 0, id, param), 1u);
  EXPECT_EQ(Read32(id), 0xAu);
  EXPECT_EQ(Call("__imp__XNotifyGetNext", handle, 0, id, param), 0u);
  EXPECT_EQ(Read32(id), 0u);
  EXPECT_EQ(Read32(param), 0u);
}

TEST_F(NotificationTest, FailuresAnswerZeroWithZeroedOutputs) {
  const uint32_t handle = Listener();
  host().notifier.Broadcast(0x9, 5);
  const uint32_t id = Alloc(4), param = Alloc(4);
  Write32(param, 0xFFFF);
  EXPECT_EQ(Call("__imp__XNotifyGetNext", handle, 0, 0, param), 0u);  // no id pointer
  EXPECT_EQ(Read32(param), 0u);
  auto event = host().objects.CreateEvent(true, false);
  Write32(id, 0xFFFF);
  Write32(param, 0xFFFF);
  EXPECT_EQ(Call("__imp__XNotifyGetNext", *event, 0, id, param), 0u);  // not a listener
  EXPECT_EQ(Read32(id), 0u);
  EXPECT_EQ(Read32(param), 0u);
  // Neither failed fetch may consume an entry, so the 0x9 is still there. A null param pointer is
  // accepted, unlike a null id pointer.
  EXPECT_EQ(Call("__imp__XNotifyGetNext", handle, 0, id, 0), 1u);  // the queue was untouched
  EXPECT_EQ(Read32(id), 0x9u);
  // This export has no result: r3 must still hold its argument afterwards.
  thread().context().r3 = 0x77;
  Call("__imp__XNotifyPositionUI", 0x77);
  EXPECT_EQ(thread().context().r3, 0x77u);
  EXPECT_EQ(Call("__imp__XNotifyDelayUI", 100), 0u);
}

class TaskTest : public TitleFixture {};

TEST_F(TaskTest, TaskRoutineRunsOnAnotherGuestThreadWithItsContext) {
  std::promise<std::pair<uint32_t, std::thread::id>> ran;
  const uint32_t routine = host().threads.RegisterGuestFunction([&](xam::GuestContext& context, uint8_t*) -> uint32_t {
    // The routine's context pointer arrives in r3. The thread id goes along with it, to prove that
    // the routine did not simply run inline in the scheduling call.
    ran.set_value({static_cast<uint32_t>(context.r3), std::this_thread::get_id()});
    return 0;
  });
  const uint32_t context = Alloc(16);
  const uint32_t handle = Alloc(4);
  // Counted before scheduling, so a thread handle left open by the call would show as a
  // difference.
  const size_t handles_before = host().objects.GetHandleCount();
  EXPECT_EQ(Call("__imp__XamTaskSchedule", routine, context, 0, handle), 0u);
  EXPECT_EQ(Read32(handle), 12345u);
  auto future = ran.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const auto [seen, id] = future.get();
  EXPECT_EQ(seen, context);
  EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_EQ(host().objects.GetHandleCount(), handles_before);  // the thread handle was closed at once
  EXPECT_TRUE(LogContains(fmt::format("XAM task ({:08X}) scheduled asynchronously", routine)));
}

TEST_F(TaskTest, HandleIsWrittenEvenWhenTheThreadCannotStart) {
  const uint32_t handle = Alloc(4);
  // No guest function is registered at this address, so thread creation fails. A failure status
  // has its top bit set and is therefore negative as a signed value, yet the handle word still
  // gets the same fixed 12345.
  const uint32_t result = static_cast<uint32_t>(Call("__imp__XamTaskSchedule", 0x12340000, 0, 0, handle));
  EXPECT_LT(static_cast<int32_t>(result), 0);
  EXPECT_EQ(Read32(handle), 12345u);
  EXPECT_TRUE(LogContains(fmt::format("XAM task creation failed: {:08X}", result)));
  EXPECT_EQ(Call("__imp__XamTaskCloseHandle", 12345), 0u);
  // 0x3039 is 12345, the value that scheduling wrote.
  EXPECT_TRUE(LogContains("unimplemented: XamTaskCloseHandle(0x3039)"));
  EXPECT_EQ(Call("__imp__XamTaskShouldExit"), 0u);
}

TEST_F(TaskTest, ThreadNotifyRoutinesReachRegisterAndUnregister) {
  const uint32_t record = Alloc(16);
  Call("__imp__XRegisterThreadNotifyRoutine", record, 1);
  EXPECT_EQ(host().threads.ThreadNotifications(), std::vector<uint32_t>{record});
  // The last argument selects the action, 1 to add and 0 to remove; the record's guest address
  // identifies the entry.
  Call("__imp__XRegisterThreadNotifyRoutine", record, 0);
  EXPECT_TRUE(host().threads.ThreadNotifications().empty());
}

}  // namespace
}  // namespace orb::testkit
