// Local calendar time on Windows. A zone named by TZ in the environment (as the C library
// reads it: "UTC0", "EST5EDT", ...) is followed when set; else the system's time zone.
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "base/platform/local_time.h"

namespace orb::platform {

namespace {

CalendarTime Civil(int64_t seconds) {
  using namespace std::chrono;
  const int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  const int64_t rest = seconds - days * 86400;
  const year_month_day date{sys_days{std::chrono::days{days}}};
  return CalendarTime{static_cast<int>(date.year()), static_cast<int>(static_cast<unsigned>(date.month())),
                      static_cast<int>(static_cast<unsigned>(date.day())), static_cast<int>(rest / 3600),
                      static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60)};
}

}  // namespace

std::optional<CalendarTime> LocalCalendarTime(int64_t unix_seconds) {
  // Years 1601 to 30827, the span a Windows time holds.
  constexpr int64_t kFirst = -11644473600;
  constexpr int64_t kLast = 910692730085;
  if (unix_seconds < kFirst + 86400 || unix_seconds > kLast - 86400) return std::nullopt;

  const char* zone = std::getenv("TZ");
  if (zone != nullptr && *zone != '\0') {
    _tzset();  // the zone as the environment names it now
    std::tm local{};
    const __time64_t moment = unix_seconds;
    // The C library knows daylight time from 1970 on; before that, standard time.
    if (unix_seconds >= 0 && _localtime64_s(&local, &moment) == 0) {
      return CalendarTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                          local.tm_hour, local.tm_min,       local.tm_sec};
    }
    return Civil(unix_seconds - static_cast<int64_t>(_timezone));  // seconds west of UTC
  }

  const uint64_t ticks = static_cast<uint64_t>(unix_seconds - kFirst) * 10000000u;
  FILETIME utc_file{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc{};
  SYSTEMTIME local{};
  if (!::FileTimeToSystemTime(&utc_file, &utc)) return std::nullopt;
  // The zone's current rules (the form that takes a year's own rules is not on every system).
  if (!::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) return std::nullopt;
  return CalendarTime{local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond};
}

}  // namespace orb::platform
