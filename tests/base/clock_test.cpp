/*
 * Checks how the clock scales a duration by the guest time scalar, which scalars it accepts, and
 * how host system time relates to Unix time. The scalar is shared by the whole process, so the
 * fixture saves it before each scaling test and puts it back afterwards. Scale wraps the in-place
 * conversion so that cases can be compared as values.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>

namespace {

using orb::Clock;

class ClockScaleTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = Clock::GuestTimeScalar(); }
  void TearDown() override { Clock::SetGuestTimeScalar(saved_); }
  double saved_ = 1.0;
};

// A normalised value keeps microseconds in 0 to 999999 and puts the sign in the seconds, so -0.5 s
// is {-1, 500000}.
struct Duration {
  int32_t seconds;
  int32_t microseconds;
  bool operator==(const Duration&) const = default;
};

void PrintTo(const Duration& d, std::ostream* os) { *os << "{" << d.seconds << "s, " << d.microseconds << "us}"; }

Duration Scale(Duration d) {
  Clock::ScaleGuestDurationTimeval(&d.seconds, &d.microseconds);
  return d;
}

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

TEST_F(ClockScaleTest, ScalesTheWholeDurationAndNormalises) {
  struct Case {
    double scalar;
    Duration in;
    Duration out;
  };
  // Doubling {1, 600000} gives 3.2 s, hence {3, 200000}; a quarter of 3 us is 0.75, rounded to 1.
  // Results outside the int32 seconds range stop at {kMax, 999999} or {kMin, 0}.
  const Case cases[] = {
      {2.0, {1, 600000}, {3, 200000}},    // the microseconds carry into the seconds
      {2.0, {0, 999999}, {1, 999998}},
      {2.0, {5, 0}, {10, 0}},
      {2.0, {0, 0}, {0, 0}},
      {2.0, {0, 1500000}, {3, 0}},        // unnormalised input
      {2.0, {-1, 500000}, {-1, 0}},       // -0.5 s
      {2.0, {0, -1}, {-1, 999998}},       // -2 us
      {2.0, {1 << 30, 0}, {kMax, 999999}},
      {2.0, {kMax, 999999}, {kMax, 999999}},
      {2.0, {kMin, 0}, {kMin, 0}},
      {0.5, {3, 0}, {1, 500000}},
      {0.25, {0, 3}, {0, 1}},             // rounded to the nearest microsecond
      {1.0, {kMax, 999999}, {kMax, 999999}},
      {1.0, {kMin, 0}, {kMin, 0}},
      {1.0, {123, 456}, {123, 456}},
      {1e300, {0, 1}, {kMax, 999999}},
      {1e300, {0, -1}, {kMin, 0}},
  };
  for (const auto& c : cases) {
    Clock::SetGuestTimeScalar(c.scalar);
    ASSERT_EQ(Clock::GuestTimeScalar(), c.scalar);
    EXPECT_EQ(Scale(c.in), c.out) << "scalar " << c.scalar << ", in " << ::testing::PrintToString(c.in);
  }
}

TEST_F(ClockScaleTest, InvalidScalarsAreIgnored) {
  Clock::SetGuestTimeScalar(2.0);
  for (const double bad : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    // A refused scalar leaves the previous 2.0 in force.
    Clock::SetGuestTimeScalar(bad);
    EXPECT_EQ(Clock::GuestTimeScalar(), 2.0) << bad;
  }
  EXPECT_EQ(Scale({1, 0}), (Duration{2, 0}));
}

TEST(Clock, HostSystemTimeCountsFrom1601In100nsTicks) {
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  const uint64_t now = Clock::QueryHostSystemTime();
  const int64_t after = static_cast<int64_t>(std::time(nullptr));
  // Ten million ticks make a second, and 11644473600 seconds separate 1601 from 1970.
  const int64_t unix_seconds = static_cast<int64_t>(now / 10000000ull) - 11644473600ll;
  // One second of slack on both sides absorbs the truncation to whole seconds.
  EXPECT_GE(unix_seconds, before - 1);
  EXPECT_LE(unix_seconds, after + 1);
}

}  // namespace
