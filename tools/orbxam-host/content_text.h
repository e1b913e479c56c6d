#pragma once
// Texts of content descriptors and package facts as the command line shows them.
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/endian.h"
#include "host/content_manager.h"

namespace orbhost {

// The descriptor's display name: UTF-16BE up to its NUL or the field's end.
inline std::u16string DisplayNameOf(const orb::xam::XCONTENT_AGGREGATE_DATA& d) {
  std::u16string name;
  for (size_t i = 0; i + 1 < sizeof d.content.display_name; i += 2) {
    const char16_t unit = orb::LoadBe<char16_t>(d.content.display_name + i);
    if (unit == 0) break;
    name.push_back(unit);
  }
  return name;
}

// A title id or content type as the command line takes it: hexadecimal, "0x" allowed.
inline std::optional<uint32_t> ParseHex32(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// A package's content id as hex digits.
template <class Bytes>
std::string ContentIdHex(const Bytes& content_id) {
  return fmt::format("{:02X}", fmt::join(content_id, ""));
}

}  // namespace orbhost
