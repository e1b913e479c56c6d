/*
 * Turns the text of guest paths, device paths, link names, find patterns and timestamps into the
 * forms the file system compares and stores. A guest path goes through SplitGuestPath, which
 * checks names but leaves ".." in place, and then through Normalize, once the caller knows which
 * root the ".." may not climb above. Device paths are brought to a form that ends in a backslash,
 * which JoinDevicePath relies on. Nothing here keeps state between calls.
 */
#include "refhost/vfs_path.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/string_util.h"

namespace orb::refhost::vfs {

namespace {

// Takes an unsigned char because a plain char may be signed: a UTF-8 byte such as 0xC3 would then
// be negative and pass as less than 0x20.
constexpr bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }
constexpr bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Printable form of a path for messages: control characters as \xNN.
std::string Printable(std::string_view text) { return string::EscapeControl(text); }

// Runs one step past the end so that the last name is emitted without a closing separator: "a//b"
// gives "a" and "b". The views point into `text`, which must outlive them.
std::vector<std::string_view> SplitComponents(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || IsSeparator(text[i])) {
      if (i > start) out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// `name` must not be empty, since back() is read; SplitComponents yields no empty names. The
// caller keeps ".." away from here, as the test for a final dot would refuse it.
Expected<void> CheckComponent(std::string_view name, std::string_view path) {
  if (name.find(':') != std::string_view::npos) {
    return Fail(kStatusObjectNameInvalid,
                fmt::format("invalid path '{}': name '{}' holds a ':'", Printable(path), name));
  }
  if (name.back() == '.' || name.back() == ' ') {
    return Fail(kStatusObjectNameInvalid,
                fmt::format("invalid path '{}': name '{}' ends in a dot or a space", Printable(path), name));
  }
  return {};
}

// Length of the UTF-8 sequence at the start of `text`: a well-formed sequence as a whole,
// anything else one byte.
size_t CharLength(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  size_t length = 1;
  // The bytes 0xC0, 0xC1 and those above 0xF4 start no valid sequence, so they stay at length one
  // like a stray continuation byte.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
  }
  if (length > text.size()) return 1;
  for (size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return 1;
  }
  return length;
}

// The character at byte `at` of `text` (a boundary of characters).
std::string_view CharAt(std::string_view text, size_t at) {
  text.remove_prefix(at);
  return text.substr(0, CharLength(text));
}

bool SameCharIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() == 1 && b.size() == 1) {
    const auto x = static_cast<unsigned char>(a[0]);
    const auto y = static_cast<unsigned char>(b[0]);
    if (x < 0x80 && y < 0x80) {
      const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
      return lower(x) == lower(y);
    }
  }
  return string::utf8_equal_case(a, b);
}

// Wildcard match over characters: the classic greedy scan that backtracks to the last '*'.
// Positions are byte offsets at character boundaries.
bool Glob(std::string_view pattern, std::string_view name) {
  size_t p = 0, n = 0;
  std::optional<size_t> star;
  size_t star_n = 0;
  while (n < name.size()) {
    // Tested before the literal comparison, so a '*' in the pattern is a wildcard even when the
    // name holds a '*' here. It starts out matching nothing.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_n = n;
      continue;
    }
    if (p < pattern.size()) {
      const std::string_view pc = CharAt(pattern, p);
      const std::string_view nc = CharAt(name, n);
      if (pc == "?" || SameCharIgnoringCase(pc, nc)) {
        p += pc.size();
        n += nc.size();
        continue;
      }
    }
    // On a mismatch the last '*' takes one more character and the rest is tried again. For "*.txt"
    // and "a.b.txt", star_n goes 0, 1, 2, 3 until ".txt" fits the end. Without a '*' there is
    // nothing to retry.
    if (!star) return false;
    p = *star + 1;
    star_n += CharAt(name, star_n).size();
    n = star_n;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// FILETIME of 1970-01-01.
constexpr int64_t kUnixEpochTicks = 116444736000000000;
constexpr int64_t kTicksPerSecond = 10000000;

}  // namespace

// The status travels in the error's value under the kind kConsoleCode, which is where
// FileErrorKind reads it.
Error StatusError(uint32_t status, std::string message) {
  return Error(ErrorCode::kConsoleCode, std::move(message), status);
}

Expected<GuestPath> SplitGuestPath(std::string_view path) {
  for (const char c : path) {
    if (IsControl(static_cast<unsigned char>(c))) {
      return Fail(kStatusObjectNameInvalid,
                  fmt::format("invalid path '{}': it holds a control character", Printable(path)));
    }
  }
  GuestPath out;
  std::string_view rest;
  if (!path.empty() && IsSeparator(path[0])) {
    out.is_device_path = true;
    rest = path;
  } else {
    size_t end = 0;
    while (end < path.size() && !IsSeparator(path[end]) && path[end] != ':') ++end;
    // The scan stops at a separator too, so "a\b:c" names no device although it holds a ':'. A
    // lone ":" in front fails because the link name would be empty.
    if (end == path.size() || path[end] != ':' || end == 0) {
      return Fail(kStatusObjectPathNotFound, fmt::format("path '{}' names no device", path));
    }
    out.link = std::string(path.substr(0, end + 1));
    rest = path.substr(end + 1);
  }
  for (const std::string_view name : SplitComponents(rest)) {
    if (name == ".") continue;
    // ".." is passed on unresolved: what it may climb to depends on whether a link or a mount
    // supplies the root.
    if (name != "..") {
      if (auto ok = CheckComponent(name, path); !ok) return std::unexpected(std::move(ok.error()));
    }
    out.components.emplace_back(name);
  }
  return out;
}

