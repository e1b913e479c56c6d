// Locale exports, called as a title calls them. The tables are checked through the exports by
// how they relate (a country's locale has the country's code, locales and online countries
// map back and forth, ...), not by restating them.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <tuple>

#include "services/language.h"
#include "testkit/console_codes.h"
#include "testkit/title_fixture.h"

namespace orb::testkit {
namespace {

constexpr uint32_t kTooSmall = 0x8007007A;

class LocaleTest : public TitleFixture {
 protected:
  void SetUp() override {
    TitleFixture::SetUp();
    buffer_ = Alloc(64);
  }

  // The text a one-index string export writes, or none when it refuses.
  std::optional<std::string> Code(const char* name, uint32_t index) {
    std::memset(Host(buffer_), 0xAA, 64);
    if (Call(name, index, 32, buffer_) != 0) return std::nullopt;
    return Narrow(ReadWString(buffer_));
  }
  std::optional<std::string> Pair(const char* name, uint32_t first, uint32_t second) {
    if (Call(name, first, second, 32, buffer_) != 0) return std::nullopt;
    return Narrow(ReadWString(buffer_));
  }
  static std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }
  // How many indices from 0 a string export answers before the first that is out of range,
  // skipping the ones without a code.
  uint32_t RangeOf(const char* name) {
    uint32_t last = 0;
    for (uint32_t i = 0; i < 256; ++i) {
      if (Code(name, i)) last = i + 1;
    }
    return last;
  }
  std::vector<uint32_t> WithoutCode(const char* name, uint32_t count) {
    std::vector<uint32_t> missing;
    for (uint32_t i = 0; i < count; ++i) {
      if (!Code(name, i)) missing.push_back(i);
    }
    return missing;
  }

