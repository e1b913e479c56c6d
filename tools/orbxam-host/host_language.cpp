/*
 * Turns locale settings or a --language code into the module's console language number. Both
 * routes ask the module's own DetectHostLanguage and differ only in the UI object they hand it:
 * one carries the environment's locales, the other a single locale built from the code.
 * ConsoleLanguage chooses between them.
 */
#include "tools/orbxam-host/host_language.h"

#include <vector>

#include <fmt/format.h>

#include "base/string_util.h"
#include "refhost/headless_ui.h"

namespace orbhost {

uint8_t DetectedLanguage(orb::xam::IXAMLanguage& language) {
  orb::refhost::HeadlessUISystem ui;  // the environment's locales
  return language.DetectHostLanguage(ui);
}

std::expected<uint8_t, std::string> LanguageForCode(orb::xam::IXAMLanguage& language, std::string_view code) {
  // "pt-BR" becomes language "pt" and region "BR". "de" has no separator, so substr takes the
  // whole text and the region stays unset.
  const size_t separator = code.find_first_of("-_");
  orb::ui::HostLocale locale;
  locale.language = std::string(code.substr(0, separator));
  if (separator != std::string_view::npos) locale.region = std::string(code.substr(separator + 1));
  orb::refhost::HeadlessUISystem ui(std::vector<orb::ui::HostLocale>{locale});
  const uint8_t picked = language.DetectHostLanguage(ui);
  // The module falls back to English for a locale it does not know.
  if (picked == 1 && !orb::string::utf8_equal_case(locale.language, "en")) {
    return std::unexpected(fmt::format("--language: no console language for '{}'", code));
  }
  return picked;
}

std::expected<uint8_t, std::string> ConsoleLanguage(orb::xam::IXAMLanguage& language,
                                                    const std::optional<std::string>& code) {
  if (code) return LanguageForCode(language, *code);
  return DetectedLanguage(language);
}

}  // namespace orbhost
