#pragma once
// Guest path text of the virtual file system: splitting a guest path into its device prefix
// and components, the name rules, device path normal form, find patterns and FILETIME
// conversion. Pure functions, no host access.
//
// Name rules (every component of a guest path after its prefix):
//   - no NUL or other control character (0x00-0x1F, 0x7F) anywhere in the path;
//   - "." is dropped and ".." removes the component before it; a ".." with nothing left to
//     remove would leave the device's root and is refused;
//   - no ':' inside a component (drive letters and stream names of a Windows host);
//   - no name that ends in a dot or a space ("a.", "a ", "...", ". ."): a Windows host strips
//     those, so one guest name would stand for another entry (or for "..");
//   - empty components (doubled separators) are skipped.
// '/' and '\' are both separators.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orb::refhost::vfs {

// NTSTATUS values the file system reports (kind kConsoleCode; see virtual_file_system.h).
inline constexpr uint32_t kStatusInvalidDeviceRequest = 0xC0000010;
inline constexpr uint32_t kStatusInvalidParameter = 0xC000000D;
inline constexpr uint32_t kStatusEndOfFile = 0xC0000011;
inline constexpr uint32_t kStatusAccessDenied = 0xC0000022;
inline constexpr uint32_t kStatusObjectNameInvalid = 0xC0000033;
inline constexpr uint32_t kStatusObjectNameNotFound = 0xC0000034;
inline constexpr uint32_t kStatusObjectNameCollision = 0xC0000035;
inline constexpr uint32_t kStatusObjectPathNotFound = 0xC000003A;
inline constexpr uint32_t kStatusDiskFull = 0xC000007F;
inline constexpr uint32_t kStatusFileIsADirectory = 0xC00000BA;
inline constexpr uint32_t kStatusNotSupported = 0xC00000BB;
inline constexpr uint32_t kStatusNotSameDevice = 0xC00000D4;
inline constexpr uint32_t kStatusDirectoryNotEmpty = 0xC0000101;
inline constexpr uint32_t kStatusNotADirectory = 0xC0000103;
inline constexpr uint32_t kStatusNameTooLong = 0xC0000106;

// An error carrying an NTSTATUS, with a readable message.
Error StatusError(uint32_t status, std::string message);
inline std::unexpected<Error> Fail(uint32_t status, std::string message) {
  return std::unexpected<Error>(StatusError(status, std::move(message)));
}

// A guest path split at its prefix. The components are checked against the name rules, with
// "." dropped; ".." components are still in place (see Normalize).
struct GuestPath {
  bool is_device_path = false;  // "\Device\..." (true) or "link:..." (false)
  std::string link;             // the link name with its ':' as written, for a link path
  std::vector<std::string> components;
};

// Splits a guest path. A path that is neither a device path nor starts with a link name
// ("name:") fails with kStatusObjectPathNotFound; a name that breaks the rules with
// kStatusObjectNameInvalid.
Expected<GuestPath> SplitGuestPath(std::string_view path);

// Applies the ".." components of `components`; one that would climb above the start fails
// with kStatusAccessDenied (the message quotes `path`).
Expected<std::vector<std::string>> Normalize(std::span<const std::string> components, std::string_view path);

// A device path in normal form: backslashes, one leading and one trailing backslash, no empty,
// "." or ".." component, no control character ("/device//Content/1" -> "\device\Content\1\").
// Anything else fails with kInvalidArgument.
Expected<std::string> NormalizeDevicePath(std::string_view device_path);
// The components of a device path in normal form.
std::vector<std::string> DevicePathComponents(std::string_view normal_device_path);
// Whether `prefix` (components) starts `components`, compared ignoring case.
bool StartsWithComponents(std::span<const std::string> components, std::span<const std::string> prefix);
// A device path in normal form followed by components: "\Device\X\" + {a, b} -> "\Device\X\a\b"
// (no components: the device path itself, with its trailing backslash).
std::string JoinDevicePath(std::string_view normal_device_path, std::span<const std::string> components);
// Components joined with '\' (a device-relative path).
std::string JoinRelative(std::span<const std::string> components);

// A link name in the form CreateLink accepts: a non-empty name and one ':' at its end, no
// separator or control character. Anything else fails with kInvalidArgument.
Expected<void> CheckLinkName(std::string_view link_name);

// Find patterns: '*' any run of characters, '?' exactly one (a UTF-8 sequence counts as one
// character), everything else compared ignoring case. An empty pattern is "*". A pattern that
// ends in ".*" also matches when the part before that matches the whole name, so "*.*" takes
// names without a dot and "save.*" takes "save".
bool MatchPattern(std::string_view pattern, std::string_view name);

// FILETIME (100-ns ticks since 1601-01-01 UTC) of a Unix time; times before 1601 give 0.
uint64_t UnixToFileTime(int64_t seconds, int64_t nanoseconds);
struct UnixTime {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;  // 0 .. 999999999
};
UnixTime FileTimeToUnix(uint64_t filetime);

}  // namespace orb::refhost::vfs
