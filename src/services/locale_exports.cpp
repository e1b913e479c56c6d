// Locale exports: the user's locale, the mappings between the console's code spaces and their
// two-letter codes as guest strings.
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "module/family_toolkit.h"
#include "module/result_codes.h"
#include "module/runtime_settings.h"
#include "module/thunk.h"
#include "services/locale_tables.h"

namespace orb::xam {
namespace {

using GuestText = memory::MappedPtr<be<uint16_t>>;

// The last index of kCountryToLocale, which has 112 entries. It must change together with that
// table.
constexpr uint8_t kHighestCountry = 111;

// An index past the end and a gap inside the table both come back as an empty view, so the callers
// handle the two alike.
template <size_t N>
std::string_view CodeAt(const std::array<std::string_view, N>& table, uint32_t index) {
  return index < N ? table[index] : std::string_view();
}

// A code as the string exports write it; none for an index without one.
std::optional<std::string> CodeText(std::string_view code) {
  // An empty code becomes "no text" here, which WriteCode reports as X_E_NOTFOUND. "ZZ" is not
  // empty, so an unknown country is still written as text.
  if (code.empty()) return std::nullopt;
  return std::string(code);
}

// "language-region" for the combined exports; none unless both parts have a code.
std::optional<std::string> CombinedText(std::string_view first, std::string_view second) {
  if (first.empty() || second.empty()) return std::nullopt;
  return fmt::format("{}-{}", first, second);
}

// The common end of the string exports: the text and its NUL as UTF-16BE, when they fit.
uint32_t WriteCode(int32_t size, GuestText buffer, const std::optional<std::string>& text) {
  // The order of the checks decides which error the title sees: a negative size wins over a
  // missing code, and a missing code wins over a short buffer. The signed test must also come
  // before the cast to uint64_t, which would turn -1 into a huge size.
  if (size < 0) return X_E_INVALIDARG;
  if (!text) return X_E_NOTFOUND;
  // Sizes count 16-bit units, not bytes, and include the NUL. "US" needs a size of 3 and 6 usable
  // bytes; a size of 2 gives X_E_INSUFFICIENT_BUFFER with nothing written.
  const uint64_t units = text->size() + 1;
  if (static_cast<uint64_t>(size) < units) return X_E_INSUFFICIENT_BUFFER;
  if (!GuestRangeUsable(buffer, units * 2)) return X_E_INVALIDARG;
  // Going through uint8_t first keeps a byte of 0x80 or more from being sign-extended to 0xFFxx
  // where char is signed.
  for (size_t i = 0; i < text->size(); ++i) buffer[i] = static_cast<uint16_t>(static_cast<uint8_t>((*text)[i]));
  buffer[text->size()] = 0;
  return X_ERROR_SUCCESS;
}

uint8_t UserCountryByte() { return static_cast<uint8_t>(UserCountry() & 0xFF); }

}  // namespace

uint32_t XamGetLocale_entry() {
  const uint8_t country = UserCountryByte();
  // 0x70 is 112, the size of the table, so this test is the bounds check. Country 103 gives locale
  // 36; a country without a locale gives 0, not the region's default.
  if (country < 0x70) return locale::kCountryToLocale[country];
  return locale::RegionDefaultLocale(locale::kGameRegion);
}

// The caller states the highest country and locale it knows, and a value above either limit is
// replaced by the region's default. With country 88 and a highest locale of 36, the table gives
// 37, so the answer is the default, 36.
uint32_t XamGetLocaleEx_entry(uint8_t highest_country, uint8_t highest_locale) {
  const uint8_t country = UserCountryByte();
  if (highest_country < country) return locale::RegionDefaultLocale(locale::kGameRegion);
  // Reached only when the caller's own limit admits the country; it keeps the table lookup below
  // within 0..111.
  if (country > kHighestCountry) return 0;
  const uint8_t found = locale::kCountryToLocale[country];
  if (highest_locale < found) return locale::RegionDefaultLocale(locale::kGameRegion);
  return found;
}

// In this and the next three mappings, an index past the table's end gives 0.
uint32_t XamGetOnlineCountryFromLocale_entry(uint8_t locale_id) {
  return locale_id < locale::kLocaleToOnlineCountry.size() ? locale::kLocaleToOnlineCountry[locale_id] : 0;
}

uint32_t XamGetLocaleFromOnlineCountry_entry(uint8_t online_country) {
  return online_country < locale::kOnlineCountryToLocale.size() ? locale::kOnlineCountryToLocale[online_country] : 0;
}

// Online countries 111..235 also give 0, as they have no console country, while 236 gives 111.
uint32_t XamGetCountryFromOnlineCountry_entry(uint8_t online_country) {
  return online_country < locale::kOnlineCountryToCountry.size() ? locale::kOnlineCountryToCountry[online_country] : 0;
}

uint32_t XamGetLanguageFromOnlineLanguage_entry(uint8_t online_language) {
  return online_language < locale::kOnlineLanguageToLanguage.size()
             ? locale::kOnlineLanguageToLanguage[online_language]
             : 0;
}

uint32_t XamGetOnlineCountryString_entry(uint8_t online_country, int32_t size, GuestText buffer) {
  return WriteCode(size, buffer, CodeText(CodeAt(locale::kOnlineCountryCodes, online_country)));
}

uint32_t XamGetCountryString_entry(uint8_t country, int32_t size, GuestText buffer) {
  return WriteCode(size, buffer, CodeText(CodeAt(locale::kCountryCodes, country)));
}

uint32_t XamGetLanguageString_entry(uint8_t language, int32_t size, GuestText buffer) {
  return WriteCode(size, buffer, CodeText(CodeAt(locale::kLanguageCodes, language)));
}

uint32_t XamGetLocaleString_entry(uint8_t locale_id, int32_t size, GuestText buffer) {
  return WriteCode(size, buffer, CodeText(CodeAt(locale::kLocaleCodes, locale_id)));
}

uint32_t XamGetOnlineLanguageString_entry(uint8_t online_language, int32_t size, GuestText buffer) {
  return WriteCode(size, buffer, CodeText(CodeAt(locale::kOnlineLanguageCodes, online_language)));
}

// Language 9 with locale 4 gives "pt-BR", which needs a size of 6. Language 10 has no code, so the
// pair gives X_E_NOTFOUND whatever the locale.
uint32_t XamGetLanguageLocaleString_entry(uint8_t language, uint8_t locale_id, int32_t size, GuestText buffer) {
  return WriteCode(size, buffer,
                   CombinedText(CodeAt(locale::kLanguageCodes, language), CodeAt(locale::kLocaleCodes, locale_id)));
}

uint32_t XamGetOnlineLanguageAndCountryString_entry(uint8_t online_language, uint8_t online_country, int32_t size,
                                                    GuestText buffer) {
  return WriteCode(size, buffer,
                   CombinedText(CodeAt(locale::kOnlineLanguageCodes, online_language),
                                CodeAt(locale::kOnlineCountryCodes, online_country)));
}

// The mappings return table values, among which 0 is an ordinary answer, and the string exports
// return result codes; the second argument follows that split.
ORB_XAM_EXPORT_FAMILY(Locale) {
  ORB_XAM_EXPORT_AS(XamGetLocale, kZero);
  ORB_XAM_EXPORT_AS(XamGetLocaleEx, kZero);
  ORB_XAM_EXPORT_AS(XamGetOnlineCountryFromLocale, kZero);
  ORB_XAM_EXPORT_AS(XamGetLocaleFromOnlineCountry, kZero);
  ORB_XAM_EXPORT_AS(XamGetCountryFromOnlineCountry, kZero);
  ORB_XAM_EXPORT_AS(XamGetLanguageFromOnlineLanguage, kZero);
  ORB_XAM_EXPORT_AS(XamGetOnlineCountryString, kHResult);
  ORB_XAM_EXPORT_AS(XamGetCountryString, kHResult);
  ORB_XAM_EXPORT_AS(XamGetLanguageString, kHResult);
  ORB_XAM_EXPORT_AS(XamGetLocaleString, kHResult);
  ORB_XAM_EXPORT_AS(XamGetOnlineLanguageString, kHResult);
  ORB_XAM_EXPORT_AS(XamGetLanguageLocaleString, kHResult);
  ORB_XAM_EXPORT_AS(XamGetOnlineLanguageAndCountryString, kHResult);
}

}  // namespace orb::xam
