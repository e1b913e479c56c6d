/*
 * Converts epoch seconds to local calendar fields through the C library's reentrant call.
 */
#include <ctime>

#include "base/platform/local_time.h"

namespace orb::platform {

std::optional<CalendarTime> LocalCalendarTime(int64_t unix_seconds) {
  const time_t moment = static_cast<time_t>(unix_seconds);
  // With a 32-bit time_t, 2147483648 would change in the cast and is refused here.
  if (static_cast<int64_t>(moment) != unix_seconds) return std::nullopt;
  tzset();  // the zone as the environment names it now
  std::tm local{};
  if (localtime_r(&moment, &local) == nullptr) return std::nullopt;
  return CalendarTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec};
}

}  // namespace orb::platform
