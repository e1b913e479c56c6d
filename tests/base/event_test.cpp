/*
 * Pins down when a wait on an Event returns, for the manual-reset and the auto-reset kind. Worker
 * threads block in Wait, count a true result in an atomic and then release a semaphore, so the
 * test's thread can tell with a bounded acquire whether a wait has returned. Waits of 0ms poll the
 * state.
 */
#include "base/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "testkit/sync.h"

namespace {

using orb::platform::Event;
using namespace std::chrono_literals;

TEST(Event, ManualResetStaysSetAndReleasesEveryWaiter) {
  auto event = Event::CreateManualResetEvent(false);
  EXPECT_FALSE(event->IsSet());
  EXPECT_FALSE(event->Wait(0ms));

  std::atomic<int> released{0};
  orb::testkit::CountingSemaphore<> returned(0);
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      if (event->Wait(10s)) ++released;
      returned.release();
    });
  }
  // Also passes if the waiters have not started yet. Set then comes first, and they still return
  // true because a manual-reset event stays set.
  EXPECT_FALSE(returned.try_acquire_for(20ms)) << "a wait ended before the event was set";
  event->Set();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(released.load(), 3);
  EXPECT_TRUE(event->IsSet());
  EXPECT_TRUE(event->Wait(0ms));
  event->Reset();
  EXPECT_FALSE(event->Wait(0ms));

  EXPECT_TRUE(Event::CreateManualResetEvent(true)->Wait(0ms));
}

TEST(Event, AutoResetReleasesOneWaiterPerSet) {
  auto initially_set = Event::CreateAutoResetEvent(true);
  // The successful wait consumes the set state, so the two checks after it find the event unset.
  EXPECT_TRUE(initially_set->Wait(0ms));
  EXPECT_FALSE(initially_set->IsSet());
  EXPECT_FALSE(initially_set->Wait(0ms));

  auto event = Event::CreateAutoResetEvent(false);
  std::atomic<int> released{0};
  orb::testkit::CountingSemaphore<> returned(0);
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      if (event->Wait(10s)) ++released;
      returned.release();
    });
  }
  event->Set();
  EXPECT_TRUE(returned.try_acquire_for(5s));
  // The other waiter stays blocked until the next Set.
  EXPECT_FALSE(returned.try_acquire_for(20ms)) << "one Set released two waiters";
  EXPECT_EQ(released.load(), 1);
  EXPECT_FALSE(event->IsSet());
  // Must follow the acquire above, which shows that the first Set was consumed. Two Sets in a row
  // could merge into one and leave a waiter blocked.
  event->Set();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(released.load(), 2);
  EXPECT_FALSE(event->IsSet());
}

TEST(Event, TimeoutsAndInfiniteWaits) {
  auto event = Event::CreateAutoResetEvent(false);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(event->Wait(30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);

  // A negative timeout and one too large to add to the clock both wait until set.
  for (const auto forever : {std::chrono::milliseconds(-1), std::chrono::milliseconds::max()}) {
    // With a deferred launch, Wait would run only inside get(), after Set, and prove nothing about
    // blocking.
    auto waited = std::async(std::launch::async, [&] { return event->Wait(forever); });
    EXPECT_EQ(waited.wait_for(20ms), std::future_status::timeout) << "the wait did not wait";
    event->Set();
    EXPECT_TRUE(waited.get());
  }
}

}  // namespace
