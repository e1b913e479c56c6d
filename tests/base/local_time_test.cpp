// Calendar time in the host's local zone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "base/platform/local_time.h"

namespace orb::platform {
namespace {

// Names the zone in the environment; none removes TZ.
void SetZone(const char* zone) {
#if defined(_WIN32)
  _putenv_s("TZ", zone != nullptr ? zone : "");
#else
  if (zone != nullptr) {
    setenv("TZ", zone, 1);
  } else {
    unsetenv("TZ");
  }
#endif
}

class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("TZ")) saved_ = old;
  }
  void TearDown() override {
    SetZone(saved_ ? saved_->c_str() : nullptr);
  }
  std::optional<std::string> saved_;
};

TEST_F(ZoneTest, FollowsTheZoneTheEnvironmentNamesNow) {
  SetZone("UTC0");
  const auto utc = LocalCalendarTime(1709210096);  // 2024-02-29 12:34:56 UTC
  ASSERT_TRUE(utc);
  EXPECT_EQ(utc->year, 2024);
  EXPECT_EQ(utc->month, 2);
  EXPECT_EQ(utc->day, 29);
  EXPECT_EQ(utc->hour, 12);
  EXPECT_EQ(utc->minute, 34);
  EXPECT_EQ(utc->second, 56);
  SetZone("WST+13");  // thirteen hours west: the day before
  const auto west = LocalCalendarTime(1709210096);
  ASSERT_TRUE(west);
  EXPECT_EQ(west->day, 28);
  EXPECT_EQ(west->hour, 23);
  SetZone("UTC0");
  const auto before_1970 = LocalCalendarTime(-1);
  ASSERT_TRUE(before_1970);
  EXPECT_EQ(before_1970->year, 1969);
  EXPECT_EQ(before_1970->second, 59);
}

TEST_F(ZoneTest, WithoutAZoneTheHostsOwnIsUsed) {
  SetZone(nullptr);
  const int64_t moment = 1709210096;  // 2024-02-29 12:34:56 UTC
  const auto local = LocalCalendarTime(moment);
  ASSERT_TRUE(local);
  // Some zone of the world: at most 14 hours from UTC, whole quarter hours, the same seconds.
  EXPECT_EQ(local->year, 2024);
  EXPECT_EQ(local->month, local->day == 1 ? 3 : 2);
  const int day_shift = local->day == 1 ? 1 : local->day - 29;  // 28 Feb, 29 Feb or 1 Mar
  const int64_t offset = day_shift * 1440 + local->hour * 60 + local->minute - (12 * 60 + 34);
  EXPECT_LE(offset < 0 ? -offset : offset, 14 * 60) << offset;
  EXPECT_EQ(offset % 15, 0) << offset;
  EXPECT_EQ(local->second, 56);
}

}  // namespace
}  // namespace orb::platform
