// The overlapped dispatcher: the XOVERLAPPED words a completion writes, the event it signals,
// asynchronous requests on the worker pool, failing work, draining and shutdown, and Query
// staying in step with completions under load.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/event.h"
#include "base/thread_stop.h"
#include "refhost/guest_memory.h"
#include "refhost/object_table.h"
#include "refhost/overlapped_dispatcher.h"
#include "testkit/sync.h"

namespace orb::refhost {
namespace {

using namespace std::chrono_literals;
using kernel::CompletionRecord;
using kernel::X_OVERLAPPED;

constexpr uint32_t kPending = 997;
constexpr uint32_t kFailed = 1627;
constexpr uint32_t kUntouched = 0xDDDDDDDD;

class OverlappedTest : public ::testing::Test {
 protected:
  X_OVERLAPPED& Ov(uint32_t address) { return *reinterpret_cast<X_OVERLAPPED*>(memory.membase() + address); }
  // An XOVERLAPPED whose words all read kUntouched, with the given event handle.
  uint32_t NewOverlapped(uint32_t event = 0) {
    const uint32_t address = memory.Allocate(sizeof(X_OVERLAPPED), 32, 1);
    X_OVERLAPPED& ov = Ov(address);
    for (auto* word : {&ov.result, &ov.length, &ov.context, &ov.completion_routine, &ov.completion_context,
                       &ov.extended_error, &ov.reserved}) {
      *word = kUntouched;
    }
    ov.event = event;
    return address;
  }
  uint32_t NewEvent(bool manual, bool initial) { return objects.CreateEvent(manual, initial).value(); }
  bool EventSet(uint32_t handle) { return objects.IsEventSet(handle).value(); }

