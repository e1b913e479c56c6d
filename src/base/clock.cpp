#include "base/clock.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>

namespace orb {

namespace {

// 100-ns ticks between 1601-01-01 and 1970-01-01.
constexpr uint64_t kUnixEpochAsFileTime = 116444736000000000ull;
constexpr int64_t kMicrosPerSecond = 1000000;

std::atomic<double> g_guest_time_scalar{1.0};

}  // namespace

uint64_t Clock::QueryHostSystemTime() {
  using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
  const auto since_unix = std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch());
  return kUnixEpochAsFileTime + static_cast<uint64_t>(since_unix.count());
}

void Clock::ScaleGuestDurationTimeval(int32_t* seconds, int32_t* microseconds) {
  if (!seconds || !microseconds) {
    return;
  }
  // |total| < 2^52, so it is exact in a double.
  const int64_t total = static_cast<int64_t>(*seconds) * kMicrosPerSecond + *microseconds;
  // The scalar is always finite and positive (SetGuestTimeScalar ignores anything else), so
  // `scaled` is never NaN; it may be infinite, which saturates below.
  const double scaled = std::round(static_cast<double>(total) * GuestTimeScalar());

  constexpr int32_t kMaxSeconds = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMinSeconds = std::numeric_limits<int32_t>::min();
  constexpr double kMaxTotal = static_cast<double>(kMaxSeconds) * kMicrosPerSecond + (kMicrosPerSecond - 1);
  constexpr double kMinTotal = static_cast<double>(kMinSeconds) * kMicrosPerSecond;
  if (scaled >= kMaxTotal) {
    *seconds = kMaxSeconds;
    *microseconds = kMicrosPerSecond - 1;
    return;
  }
  if (scaled <= kMinTotal) {
    *seconds = kMinSeconds;
    *microseconds = 0;
    return;
  }
  const auto value = static_cast<int64_t>(scaled);
  // Floor division keeps microseconds in [0, 1000000) for negative durations too.
  int64_t whole = value / kMicrosPerSecond;
  int64_t rest = value % kMicrosPerSecond;
  if (rest < 0) {
    rest += kMicrosPerSecond;
    --whole;
  }
  *seconds = static_cast<int32_t>(whole);
  *microseconds = static_cast<int32_t>(rest);
}

void Clock::SetGuestTimeScalar(double scale) {
  if (!std::isfinite(scale) || scale <= 0.0) {
    return;
  }
  g_guest_time_scalar.store(scale, std::memory_order_relaxed);
}

double Clock::GuestTimeScalar() { return g_guest_time_scalar.load(std::memory_order_relaxed); }

}  // namespace orb
