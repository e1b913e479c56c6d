// Host language detection and the exported language helpers, as other runtime modules call them.
#include <gtest/gtest.h>

#include "refhost/headless_ui.h"
#include "services/language.h"
#include "testkit/title_fixture.h"

namespace orb::testkit {
namespace {

// Covers the mapping from language tags and host locales to language numbers, first on the helpers
// directly and then through the module's exported interface with a headless UI supplying the
// locales. An unknown tag parses to 0, while detection over a list falls back to 1.
TEST(Language, ParseLanguageCode) {
  // Case and the separator do not matter. Plain Chinese gives 17, but the HK region outweighs the
  // Hans script, so zh-Hans-HK gives 8.
  const std::pair<const char*, uint8_t> cases[] = {
      {"zh-Hant", 8}, {"zh_CN", 17}, {"ZH", 17}, {"zh-Hans-HK", 8}, {"pt-BR", 9},
      {"no", 15},     {"nb_NO", 15}, {"", 0},    {"xx", 0},         {"EN-us", 1},
  };
  for (const auto& [tag, language] : cases) EXPECT_EQ(xam::ParseLanguageCode(tag), language) << tag;
}

TEST(Language, LocalesPickTheFirstRecognisedLanguage) {
  EXPECT_EQ(xam::GetLanguageForLocales({}), 1);
  // The unknown xx is skipped and de decides, whatever its region.
  const ui::HostLocale list[] = {{"xx", "YY"}, {"de", "AT"}};
  EXPECT_EQ(xam::GetLanguageForLocales(list), 3);
  EXPECT_EQ(xam::GetLanguageForLocale({"zh", "MO"}), 8);
  EXPECT_EQ(xam::GetLanguageForLocale({"zh", "SG"}), 17);
  EXPECT_EQ(xam::GetLanguageName(10), "Placeholder for deprecated constant for Simplified Chinese");
  EXPECT_EQ(xam::GetLanguageName(0), "Unknown");
  // 18 has no name and gets the same answer as 0.
  EXPECT_EQ(xam::GetLanguageName(18), "Unknown");
  EXPECT_EQ(xam::GetLanguageName(13), "Swedish");
}

TEST(Language, TheModuleDetectsTheHostLanguageThroughItsInterface) {
  auto* language = static_cast<xam::IXAMLanguage*>(SharedModule().CreateInterface("orb::xam::IXAMLanguage", 2));
  ASSERT_NE(language, nullptr);
  // The C locale names no language, so detection moves on to ja.
  refhost::HeadlessUISystem japanese(std::vector<ui::HostLocale>{{"C", ""}, {"ja", "JP"}});
  EXPECT_EQ(language->DetectHostLanguage(japanese), 2);
  refhost::HeadlessUISystem none(std::vector<ui::HostLocale>{});
  EXPECT_EQ(language->DetectHostLanguage(none), 1);
}

}  // namespace
}  // namespace orb::testkit
