/*
 * Turns host locales and language tags into the console's one-byte language numbers, and those
 * numbers into English names. Locale and tag lookups share one code table, except for Chinese,
 * which has two numbers and is decided by region or script. Inside these lookups 0 means no match,
 * and only the search over a whole locale list replaces it with English.
 */
#include "services/language.h"

#include <array>
#include <vector>

#include "base/string_util.h"
#include "host/ui_system.h"

namespace orb::xam {
namespace {

struct CodeLanguage {
  std::string_view code;
  kernel::XLanguage language;
};

// Chinese is absent because its code alone does not settle the number. Both "nb" and "no" give 15.
constexpr std::array<CodeLanguage, 15> kCodes{{
    {"en", 1}, {"ja", 2}, {"de", 3}, {"fr", 4}, {"es", 5}, {"it", 6}, {"ko", 7}, {"pt", 9},
    {"pl", 11}, {"ru", 12}, {"sv", 13}, {"tr", 14}, {"nb", 15}, {"no", 15}, {"nl", 16},
}};

// Indexed by language number, so order matters: entry 8 is traditional Chinese and entry 17
// simplified, and slot 10 must stay filled to keep the later names in place.
constexpr std::array<std::string_view, 18> kNames{
    "Unknown", "English", "Japanese", "German", "French", "Spanish", "Italian", "Korean",
    "Chinese (Traditional)", "Portuguese", "Placeholder for deprecated constant for Simplified Chinese",
    "Polish", "Russian", "Swedish", "Turkish", "Norwegian", "Dutch", "Chinese (Simplified)",
};

constexpr kernel::XLanguage kTraditionalChinese = 8;
constexpr kernel::XLanguage kSimplifiedChinese = 17;
constexpr kernel::XLanguage kEnglish = 1;

kernel::XLanguage LanguageOfCode(std::string_view code) {
  for (const CodeLanguage& entry : kCodes) {
    if (string::utf8_equal_case(code, entry.code)) return entry.language;
  }
  return 0;
}

bool IsTraditionalRegion(std::string_view region) {
  return string::utf8_equal_case(region, "TW") || string::utf8_equal_case(region, "HK") ||
         string::utf8_equal_case(region, "MO");
}

}  // namespace

XAMLanguage::XAMLanguage() = default;
XAMLanguage::~XAMLanguage() = default;

uint8_t XAMLanguage::DetectHostLanguage(ui::IUISystem& ui) {
  const std::vector<ui::HostLocale> locales = ui.GetLocales();
  return GetLanguageForLocales(locales);
}

kernel::XLanguage GetLanguageForLocale(const ui::HostLocale& locale) {
  if (string::utf8_equal_case(locale.language, "zh")) {
    return IsTraditionalRegion(locale.region) ? kTraditionalChinese : kSimplifiedChinese;
  }
  return LanguageOfCode(locale.language);
}

kernel::XLanguage GetLanguageForLocales(std::span<const ui::HostLocale> locales) {
  // The host's order is its preference, so the first locale with a console language wins. For "fi"
  // then "sv", "fi" gives 0 and is passed over, and "sv" gives 13.
  for (const ui::HostLocale& locale : locales) {
    if (kernel::XLanguage language = GetLanguageForLocale(locale); language != 0) return language;
  }
  return kEnglish;
}

std::string_view GetLanguageName(kernel::XLanguage language) {
  // Numbers from 18 up share the name of 0, "Unknown".
  return language < kNames.size() ? kNames[language] : kNames[0];
}

kernel::XLanguage ParseLanguageCode(std::string_view tag) {
  const size_t end = tag.find_first_of("-_");
  const std::string_view primary = tag.substr(0, end);
  if (!string::utf8_equal_case(primary, "zh")) return LanguageOfCode(primary);
  std::string_view rest = end == std::string_view::npos ? std::string_view() : tag.substr(end + 1);
  // Checks each subtag after "zh", since a script may come before the region. "zh-Hant-HK" stops
  // at "Hant" with 8; "zh_CN" runs out of subtags and gives 17.
  while (!rest.empty()) {
    const size_t next = rest.find_first_of("-_");
    const std::string_view subtag = rest.substr(0, next);
    if (IsTraditionalRegion(subtag) || string::utf8_equal_case(subtag, "Hant")) return kTraditionalChinese;
    if (next == std::string_view::npos) break;
    rest = rest.substr(next + 1);
  }
  return kSimplifiedChinese;
}

}  // namespace orb::xam
