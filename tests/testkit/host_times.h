/*
 * Carries file times between the host and a pair of seconds and nanoseconds. POSIX hosts take the
 * pair as it is. Windows counts ticks of 100 ns, so there the nanoseconds are cut to a multiple of
 * 100, and a test that compares a time it set with the one it reads back should choose such a
 * value. Both directions follow a symbolic link to its target.
 */
#pragma once
// A file's access and write times as the host keeps them, set and read past the code under
// test (utimensat/stat, SetFileTime/GetFileTime). Header-only, like temp_dir.h.
#include <cstdint>
#include <filesystem>
#include <optional>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

namespace orb::testkit {

struct HostTime {
  int64_t seconds = 0;  // since 1970-01-01 UTC
  // Kept within 0 to 999999999, as utimensat refuses other values apart from its special markers.
  int64_t nanoseconds = 0;
  bool operator==(const HostTime&) const = default;
};

struct HostTimes {
  HostTime last_access;
  HostTime last_write;
};

#if defined(_WIN32)
namespace host_times_detail {
constexpr int64_t kEpochTicks = 116444736000000000;  // 100 ns ticks from 1601 to 1970

inline FILETIME ToFileTime(HostTime time) {
  // {1 s, 500 ns} gives 10000000 + 5 ticks on top of the epoch offset; 550 ns would give the same
  // 5.
  const uint64_t ticks = static_cast<uint64_t>(time.seconds * 10000000 + time.nanoseconds / 100 + kEpochTicks);
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

inline HostTime FromFileTime(FILETIME time) {
  const int64_t ticks = static_cast<int64_t>((uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime) - kEpochTicks;
  // The way back: 10000005 ticks past 1970 are 1 second, and the remaining 5 ticks are 500 ns.
  return HostTime{ticks / 10000000, ticks % 10000000 * 100};
}

inline HANDLE Open(const std::filesystem::path& path, DWORD access) {
  // Backup semantics let the call open directories as well as files, and the full sharing mode
  // lets it work beside other open handles that allow it.
  return ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}
}  // namespace host_times_detail
#endif

// Sets both times of `path` to `time`; false when the host refuses.
inline bool SetHostTimes(const std::filesystem::path& path, HostTime time) {
#if defined(_WIN32)
  const HANDLE file = host_times_detail::Open(path, FILE_WRITE_ATTRIBUTES);
  if (file == INVALID_HANDLE_VALUE) return false;
  const FILETIME when = host_times_detail::ToFileTime(time);
  // The null pointer leaves the creation time alone.
  const bool ok = ::SetFileTime(file, nullptr, &when, &when) != 0;
  ::CloseHandle(file);
  return ok;
#else
  const struct timespec times[2] = {{static_cast<time_t>(time.seconds), static_cast<long>(time.nanoseconds)},
                                    {static_cast<time_t>(time.seconds), static_cast<long>(time.nanoseconds)}};
  // Flag 0 follows a symbolic link, so the times of its target change and not those of the link.
  return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
#endif
}

inline std::optional<HostTimes> GetHostTimes(const std::filesystem::path& path) {
#if defined(_WIN32)
  const HANDLE file = host_times_detail::Open(path, FILE_READ_ATTRIBUTES);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  FILETIME access{}, write{};
  const bool ok = ::GetFileTime(file, nullptr, &access, &write) != 0;
  ::CloseHandle(file);
  // The result is tested after the handle is closed, so that a failed query does not leak it.
  if (!ok) return std::nullopt;
  return HostTimes{host_times_detail::FromFileTime(access), host_times_detail::FromFileTime(write)};
#else
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return HostTimes{{st.st_atim.tv_sec, st.st_atim.tv_nsec}, {st.st_mtim.tv_sec, st.st_mtim.tv_nsec}};
#endif
}

}  // namespace orb::testkit