  uint32_t buffer_ = 0;
};

TEST_F(LocaleTest, TableSizesAndEntriesWithoutCodes) {
  EXPECT_EQ(RangeOf("__imp__XamGetOnlineCountryString"), 237u);
  EXPECT_EQ(RangeOf("__imp__XamGetCountryString"), 112u);
  EXPECT_EQ(RangeOf("__imp__XamGetLocaleString"), 44u);
  EXPECT_EQ(RangeOf("__imp__XamGetLanguageString"), 18u);
  EXPECT_EQ(RangeOf("__imp__XamGetOnlineLanguageString"), 61u);
  EXPECT_EQ(WithoutCode("__imp__XamGetOnlineCountryString", 237),
            (std::vector<uint32_t>{17, 94, 112, 116, 145, 160, 195, 231}));
  EXPECT_EQ(WithoutCode("__imp__XamGetCountryString", 112), (std::vector<uint32_t>{17, 94}));
  EXPECT_EQ(WithoutCode("__imp__XamGetLanguageString", 18), (std::vector<uint32_t>{10}));
  EXPECT_TRUE(WithoutCode("__imp__XamGetLocaleString", 44).empty());
  EXPECT_TRUE(WithoutCode("__imp__XamGetOnlineLanguageString", 61).empty());
  // A few landmarks of each code space.
  const std::tuple<const char*, uint32_t, const char*> landmarks[] = {
      {"__imp__XamGetOnlineCountryString", 103, "US"}, {"__imp__XamGetOnlineCountryString", 111, "AF"},
      {"__imp__XamGetOnlineCountryString", 235, "ZM"}, {"__imp__XamGetOnlineCountryString", 236, "ZZ"},
      {"__imp__XamGetCountryString", 111, "ZZ"},       {"__imp__XamGetLocaleString", 43, "AE"},
      {"__imp__XamGetLanguageString", 15, "nb"},       {"__imp__XamGetOnlineLanguageString", 13, "da"},
      {"__imp__XamGetOnlineLanguageString", 60, "tk"},
  };
  for (const auto& [name, index, code] : landmarks) EXPECT_EQ(Code(name, index), code) << name << " " << index;
  // Past the ends the mappings answer 0.
  EXPECT_EQ(Call("__imp__XamGetOnlineCountryFromLocale", 44), 0u);
  EXPECT_EQ(Call("__imp__XamGetLocaleFromOnlineCountry", 237), 0u);
  EXPECT_EQ(Call("__imp__XamGetCountryFromOnlineCountry", 237), 0u);
  EXPECT_EQ(Call("__imp__XamGetLanguageFromOnlineLanguage", 61), 0u);
}

TEST_F(LocaleTest, CountriesAreOnlineCountriesWithTheirLocales) {
  for (uint32_t country = 0; country < 112; ++country) {
    const uint32_t online = country < 111 ? country : 236;
    const std::optional<std::string> code = Code("__imp__XamGetCountryString", country);
    // Console countries share the online countries' codes; 111 is the last online country.
    EXPECT_EQ(code, Code("__imp__XamGetOnlineCountryString", online)) << country;
    EXPECT_EQ(Call("__imp__XamGetCountryFromOnlineCountry", online), code ? country : 0u) << country;
    // A country's locale is the locale of the same code (or 0, which has none of its own).
    SetSetting("kernel.user_country", static_cast<int32_t>(country));
    const uint32_t locale = static_cast<uint32_t>(Call("__imp__XamGetLocaleEx", 0xFF, 0xFF));
    EXPECT_EQ(Call("__imp__XamGetLocaleFromOnlineCountry", online), locale) << country;
    if (locale != 0) {
      EXPECT_EQ(Code("__imp__XamGetLocaleString", locale), code) << country;
    }
    if (country < 0x70) {
      EXPECT_EQ(Call("__imp__XamGetLocale"), locale) << country;
    }
  }
  // The online countries after the console ones have no locale and no console country.
  for (uint32_t online = 111; online < 236; ++online) {
    EXPECT_EQ(Call("__imp__XamGetLocaleFromOnlineCountry", online), 0u) << online;
    EXPECT_EQ(Call("__imp__XamGetCountryFromOnlineCountry", online), 0u) << online;
  }
}

TEST_F(LocaleTest, LocalesAndOnlineCountriesMapBothWays) {
  uint32_t with_country = 0;
  for (uint32_t locale = 0; locale < 44; ++locale) {
    const uint32_t online = static_cast<uint32_t>(Call("__imp__XamGetOnlineCountryFromLocale", locale));
    ASSERT_LT(online, 237u) << locale;
    if (locale == 0) {
      // The unknown locale names a country that has no locale of its own.
      EXPECT_EQ(Call("__imp__XamGetLocaleFromOnlineCountry", online), 0u);
      continue;
    }
    EXPECT_EQ(Call("__imp__XamGetLocaleFromOnlineCountry", online), locale) << locale;
    EXPECT_EQ(Code("__imp__XamGetOnlineCountryString", online), Code("__imp__XamGetLocaleString", locale)) << locale;
    ++with_country;
  }
  EXPECT_EQ(with_country, 43u);
}

TEST_F(LocaleTest, OnlineLanguagesMapToTheLanguageOfTheirCode) {
  for (uint32_t online = 0; online < 61; ++online) {
    const std::optional<std::string> code = Code("__imp__XamGetOnlineLanguageString", online);
    ASSERT_TRUE(code) << online;
    const uint32_t language = static_cast<uint32_t>(Call("__imp__XamGetLanguageFromOnlineLanguage", online));
    if (*code == "zh") {
      // Online language 8 is the traditional script, 10 the simplified one.
      EXPECT_EQ(language, online == 8 ? 8u : 17u);
    } else if (*code == "zz") {
      EXPECT_EQ(language, 0u);
    } else if (xam::ParseLanguageCode(*code) != 0) {
      EXPECT_EQ(language, xam::ParseLanguageCode(*code)) << *code;
      EXPECT_EQ(Code("__imp__XamGetLanguageString", language), code) << *code;
    } else {
      EXPECT_EQ(language, 1u) << *code << ": languages the console lacks are English";
    }
  }
}

TEST_F(LocaleTest, UserLocaleFromTheCountrySetting) {
  const std::pair<int32_t, uint32_t> cases[] = {{103, 36}, {0x80, 36}, {24, 13}, {0x6F, 38}, {17, 0}};
  for (const auto& [country, locale] : cases) {
    SetSetting("kernel.user_country", country);
    EXPECT_EQ(Call("__imp__XamGetLocale"), locale) << country;
  }
  struct Ex {
    int32_t country;
    uint32_t highest_country, highest_locale, locale;
  };
  const Ex ex[] = {
      {103, 20, 50, 36},    // the title knows fewer countries: the region default
      {24, 111, 12, 36},    // nor does it know locale 13
      {24, 111, 13, 13},    //
      {0x80, 0xFF, 0xFF, 0},  // no such country
      {0x80, 0x7F, 0xFF, 36},
  };
  for (const Ex& c : ex) {
    SetSetting("kernel.user_country", c.country);
    EXPECT_EQ(Call("__imp__XamGetLocaleEx", c.highest_country, c.highest_locale), c.locale)
        << c.country << " " << c.highest_country << " " << c.highest_locale;
  }
}

TEST_F(LocaleTest, StringSizes) {
  std::memset(Host(buffer_), 0xAA, 64);
  EXPECT_EQ(Call("__imp__XamGetLanguageLocaleString", 1, 36, 6, buffer_), 0u);
  EXPECT_EQ(ReadWString(buffer_), u"en-US");
  EXPECT_EQ(Read16(buffer_ + 10), 0u);
  EXPECT_EQ(Host(buffer_)[12], 0xAA) << "6 units written, no more";
  std::memset(Host(buffer_), 0xAA, 64);
  EXPECT_EQ(Call("__imp__XamGetLanguageLocaleString", 1, 36, 5, buffer_), kTooSmall);
  EXPECT_EQ(Host(buffer_)[0], 0xAA);
  EXPECT_EQ(Call("__imp__XamGetLanguageLocaleString", 1, 36, -1, buffer_), kInvalidArg);
  EXPECT_EQ(Call("__imp__XamGetLanguageLocaleString", 10, 36, 6, buffer_), kNotFound);
  EXPECT_EQ(Call("__imp__XamGetLanguageLocaleString", 1, 44, 6, buffer_), kNotFound);
  EXPECT_EQ(Pair("__imp__XamGetOnlineLanguageAndCountryString", 3, 5), "de-AT");
  EXPECT_EQ(Call("__imp__XamGetOnlineLanguageAndCountryString", 3, 17, 32, buffer_), kNotFound);
  EXPECT_EQ(Call("__imp__XamGetOnlineLanguageAndCountryString", 61, 5, 32, buffer_), kNotFound);

  EXPECT_EQ(Call("__imp__XamGetLanguageString", 10, 32, buffer_), kNotFound);
  EXPECT_EQ(Call("__imp__XamGetCountryString", 94, 32, buffer_), kNotFound);
  EXPECT_EQ(Code("__imp__XamGetOnlineLanguageString", 10), "zh");
  EXPECT_EQ(Call("__imp__XamGetLocaleString", 36, 3, buffer_), 0u);
  EXPECT_EQ(Call("__imp__XamGetLocaleString", 36, 2, buffer_), kTooSmall);
  // A negative size is refused before the index is looked at.
  EXPECT_EQ(Call("__imp__XamGetLocaleString", 200, 0x80000000u, buffer_), kInvalidArg);
  // Byte arguments: only the low 8 bits of the register count.
  EXPECT_EQ(Call("__imp__XamGetLocaleString", 0x100 + 36, 3, buffer_), 0u);
  EXPECT_EQ(ReadWString(buffer_), u"US");
}

TEST_F(LocaleTest, StringBuffersThatCannotBeWrittenAreRefused) {
  EXPECT_EQ(Call("__imp__XamGetLocaleString", 36, 3, 0), kInvalidArg);
  EXPECT_EQ(Call("__imp__XamGetLanguageLocaleString", 1, 36, 6, 0xFFFFFFFCu), kInvalidArg);
}

}  // namespace
}  // namespace orb::testkit