  GuestMemory memory;
  ObjectTable objects{memory};
  OverlappedDispatcher dispatcher{memory, objects};
};

TEST_F(OverlappedTest, CompleteWritesTheWordsItCarriesAndSignalsTheEvent) {
  struct Case {
    const char* name;
    CompletionRecord record;
    uint32_t length;
    uint32_t extended;
  } cases[] = {
      {"result only", {0x80070057, std::nullopt, std::nullopt}, kUntouched, kUntouched},
      {"with length", {0, std::nullopt, 24}, 24, kUntouched},
      {"with extended error", {kFailed, 0x80004005, std::nullopt}, kUntouched, 0x80004005},
      {"everything", {0, 0x12345678, 0}, 0, 0x12345678},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t event = NewEvent(true, false);
    const uint32_t ov = NewOverlapped(event);
    dispatcher.Complete(ov, c.record);
    const X_OVERLAPPED& words = Ov(ov);
    EXPECT_EQ(words.result, c.record.result);
    EXPECT_EQ(words.length, c.length);
    EXPECT_EQ(words.context, kUntouched);
    EXPECT_EQ(words.event, event);
    EXPECT_EQ(words.completion_routine, kUntouched);
    EXPECT_EQ(words.completion_context, kUntouched);
    EXPECT_EQ(words.extended_error, c.extended);
    EXPECT_EQ(words.reserved, kUntouched);
    EXPECT_TRUE(EventSet(event));
  }
  // No event, no XOVERLAPPED, or one in memory that is not committed: nothing breaks.
  const uint32_t no_event = NewOverlapped(0);
  dispatcher.Complete(no_event, {5, std::nullopt, std::nullopt});
  EXPECT_EQ(Ov(no_event).result, 5u);
  dispatcher.Complete(0, {5, 1, 1});
  const uint32_t freed = NewOverlapped(0);
  memory.Free(freed, 0);
  dispatcher.Complete(freed, {5, 1, 1});
  EXPECT_FALSE(memory.IsCommitted(freed));
}

TEST_F(OverlappedTest, DispatchIsPendingAtOnceAndCompletesOnAWorker) {
  const uint32_t event = NewEvent(true, true);  // set: a new request must clear it
  const uint32_t ov = NewOverlapped(event);
  testkit::Latch release(1);
  std::mutex order_mutex;
  std::vector<std::string> order;
  std::thread::id worker;
  const auto note = [&](const char* step) {
    std::lock_guard lock(order_mutex);
    order.emplace_back(step);
  };
  dispatcher.Dispatch(
      ov,
      [&] {
        release.wait();
        note("work");
        worker = std::this_thread::get_id();
        return CompletionRecord{0, 0x0000ABCD, 42};
      },
      [&] { note("begin"); }, [&] { note("end"); });
  // Returned before the work ran: pending, event cleared.
  EXPECT_EQ(dispatcher.Query([&] { return Ov(ov).result; }), kPending);
  EXPECT_FALSE(EventSet(event));
  release.count_down();
  ASSERT_TRUE(objects.Lookup(event)->GetEvent()->Wait(5000ms));
  EXPECT_EQ(dispatcher.Query([&] { return Ov(ov).result; }), 0u);
  EXPECT_EQ(Ov(ov).length, 42u);
  EXPECT_EQ(Ov(ov).extended_error, 0xABCDu);
  dispatcher.Drain();
  EXPECT_EQ(order, (std::vector<std::string>{"begin", "work", "end"}));
  EXPECT_NE(worker, std::this_thread::get_id());
}

TEST_F(OverlappedTest, FailingWorkCompletesWith1627AndTheWorkersCarryOn) {
  struct Case {
    const char* name;
    bool throw_in_begin, throw_in_work, throw_stop, throw_in_end;
    bool end_runs;
  } cases[] = {
      {"work throws an exception", false, true, false, false, true},
      {"work throws ThreadStop", false, true, true, false, true},
      {"begin throws", true, false, false, false, false},
      {"end throws", false, false, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // More failures than workers: a worker killed by one would leave later work undone.
    std::vector<uint32_t> failing;
    std::atomic<int> ends{0};
    for (size_t i = 0; i < dispatcher.worker_count() + 1; ++i) {
      const uint32_t ov = NewOverlapped();
      failing.push_back(ov);
      const auto maybe_throw = [stop = c.throw_stop](bool when) {
        if (!when) return;
        if (stop) throw ThreadStop{};
        throw std::runtime_error("work failed");
      };
      dispatcher.Dispatch(
          ov,
          [=] {
            maybe_throw(c.throw_in_work);
            return CompletionRecord{0, std::nullopt, 8};
          },
          [=] { maybe_throw(c.throw_in_begin); },
          [=, &ends] {
            ++ends;
            maybe_throw(c.throw_in_end);
          });
    }
    const uint32_t healthy = NewOverlapped();
    dispatcher.Dispatch(healthy, [] { return CompletionRecord{0, std::nullopt, 3}; }, nullptr, nullptr);
    dispatcher.Drain();
    for (uint32_t ov : failing) {
      EXPECT_EQ(Ov(ov).result, kFailed);
      EXPECT_EQ(Ov(ov).length, kUntouched) << "a failed request carries no length";
    }
    EXPECT_EQ(ends.load(), c.end_runs ? static_cast<int>(failing.size()) : 0);
    EXPECT_EQ(Ov(healthy).result, 0u);
    EXPECT_EQ(Ov(healthy).length, 3u);
  }
}

TEST_F(OverlappedTest, CompleteWithAndQueryRunUnderTheCompletionLock) {
  const uint32_t ov = NewOverlapped();
  std::atomic<bool> in_step{false};
  std::atomic<bool> overlapped_seen{false};
  testkit::Latch step_started(1);
  testkit::BinarySemaphore finish_step(0);
  std::thread stepper([&] {
    dispatcher.CompleteWith(ov, [&] {
      in_step = true;
      step_started.count_down();
      finish_step.acquire();
      // The lock is recursive: a step may complete what it filled in.
      dispatcher.Complete(ov, {0, std::nullopt, 16});
      in_step = false;
    });
  });
  step_started.wait();
  auto query = std::async(std::launch::async, [&] {
    return dispatcher.Query([&] {
      overlapped_seen = in_step.load();
      return Ov(ov).result;
    });
  });
  EXPECT_EQ(query.wait_for(20ms), std::future_status::timeout) << "Query did not wait for the step";
  finish_step.release();
  const uint32_t result = query.get();
  stepper.join();
  EXPECT_FALSE(overlapped_seen) << "the reader ran while the step was in progress";
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(Ov(ov).length, 16u);
}

TEST_F(OverlappedTest, DestructionRunsEveryQueuedRequest) {
  std::vector<uint32_t> requests;
  {
    OverlappedDispatcher single(memory, objects, 1);
    // The one worker holds the first request until all are queued, then the dispatcher dies.
    testkit::Latch all_queued(1);
    for (int i = 0; i < 8; ++i) {
      const uint32_t ov = NewOverlapped();
      requests.push_back(ov);
      single.Dispatch(
          ov,
          [i, &all_queued] {
            if (i == 0) all_queued.wait();
            return CompletionRecord{0, std::nullopt, static_cast<uint32_t>(i)};
          },
          nullptr, nullptr);
    }
    all_queued.count_down();
  }
  for (uint32_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(Ov(requests[i]).result, 0u) << i;
    EXPECT_EQ(Ov(requests[i]).length, i);
  }
}

TEST_F(OverlappedTest, DrainWaitsForRunningWork) {
  const uint32_t ov = NewOverlapped();
  std::atomic<bool> finished{false};
  testkit::Latch started(1);
  testkit::BinarySemaphore finish(0);
  dispatcher.Dispatch(
      ov,
      [&] {
        started.count_down();
        finish.acquire();
        finished = true;
        return CompletionRecord{0, std::nullopt, std::nullopt};
      },
      nullptr, nullptr);
  started.wait();
  auto drained = std::async(std::launch::async, [&] { dispatcher.Drain(); });
  EXPECT_EQ(drained.wait_for(20ms), std::future_status::timeout) << "Drain returned while work was running";
  finish.release();
  drained.get();
  EXPECT_TRUE(finished);
  EXPECT_EQ(Ov(ov).result, 0u);
}

// Many threads dispatch requests and poll them through Query while workers complete them: a
// reader never sees a result without the length and extended error that came with it, and
// every request completes once with its own values.
TEST_F(OverlappedTest, StressDispatchAndQueryStayInStep) {
  constexpr int kThreads = 6;
  constexpr int kPerThread = 400;
  std::atomic<int> torn{0};
  std::atomic<int> completed{0};
  std::vector<std::thread> threads;
  const auto deadline = std::chrono::steady_clock::now() + 1500ms;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread && std::chrono::steady_clock::now() < deadline; ++i) {
        const uint32_t tag = static_cast<uint32_t>(t * 1000 + i + 1);
        const uint32_t event = NewEvent(false, false);
        const uint32_t ov = NewOverlapped(event);
        dispatcher.Dispatch(ov, [tag] { return CompletionRecord{tag, ~tag, tag * 3}; }, nullptr, nullptr);
        for (;;) {
          uint32_t length = 0, extended = 0;
          const uint32_t result = dispatcher.Query([&] {
            length = Ov(ov).length;
            extended = Ov(ov).extended_error;
            return Ov(ov).result;
          });
          if (result == kPending) {
            std::this_thread::yield();
            continue;
          }
          if (result != tag || length != tag * 3 || extended != ~tag) ++torn;
          break;
        }
        // The event was signalled by the completion (auto-reset: taken here once).
        if (!objects.Lookup(event)->GetEvent()->Wait(5000ms)) ++torn;
        ++completed;
        (void)objects.CloseHandle(event);
        memory.Free(ov, 0);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  dispatcher.Drain();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(completed.load(), 0);
}

// An event whose handle closes just as the dispatcher signals (or resets) it, as when the title
// closes it on another thread at that moment: the dispatcher then holds its last reference.
// Its destructor asks another thread to take the completion lock and waits a while for that: a
// destructor that needs another thread's completion deadlocks when it runs under the lock.
class ClosingEvent final : public HostObject {
 public:
  ClosingEvent(ObjectTable& objects, OverlappedDispatcher& dispatcher, std::vector<std::thread>& helpers,
               std::atomic<bool>& lock_was_free)
      : HostObject(kernel::ObjectType::kEvent),
        objects_(objects),
        dispatcher_(dispatcher),
        helpers_(helpers),
        lock_was_free_(lock_was_free),
        event_(platform::Event::CreateManualResetEvent(false)) {}
  ~ClosingEvent() override {
    auto took_lock = std::make_shared<std::promise<void>>();
    std::future<void> taken = took_lock->get_future();
    helpers_.emplace_back([this, took_lock] {
      dispatcher_.Query([] { return 0u; });
      took_lock->set_value();
    });
    lock_was_free_ = taken.wait_for(2s) == std::future_status::ready;
  }
  void set_handle(uint32_t handle) { handle_ = handle; }
  platform::Event* GetEvent() override {
    if (handle_ != 0) (void)objects_.CloseHandle(std::exchange(handle_, 0));
    return event_.get();
  }

 private:
  ObjectTable& objects_;
  OverlappedDispatcher& dispatcher_;
  std::vector<std::thread>& helpers_;
  std::atomic<bool>& lock_was_free_;
  std::unique_ptr<platform::Event> event_;
  uint32_t handle_ = 0;
};

TEST_F(OverlappedTest, AnEventClosedDuringItsSignalDiesOutsideTheCompletionLock) {
  for (const bool dispatch : {false, true}) {
    SCOPED_TRACE(dispatch ? "Dispatch" : "Complete");
    std::vector<std::thread> helpers;
    std::atomic<bool> lock_was_free{false};
    uint32_t handle = 0;
    {
      auto event = std::make_shared<ClosingEvent>(objects, dispatcher, helpers, lock_was_free);
      handle = objects.Insert(event).value();
      event->set_handle(handle);
    }
    const uint32_t ov = NewOverlapped(handle);
    if (dispatch) {
      dispatcher.Dispatch(ov, [] { return CompletionRecord{0, std::nullopt, std::nullopt}; }, nullptr, nullptr);
      dispatcher.Drain();
    } else {
      dispatcher.Complete(ov, {0, std::nullopt, 4});
    }
    for (std::thread& helper : helpers) helper.join();
    EXPECT_EQ(helpers.size(), 1u) << "the event did not die";
    EXPECT_TRUE(lock_was_free) << "the event died under the completion lock";
    EXPECT_EQ(Ov(ov).result, 0u);
    EXPECT_EQ(objects.GetHandleCount(), 0u);
  }
}

// An event whose signal is held back: the first GetEvent, which the completion calls to signal
// it, waits until the test lets it go on.
class HeldBackEvent final : public HostObject {
 public:
  HeldBackEvent() : HostObject(kernel::ObjectType::kEvent), event_(platform::Event::CreateManualResetEvent(false)) {}
  platform::Event* GetEvent() override {
    if (!held_.exchange(true)) {
      reached.count_down();
      go_on.acquire();
    }
    return event_.get();
  }
  testkit::Latch reached{1};
  testkit::BinarySemaphore go_on{0};

 private:
  std::unique_ptr<platform::Event> event_;
  std::atomic<bool> held_{false};
};

// What a poller of the result word relies on (the script runner's ov.wait among them): read
// under Query, a completed result is never seen before its event is signalled.
TEST_F(OverlappedTest, QuerySeesACompletionOnlyWithItsEventSignalled) {
  auto event = std::make_shared<HeldBackEvent>();
  const uint32_t handle = objects.Insert(event).value();
  const uint32_t ov = NewOverlapped(handle);
  Ov(ov).result = kPending;
  std::thread completer([&] { dispatcher.Complete(ov, {0, std::nullopt, 8}); });
  event->reached.wait();
  // The result word is written and the signal is under way.
  auto query = std::async(std::launch::async, [&] {
    return dispatcher.Query([&] { return Ov(ov).result; });
  });
  EXPECT_EQ(query.wait_for(50ms), std::future_status::timeout) << "Query saw the result before the event";
  event->go_on.release();
  EXPECT_EQ(query.get(), 0u);
  completer.join();
  EXPECT_TRUE(EventSet(handle));
}

}  // namespace
}  // namespace orb::refhost
