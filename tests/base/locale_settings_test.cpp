// The host user's locale settings as the platform layer reads them.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/platform/locale_settings.h"

namespace orb::platform {
namespace {

#if defined(_WIN32)
TEST(LocaleSettings, WindowsGivesThePreferredUILanguagesAsTheLanguageList) {
  const auto list = LocaleSetting("LANGUAGE");
  ASSERT_TRUE(list);
  ASSERT_FALSE(list->empty());
  EXPECT_NE(list->front(), ':');
  EXPECT_NE(list->back(), ':');
  EXPECT_EQ(list->find(std::string_view("\0", 1)), std::string::npos);
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) EXPECT_FALSE(LocaleSetting(name)) << name;
}
#else
TEST(LocaleSettings, PosixReadsTheEnvironment) {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG", "ORBXAM_NO_SUCH_SETTING"}) {
    const char* value = std::getenv(name);
    const auto setting = LocaleSetting(name);
    ASSERT_EQ(setting.has_value(), value != nullptr) << name;
    if (setting) EXPECT_EQ(*setting, value) << name;
  }
}
#endif

}  // namespace
}  // namespace orb::platform
