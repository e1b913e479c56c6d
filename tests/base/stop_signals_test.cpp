// The stop-request watch a command-line program waits on.
#include "base/stop_signals.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

namespace orb::platform {
namespace {

using namespace std::chrono_literals;
// Copies: a reference to one of the class's own constants needs its address, which on Windows
// the importing program looks for in the DLL (where a constant has none).
constexpr int kWoken = StopSignalWatch::kWoken;
constexpr int kDeadline = StopSignalWatch::kDeadline;

TEST(StopSignalWatch, WakeAndDeadlineEndTheWait) {
  StopSignalWatch watch;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(watch.Wait(start + 20ms), kDeadline);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);

  // A wake from another thread ends a wait that has no deadline.
  std::thread waker([&] { watch.Wake(); });
  EXPECT_EQ(watch.Wait(std::nullopt), kWoken);
  waker.join();
  // A wake before the wait is not lost, and is taken once.
  watch.Wake();
  EXPECT_EQ(watch.Wait(std::chrono::steady_clock::now() + 5s), kWoken);
  EXPECT_EQ(watch.Wait(std::chrono::steady_clock::now() + 10ms), kDeadline);
}

#if !defined(_WIN32)
TEST(StopSignalWatch, ATerminationRequestIsHandedToWait) {
  StopSignalWatch watch;
  ASSERT_EQ(std::raise(SIGTERM), 0);  // blocked on this thread: pending until read
  EXPECT_EQ(watch.Wait(std::chrono::steady_clock::now() + 5s), SIGTERM);
  EXPECT_EQ(watch.Wait(std::chrono::steady_clock::now() + 10ms), kDeadline);
}
#endif

}  // namespace
}  // namespace orb::platform
