// The host user's locale settings as the platform layer reads them.
#include <gtest/gtest.h>

#include <cstdlib>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/platform/locale_settings.h"
#include "base/platform/program_environment.h"

namespace orb::platform {
namespace {

#if defined(_WIN32)
// The four variables as they were, put back at the end of a test.
class LocaleVariables {
 public:
  LocaleVariables() {
    for (const char* name : kNames) saved_.emplace_back(name, EnvironmentText(name));
  }
  ~LocaleVariables() {
    for (const auto& [name, value] : saved_) SetEnvironmentText(name, value);
  }
  static void ClearAll() {
    for (const char* name : kNames) SetEnvironmentText(name, std::nullopt);
  }
  static constexpr const char* kNames[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(LocaleSettings, WindowsGivesThePreferredUILanguagesAsTheLanguageList) {
  LocaleVariables keep;
  LocaleVariables::ClearAll();
  const auto list = LocaleSetting("LANGUAGE");
  ASSERT_TRUE(list);
  ASSERT_FALSE(list->empty());
  EXPECT_NE(list->front(), ':');
  EXPECT_NE(list->back(), ':');
  EXPECT_EQ(list->find(std::string_view("\0", 1)), std::string::npos);
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) EXPECT_FALSE(LocaleSetting(name)) << name;
}

TEST(LocaleSettings, WindowsTakesLocaleVariablesSetInTheEnvironment) {
  LocaleVariables keep;
  LocaleVariables::ClearAll();
  ASSERT_TRUE(SetEnvironmentText("LC_ALL", "de_AT.UTF-8"));
  EXPECT_EQ(LocaleSetting("LC_ALL"), "de_AT.UTF-8");
  // The UI languages would come first: with a variable set, they stay out.
  EXPECT_FALSE(LocaleSetting("LANGUAGE"));
  EXPECT_FALSE(LocaleSetting("LANG"));
}
#else
TEST(LocaleSettings, PosixReadsTheEnvironment) {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG", "ORBXAM_NO_SUCH_SETTING"}) {
    const char* value = std::getenv(name);
    const auto setting = LocaleSetting(name);
    ASSERT_EQ(setting.has_value(), value != nullptr) << name;
    if (setting) {
      EXPECT_EQ(*setting, value) << name;
    }
  }
}
#endif

}  // namespace
}  // namespace orb::platform
