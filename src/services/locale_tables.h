/*
 * Holds the code texts and number mappings as compile-time arrays indexed directly by the
 * console's numbers. Two of the mappings are built from the console country tables, so a change to
 * a country entry carries over to the online countries. The arrays do no range checks of their
 * own: callers compare an index with the size first. The region default at the end serves when a
 * country cannot supply a locale.
 */
#pragma once
// The console's code spaces and the tables between them: languages (0..17), console countries
// (0..111), locales (0..43), online countries (0..236) and online languages (0..60). An empty
// code marks an index without one.
#include <array>
#include <cstdint>
#include <string_view>

namespace orb::xam::locale {

// Languages 8 and 17 share "zh", so a code cannot always be turned back into one number. Index 10
// has no code.
inline constexpr std::array<std::string_view, 18> kLanguageCodes{
    "zz", "en", "ja", "de", "fr", "es", "it", "ko", "zh", "pt", "", "pl", "ru", "sv", "tr", "nb",
    "nl", "zh",
};
static_assert(kLanguageCodes.size() == 18);

// Both 0 and 38 read "ZZ"; 38 is the locale that the unknown country, 111, maps to.
inline constexpr std::array<std::string_view, 44> kLocaleCodes{
    "ZZ", "AU", "AT", "BE", "BR", "CA", "CL", "CN", "CO", "CZ", "DK", "FI", "FR", "DE", "GR", "HK",
    "HU", "IN", "IE", "IT", "JP", "KR", "MX", "NL", "NZ", "NO", "PL", "PT", "SG", "SK", "ZA", "ES",
    "SE", "CH", "TW", "GB", "US", "RU", "ZZ", "TR", "AR", "SA", "IL", "AE",
};
static_assert(kLocaleCodes.size() == 44);

// The position of a code is its number, so a gap has to stay as an empty entry. The first 111
// entries must match kCountryCodes; the two part at 111, which is "AF" here and the unknown
// country there.
inline constexpr std::array<std::string_view, 237> kOnlineCountryCodes{
    "ZZ", "AE", "AL", "AM", "AR", "AT", "AU", "AZ", "BE", "BG", "BH", "BN", "BO", "BR", "BY", "BZ",
    "CA", "", "CH", "CL", "CN", "CO", "CR", "CZ", "DE", "DK", "DO", "DZ", "EC", "EE", "EG", "ES",
    "FI", "FO", "FR", "GB", "GE", "GR", "GT", "HK", "HN", "HR", "HU", "ID", "IE", "IL", "IN", "IQ",
    "IR", "IS", "IT", "JM", "JO", "JP", "KE", "KG", "KR", "KW", "KZ", "LB", "LI", "LT", "LU", "LV",
    "LY", "MA", "MC", "MK", "MN", "MO", "MV", "MX", "MY", "NI", "NL", "NO", "NZ", "OM", "PA", "PE",
    "PH", "PK", "PL", "PR", "PT", "PY", "QA", "RO", "RU", "SA", "SE", "SG", "SI", "SK", "", "SV",
    "SY", "TH", "TN", "TR", "TT", "TW", "UA", "US", "UY", "UZ", "VE", "VN", "YE", "ZA", "ZW", "AF",
    "", "AD", "AO", "AI", "", "AG", "AW", "BS", "BD", "BB", "BJ", "BM", "BT", "BA", "BW", "BF",
    "BI", "KH", "CM", "CV", "KY", "CF", "TD", "CX", "CC", "KM", "CG", "CD", "CK", "CI", "CY", "DJ",
    "DM", "", "GQ", "ER", "ET", "FK", "FJ", "GF", "PF", "GA", "GM", "GH", "GI", "GL", "GD", "GP",
    "", "GG", "GN", "GW", "GY", "HT", "JE", "KI", "LA", "LS", "LR", "MG", "MW", "ML", "MT", "MH",
    "MQ", "MR", "MU", "YT", "FM", "MD", "ME", "MS", "MZ", "MM", "NA", "NR", "NP", "AN", "NC", "NE",
    "NG", "NU", "NF", "", "PW", "PS", "PG", "PN", "RE", "RW", "WS", "SM", "ST", "SN", "RS", "SC",
    "SL", "SB", "SO", "LK", "SH", "KN", "LC", "PM", "VC", "SR", "SZ", "TJ", "TZ", "TL", "TG", "TK",
    "TO", "TM", "TC", "TV", "UG", "VU", "VA", "", "VG", "WF", "EH", "ZM", "ZZ",
};
static_assert(kOnlineCountryCodes.size() == 237);

// Console countries 0..110 share the online countries' codes; 111 is the unknown country.
inline constexpr std::array<std::string_view, 112> kCountryCodes{
    "ZZ", "AE", "AL", "AM", "AR", "AT", "AU", "AZ", "BE", "BG", "BH", "BN", "BO", "BR", "BY", "BZ",
    "CA", "", "CH", "CL", "CN", "CO", "CR", "CZ", "DE", "DK", "DO", "DZ", "EC", "EE", "EG", "ES",
    "FI", "FO", "FR", "GB", "GE", "GR", "GT", "HK", "HN", "HR", "HU", "ID", "IE", "IL", "IN", "IQ",
    "IR", "IS", "IT", "JM", "JO", "JP", "KE", "KG", "KR", "KW", "KZ", "LB", "LI", "LT", "LU", "LV",
    "LY", "MA", "MC", "MK", "MN", "MO", "MV", "MX", "MY", "NI", "NL", "NO", "NZ", "OM", "PA", "PE",
    "PH", "PK", "PL", "PR", "PT", "PY", "QA", "RO", "RU", "SA", "SE", "SG", "SI", "SK", "", "SV",
    "SY", "TH", "TN", "TR", "TT", "TW", "UA", "US", "UY", "UZ", "VE", "VN", "YE", "ZA", "ZW", "ZZ",
};
static_assert(kCountryCodes.size() == 112);

// Indexes 8 and 10 are both "zh", but they stand for different console languages:
// kOnlineLanguageToLanguage sends 8 to 8 and 10 to 17.
inline constexpr std::array<std::string_view, 61> kOnlineLanguageCodes{
    "zz", "en", "ja", "de", "fr", "es", "it", "ko", "zh", "pt", "zh", "pl", "ru", "da", "fi", "nb",
    "nl", "sv", "cs", "el", "hu", "sk", "id", "ms", "ar", "bg", "et", "hr", "he", "is", "kk", "lt",
    "lv", "ro", "sl", "th", "tr", "uk", "vi", "ps", "sq", "hy", "bn", "be", "km", "am", "fo", "ka",
    "kl", "sw", "ky", "lb", "mk", "mt", "mn", "ne", "ur", "rw", "wo", "si", "tk",
};
static_assert(kOnlineLanguageCodes.size() == 61);

// Indexed by console country, with 0 where the country has no locale of its own. Country 103
// ("US") gives 36, whose locale code is also "US". The array's size is fixed, so a dropped entry
// would shift those after it and leave a 0 at the end.
inline constexpr std::array<uint8_t, 112> kCountryToLocale{
    0, 43, 0, 0, 40, 2, 1, 0, 3, 0, 0, 0, 0, 4, 0, 0, 5, 0, 33, 6, 7, 8, 0, 9,
    13, 10, 0, 0, 0, 0, 0, 31, 11, 0, 12, 35, 0, 14, 0, 15, 0, 0, 16, 0, 18, 42, 17, 0,
    0, 0, 19, 0, 0, 20, 0, 0, 21, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 22,
    0, 0, 23, 25, 24, 0, 0, 0, 0, 0, 26, 0, 27, 0, 0, 0, 37, 41, 32, 28, 0, 29, 0, 0,
    0, 0, 0, 39, 0, 34, 0, 36, 0, 0, 0, 0, 0, 30, 0, 38,
};
static_assert(kCountryToLocale.size() == 112);

// Online countries 0..110 map as the console countries do; the ones after them have no locale,
// and the last (the unknown online country) has the unknown country's.
constexpr std::array<uint8_t, 237> MakeOnlineCountryToLocale() {
  // The braces zero the whole table, which is what leaves 111..235 without a locale.
  std::array<uint8_t, 237> table{};
  // Stops at 110 because index 111 means different things in the two spaces: copying it would give
  // online country 111 ("AF") the unknown country's locale, 38.
  for (size_t i = 0; i <= 110; ++i) table[i] = kCountryToLocale[i];
  table[236] = kCountryToLocale[111];
  return table;
}
// Built during compilation, so an index outside either array in the function above would stop the
// build.
inline constexpr std::array<uint8_t, 237> kOnlineCountryToLocale = MakeOnlineCountryToLocale();
static_assert(kOnlineCountryToLocale.size() == 237);

// Online countries 0..110 are console countries too, except the two without a code.
constexpr std::array<uint8_t, 237> MakeOnlineCountryToCountry() {
  std::array<uint8_t, 237> table{};
  // Within this range the codes at 17 and 94 are empty, so those two give 0; the others keep their
  // number, as 103 stays 103.
  for (size_t i = 0; i <= 110; ++i) table[i] = kCountryCodes[i].empty() ? 0 : static_cast<uint8_t>(i);
  // The unknown country is last in both spaces but has a different number in each: 236 online, 111
  // on the console.
  table[236] = 111;
  return table;
}
inline constexpr std::array<uint8_t, 237> kOnlineCountryToCountry = MakeOnlineCountryToCountry();
static_assert(kOnlineCountryToCountry.size() == 237);

// The reverse of kOnlineCountryToLocale: each locale's entry leads back to that locale there, as
// 36 gives 103 and 103 gives 36. Change the two directions together.
inline constexpr std::array<uint8_t, 44> kLocaleToOnlineCountry{
    2, 6, 5, 8, 13, 16, 19, 20, 21, 23, 25, 32, 34, 24, 37, 39, 42, 46, 44, 50, 53, 56,
    71, 74, 76, 75, 82, 84, 91, 93, 109, 31, 90, 18, 101, 35, 103, 88, 236, 99, 4, 89, 45, 1,
};
static_assert(kLocaleToOnlineCountry.size() == 44);

// Online languages the console lacks become 1 (English), such as 13 ("da"). The two spaces differ
// in order as well: 17 ("sv") gives 13 and 36 ("tr") gives 14.
inline constexpr std::array<uint8_t, 61> kOnlineLanguageToLanguage{
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 17, 11, 12, 1, 1, 15, 16, 13, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 14, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
};
static_assert(kOnlineLanguageToLanguage.size() == 61);

// The console's game region (every region), which XGetGameRegion reports.
inline constexpr uint32_t kGameRegion = 0xFFFF;

// The locale a region stands for when the country gives none.
constexpr uint8_t RegionDefaultLocale(uint32_t region) {
  // The second byte of the region selects the area. 0x0101 gives 0x14 (20, "JP"), any other 0x01xx
  // gives 0x15 (21, "KR"), 0x02xx gives 35 ("GB"), and the rest give 36 ("US").
  switch ((region >> 8) & 0xFF) {
    case 1: return (region & 0xFFFF) == 0x0101 ? 0x14 : 0x15;
    case 2: return 35;
    default: return 36;
  }
}
// 0xFFFF has 0xFF in its second byte and so takes the default case. A new game region that changes
// this answer fails the build here.
static_assert(RegionDefaultLocale(kGameRegion) == 36);

}  // namespace orb::xam::locale
