// XMsg dispatch and XOVERLAPPED results.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/thread_stop.h"

#include "services/app_manager.h"
#include "testkit/console_codes.h"
#include "testkit/title_fixture.h"
#include "testkit/sync.h"

namespace orb::testkit {
namespace {

// Guest calls into the XMsg and XamGetOverlappedResult exports are checked through return values,
// last error, log text and the words of an XOVERLAPPED in guest memory. In these tests word 0
// holds the status (997 while pending), +4 the length, +0x0C the event handle and +0x18 the
// extended error. Two tests block the fixture's thread inside a guest call while a second host
// thread, paced by a shared CallReturn, ends the wait. The dispatch test bypasses the exports and
// drives its own AppManager.
class MessagesTest : public TitleFixture {};

TEST_F(MessagesTest, UnknownAppAnswersNotFoundAndIsLogged) {
  EXPECT_EQ(Call("__imp__XMsgInProcessCall", 0x12345, 1, 0, 0), kNotFound);
  EXPECT_TRUE(LogContains("[xam] critical: XMsgInProcessCall: app 00012345 undefined"));
  EXPECT_EQ(Call("__imp__XMsgSystemProcessCall", 0x12345, 1, 0, 0), kNotFound);
  EXPECT_TRUE(LogContains("[xam] critical: XMsgSystemProcessCall: app 00012345 undefined"));
}

TEST_F(MessagesTest, StartIORequestToAnUnknownAppCompletesTheOverlappedWithInvalidArg) {
  for (const char* name : {"__imp__XMsgStartIORequest", "__imp__XMsgStartIORequestEx"}) {
    const uint32_t ov = NewOverlapped();
    // The status word and the last error start with junk values, so kInvalidArg and 0 afterwards
    // can only come from the call. The 997 return says just that the request is pending; the
    // failure itself travels in the XOVERLAPPED.
    Write32(ov, 0xFFFFFFFF);
    thread().SetLastError(77);
    EXPECT_EQ(Call(name, 0x12345, 1, ov, 0, 0), 997u) << name;
    EXPECT_EQ(Read32(ov), kInvalidArg);
    EXPECT_EQ(thread().GetLastError(), 0u);
    EXPECT_TRUE(LogContains("XMsgStartIORequestEx: app 00012345 undefined"));
  }
}

TEST_F(MessagesTest, StartIORequestWithoutOverlappedReturnsInvalidArgAndLeavesNotFound) {
  thread().SetLastError(0);
  EXPECT_EQ(Call("__imp__XMsgStartIORequest", 0x12345, 1, 0, 0, 0), kInvalidArg);
  EXPECT_EQ(thread().GetLastError(), 1168u);
}

TEST_F(MessagesTest, PendingOverlappedWithoutEventIsIncompleteWithItsLengthCopied) {
  const uint32_t ov = NewOverlapped();
  // With no event there is nothing to wait on, so a pending status comes back as 996 instead of
  // blocking, and the length at +4 is still copied out.
  Write32(ov, 997);
  Write32(ov + 4, 0x11223344);
  const uint32_t out = Alloc(4);
  EXPECT_EQ(Call("__imp__XamGetOverlappedResult", ov, out, 1), 996u);
  EXPECT_EQ(Read32(out), 0x11223344u);
}

TEST_F(MessagesTest, CompleteIORequestThenResultGivesTheResultAndLength) {
  const uint32_t ov = NewOverlapped();
  Write32(ov, 997);
  // After the XOVERLAPPED come result, extended error and length: the query below returns the 0,
  // 0x80070012 lands at +0x18 and 42 reaches out.
  EXPECT_EQ(Call("__imp__XMsgCompleteIORequest", ov, 0, 0x80070012, 42), 0u);
  const uint32_t out = Alloc(4);
  EXPECT_EQ(Call("__imp__XamGetOverlappedResult", ov, out, 0), 0u);
  EXPECT_EQ(Read32(out), 42u);
  EXPECT_EQ(Read32(ov + 0x18), 0x80070012u);
  // A failure result is returned, and the length is not stored for it.
  Write32(out, 0xAAAAAAAA);
  EXPECT_EQ(Call("__imp__XMsgCompleteIORequest", ov, 0x80004005, 0, 7), 0u);
  EXPECT_EQ(Call("__imp__XamGetOverlappedResult", ov, out, 0), 0x80004005u);
  EXPECT_EQ(Read32(out), 0xAAAAAAAAu);
}

// Lets another thread see whether a guest call that should be waiting has returned.
class CallReturn {
 public:
  void Starting() { started_.count_down(); }
  void Returned() {
    std::lock_guard lock(mutex_);
    returned_ = true;
    changed_.notify_all();
  }
  // Waits for the call to start, then up to `limit` for it to return.
  bool ReturnsWithin(std::chrono::milliseconds limit) {
    // The latch keeps thread start-up out of the measured time: the limit runs from Starting(),
    // not from the creation of the waiting thread.
    started_.wait();
    std::unique_lock lock(mutex_);
    // The predicate also covers a Returned() that came before this wait. On a timeout the flag's
    // current value is returned, false while the call is still blocked.
    return changed_.wait_for(lock, limit, [this] { return returned_; });
  }

