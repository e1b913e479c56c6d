/*
 * Reads locale settings straight from the environment; a variable set to nothing gives an empty
 * string, not none.
 */
#include "base/platform/locale_settings.h"

#include <cstdlib>

namespace orb::platform {

std::optional<std::string> LocaleSetting(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace orb::platform
