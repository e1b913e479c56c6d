#pragma once
// Calendar time in the host's local time zone.
#include <cstdint>
#include <optional>

#include "base/api.h"

namespace orb::platform {

struct CalendarTime {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;    // 1..31
  int hour = 0;   // 0..23
  int minute = 0;
  int second = 0;
};

// The local calendar time of a moment given in seconds since 1970-01-01 UTC; none when the
// host cannot represent it.
ORBBASE_API std::optional<CalendarTime> LocalCalendarTime(int64_t unix_seconds);

}  // namespace orb::platform
