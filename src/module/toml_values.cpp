/*
 * Parses TOML text and reads integer fields leniently, so that a node of the wrong type gives 0
 * instead of an error. Parser builds with and without exceptions both report a failure as
 * kCorrupt.
 */
#include "module/toml_values.h"

#include <cmath>
#include <string>

namespace orb::xam {

Expected<toml::table> ParseTomlText(std::string_view text, std::string_view source_name) {
#if TOML_EXCEPTIONS
  try {
    return toml::parse(text, source_name);
  } catch (const toml::parse_error& e) {
    return MakeError(ErrorCode::kCorrupt, std::string(e.description()));
  }
#else
  toml::parse_result result = toml::parse(text, source_name);
  if (!result) return MakeError(ErrorCode::kCorrupt, std::string(result.error().description()));
  return std::move(result).table();
#endif
}

uint32_t ReadTomlInteger(const toml::node* node, bool& complete) {
  if (node == nullptr) return 0;
  if (const auto* value = node->as_integer()) {
    const int64_t v = value->get();
    // Signed and unsigned 32-bit values are both accepted: -1 reads as 0xFFFFFFFF and counts as
    // complete, while 4294967296 reads as 0 and clears the flag.
    if (v < INT32_MIN || v > static_cast<int64_t>(UINT32_MAX)) complete = false;
    return static_cast<uint32_t>(v);
  }
  if (const auto* value = node->as_floating_point()) {
    const double v = value->get();
    if (!std::isfinite(v) || std::trunc(v) != v) {
      complete = false;
      return 0;
    }
    // The value is reduced modulo 2^32 first, since converting an out-of-range double to uint32_t
    // is undefined: -1.0 stays -1.0 after fmod and becomes 4294967295.
    double wrapped = std::fmod(v, 4294967296.0);
    if (wrapped < 0) wrapped += 4294967296.0;
    return static_cast<uint32_t>(wrapped);
  }
  if (const auto* value = node->as_boolean()) return value->get() ? 1 : 0;
  complete = false;
  return 0;
}

uint64_t ReadTomlInteger64(const toml::node* node) {
  if (node == nullptr) return 0;
  if (const auto* value = node->as_integer()) return static_cast<uint64_t>(value->get());
  if (const auto* value = node->as_boolean()) return value->get() ? 1 : 0;
  if (const auto* value = node->as_floating_point()) {
    const double v = value->get();
    if (!std::isfinite(v) || std::trunc(v) != v) return 0;
    if (v >= 0 && v < 18446744073709551616.0) return static_cast<uint64_t>(v);
    // Negative values go through int64_t because a direct conversion to unsigned is undefined;
    // -2.0 becomes 0xFFFFFFFFFFFFFFFE.
    if (v < 0 && v >= -9223372036854775808.0) return static_cast<uint64_t>(static_cast<int64_t>(v));
  }
  return 0;
}

}  // namespace orb::xam