Expected<std::vector<std::string>> Normalize(std::span<const std::string> components, std::string_view path) {
  std::vector<std::string> out;
  out.reserve(components.size());
  for (const std::string& name : components) {
    if (name == ".") continue;
    if (name == "..") {
      // Fails at the first step above the start, even if later names would lead back down: {a, ..,
      // b} gives {b}, but {a, .., .., b} is refused at the second "..".
      if (out.empty()) {
        return Fail(kStatusAccessDenied, fmt::format("path '{}' leaves its device's root", path));
      }
      out.pop_back();
      continue;
    }
    out.push_back(name);
  }
  return out;
}

Expected<std::string> NormalizeDevicePath(std::string_view device_path) {
  if (device_path.empty() || !IsSeparator(device_path[0])) {
    return MakeError(ErrorCode::kInvalidArgument,
                     fmt::format("device path '{}' does not start with a backslash", Printable(device_path)));
  }
  std::string out = "\\";
  size_t start = 1;
  for (size_t i = 1; i <= device_path.size(); ++i) {
    if (i < device_path.size() && !IsSeparator(device_path[i])) continue;
    const std::string_view name = device_path.substr(start, i - start);
    start = i + 1;
    if (name.empty()) {
      if (i == device_path.size() || i + 1 == device_path.size()) continue;  // the trailing separator
      return MakeError(ErrorCode::kInvalidArgument,
                       fmt::format("device path '{}' has an empty component", Printable(device_path)));
    }
    if (name == "." || name == "..") {
      return MakeError(ErrorCode::kInvalidArgument,
                       fmt::format("device path '{}' has a '{}' component", Printable(device_path), name));
    }
    for (const char c : name) {
      if (IsControl(static_cast<unsigned char>(c)) || c == ':') {
        return MakeError(ErrorCode::kInvalidArgument,
                         fmt::format("device path '{}' has an invalid character", Printable(device_path)));
      }
    }
    // The guest's spelling is kept, so users of the result have to compare it ignoring case.
    out += name;
    out += '\\';
  }
  if (out == "\\") {
    return MakeError(ErrorCode::kInvalidArgument, "device path '\\' names no device");
  }
  return out;
}

std::vector<std::string> DevicePathComponents(std::string_view normal_device_path) {
  std::vector<std::string> out;
  for (const std::string_view name : SplitComponents(normal_device_path)) out.emplace_back(name);
  return out;
}

// Compares whole names, so "\Device\Con\" is no prefix of "\Device\Content\". An empty prefix
// matches everything.
bool StartsWithComponents(std::span<const std::string> components, std::span<const std::string> prefix) {
  if (prefix.size() > components.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (!string::utf8_equal_case(components[i], prefix[i])) return false;
  }
  return true;
}

std::string JoinDevicePath(std::string_view normal_device_path, std::span<const std::string> components) {
  std::string out(normal_device_path);
  out += JoinRelative(components);
  return out;
}

std::string JoinRelative(std::span<const std::string> components) {
  std::string out;
  for (const std::string& name : components) {
    if (!out.empty()) out += '\\';
    out += name;
  }
  return out;
}

// The first ':' must also be the last character, which refuses "a:b:"; the minimum of two
// characters refuses ":" alone.
Expected<void> CheckLinkName(std::string_view link_name) {
  const bool shaped = link_name.size() >= 2 && link_name.back() == ':' &&
                      link_name.find(':') == link_name.size() - 1;
  bool clean = true;
  for (const char c : link_name) {
    if (IsControl(static_cast<unsigned char>(c)) || IsSeparator(c)) clean = false;
  }
  if (!shaped || !clean) {
    return MakeError(ErrorCode::kInvalidArgument,
                     fmt::format("link name '{}' is not a name followed by ':'", Printable(link_name)));
  }
  return {};
}

bool MatchPattern(std::string_view pattern, std::string_view name) {
  if (pattern.empty()) pattern = "*";
  if (Glob(pattern, name)) return true;
  // For "save.*" and the name "save" the first scan fails at the '.', and the second one runs with
  // "save" alone.
  if (pattern.size() >= 2 && pattern.ends_with(".*")) return Glob(pattern.substr(0, pattern.size() - 2), name);
  return false;
}

uint64_t UnixToFileTime(int64_t seconds, int64_t nanoseconds) {
  // Seconds before 1601 (or too far ahead to count) leave the FILETIME range.
  constexpr int64_t kFirstSecond = -kUnixEpochTicks / kTicksPerSecond;
  // One second is held back so that the nanoseconds added below cannot push the sum past
  // INT64_MAX.
  constexpr int64_t kLastSecond = (INT64_MAX - kUnixEpochTicks) / kTicksPerSecond - 1;
  if (seconds < kFirstSecond) return 0;
  if (seconds > kLastSecond) return static_cast<uint64_t>(INT64_MAX);
  // Parts of a tick are dropped: 250 nanoseconds count as 2 ticks.
  const int64_t ticks = seconds * kTicksPerSecond + nanoseconds / 100 + kUnixEpochTicks;
  return ticks < 0 ? 0 : static_cast<uint64_t>(ticks);
}

UnixTime FileTimeToUnix(uint64_t filetime) {
  const int64_t ticks = static_cast<int64_t>(filetime > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : filetime) -
                        kUnixEpochTicks;
  int64_t seconds = ticks / kTicksPerSecond;
  int64_t rest = ticks % kTicksPerSecond;
  // Division rounds toward zero, so times before 1970 leave a negative rest. One tick before 1970
  // gives seconds 0 and rest -1, which becomes second -1 with 999999900 nanoseconds.
  if (rest < 0) {
    rest += kTicksPerSecond;
    --seconds;
  }
  return UnixTime{seconds, rest * 100};
}

}  // namespace orb::refhost::vfs
