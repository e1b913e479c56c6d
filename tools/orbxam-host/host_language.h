#pragma once
// The console language the command line gives its titles.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "host/xam.h"

namespace orbhost {

// The module's pick for the host user's locale settings (LANGUAGE, LC_ALL, LC_MESSAGES, LANG).
uint8_t DetectedLanguage(orb::xam::IXAMLanguage& language);

// The language a --language CODE names ("de", "pt-BR", "zh_TW"), as the module reads that
// locale; the reason when the module knows no language for it.
std::expected<uint8_t, std::string> LanguageForCode(orb::xam::IXAMLanguage& language, std::string_view code);

// --language CODE when given, else the detected language.
std::expected<uint8_t, std::string> ConsoleLanguage(orb::xam::IXAMLanguage& language,
                                                    const std::optional<std::string>& code);

}  // namespace orbhost
