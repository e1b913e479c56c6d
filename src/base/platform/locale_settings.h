#pragma once
// The host user's locale settings, by the name of the POSIX locale variable that carries each
// ("LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"). POSIX hosts read the environment. Windows
// keeps no such variables: there, unless one of them is set in the environment, "LANGUAGE" is
// the user's preferred UI languages as a ':' list ("pt-BR:en-US") and the others are unset.
#include <optional>
#include <string>
#include <string_view>

#include "base/api.h"

namespace orb::platform {

// The setting, none when it is unset.
ORBBASE_API std::optional<std::string> LocaleSetting(std::string_view name);

}  // namespace orb::platform