 private:
  Latch started_{1};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool returned_ = false;
};

TEST_F(MessagesTest, ResultWaitsForACompletionFromAnotherThread) {
  auto event = host().objects.CreateEvent(true, false);
  ASSERT_TRUE(event);
  const uint32_t ov = NewOverlapped(*event);
  Write32(ov, 997);
  const uint32_t out = Alloc(4);
  CallReturn call;
  std::thread completer([&] {
    EXPECT_FALSE(call.ReturnsWithin(std::chrono::milliseconds(20))) << "returned before the completion";
    host().overlapped.Complete(ov, kernel::CompletionRecord{0, std::nullopt, 308});
  });
  // Must precede the guest call, which blocks this thread; otherwise the completer would stay on
  // the latch and the request would never be completed.
  call.Starting();
  EXPECT_EQ(Call("__imp__XamGetOverlappedResult", ov, out, 0), 0u);
  call.Returned();
  EXPECT_EQ(Read32(out), 308u);
  completer.join();
}

TEST_F(MessagesTest, ResultOfAStoppedWaitUnwindsTheThread) {
  auto event = host().objects.CreateEvent(true, false);
  ASSERT_TRUE(event);
  const uint32_t ov = NewOverlapped(*event);
  Write32(ov, 997);
  CallReturn call;
  std::thread stopper([&] {
    EXPECT_FALSE(call.ReturnsWithin(std::chrono::milliseconds(20))) << "returned before the stop";
    thread().RequestStop();
  });
  call.Starting();
  EXPECT_THROW(Call("__imp__XamGetOverlappedResult", ov, 0, 0), orb::ThreadStop);
  call.Returned();
  stopper.join();
  // Cleared after the join, when the stopper can no longer raise the request again.
  thread().ClearStop();
}

TEST_F(MessagesTest, CancelWaitsOnTheEventOnlyWhenAsked) {
  auto event = host().objects.CreateEvent(true, true);
  ASSERT_TRUE(event);
  const uint32_t ov = NewOverlapped(*event);
  EXPECT_EQ(Call("__imp__XMsgCancelIORequest", ov, 1), 0u);  // signalled: returns at once
  auto unsignalled = host().objects.CreateEvent(true, false);
  // With the unsignalled event in place, a cancel that ignored the 0 would block here and the test
  // would hang.
  Write32(ov + 0x0C, *unsignalled);
  EXPECT_EQ(Call("__imp__XMsgCancelIORequest", ov, 0), 0u);  // no wait asked
}

// A test app, registered on a manager of our own.
class EchoApp final : public xam::XAMApplet {
 public:
  explicit EchoApp(const xam::XAMKernelInterfaces& kernel, uint32_t id) : XAMApplet(kernel, id) {}
  uint32_t HandleMessage(uint32_t message, uint32_t buffer, uint32_t length) override {
    // Summing all three arguments makes a lost or altered one show in the result: 0x0002000E +
    // 0x40001000 + 0x10 = 0x4002101E.
    return message + buffer + length;
  }
};

TEST_F(MessagesTest, DispatchReachesTheAppAndIsLoggedWhenTheMessageLogIsOn) {
  xam::AppManager apps;
  const auto kernel = host().KernelInterfaces(content_root());
  apps.RegisterApp(std::make_unique<EchoApp>(kernel, 0xFE));
  apps.RegisterApp(std::make_unique<EchoApp>(kernel, 0xFE));  // the first registration keeps the id
  EXPECT_EQ(apps.DispatchMessageSync(0xFE, 0x10, 0x20, 3), 0x33u);
  EXPECT_TRUE(LogLines("[xmsg]").empty());
  SetSetting("kernel.xam_message_log", true);
  EXPECT_EQ(apps.DispatchMessageAsync(0xFE, 0x0002000E, 0x40001000, 16), 0x4002101Eu);
  EXPECT_EQ(LogLines("[xmsg]"),
            std::vector<std::string>{"[xam] warning: [xmsg] async app=FE msg=0002000E buf=40001000 len=16 -> 4002101E"});
  EXPECT_EQ(apps.DispatchMessageSync(0xFD, 0, 0, 0), kNotFound);
}

}  // namespace
}  // namespace orb::testkit
