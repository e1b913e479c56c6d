// The headless UI system: never available, prompts closed at once, locales from the environment.
#include <gtest/gtest.h>

#include <map>

#include "refhost/headless_ui.h"

namespace orb::refhost {
namespace {

// Checks how host locales are derived from environment variables, and that the headless UI closes
// a prompt as dismissed without showing it. The locale function takes a lookup callback, so the
// cases supply their own variables and the process environment stays out of it; the UI object is
// handed its locales directly.
TEST(HeadlessUI, LocalesComeFromTheLocaleEnvironment) {
  struct Case {
    std::map<std::string, std::string> environment;
    std::vector<std::pair<std::string, std::string>> locales;
  };
  // Encoding and modifier are cut off, so "de_AT.UTF-8@euro" would name de and AT. A LANGUAGE of
  // just "C" falls through to LANG, while LC_ALL set to "C.UTF-8" ends the search with no locale.
  const Case cases[] = {
      {{{"LANG", "pt_BR.UTF-8"}}, {{"pt", "BR"}}},
      {{{"LANG", "de_AT.UTF-8@euro"}, {"LC_ALL", "fr_FR"}}, {{"fr", "FR"}}},  // LC_ALL wins over LANG
      {{{"LANGUAGE", "zh_TW:en_US:C"}, {"LANG", "ja_JP"}}, {{"zh", "TW"}, {"en", "US"}}},
      {{{"LANGUAGE", "C"}, {"LANG", "nl_NL"}}, {{"nl", "NL"}}},  // a LANGUAGE naming nothing
      {{{"LC_ALL", "C.UTF-8"}, {"LANG", "nl_NL"}}, {}},         // the first one set decides
      {{{"LANG", "sv"}}, {{"sv", ""}}},
      {{{"LANGUAGE", "pt-BR:en-US"}}, {{"pt", "BR"}, {"en", "US"}}},  // Windows's preferred UI languages
      {{}, {}},
  };
  for (const Case& c : cases) {
    const auto locales = LocalesFromEnvironment([&](const char* name) -> const char* {
      auto it = c.environment.find(name);
      return it == c.environment.end() ? nullptr : it->second.c_str();
    });
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& l : locales) seen.emplace_back(l.language, l.region);
    EXPECT_EQ(seen, c.locales);
  }
}

TEST(HeadlessUI, NothingIsShownAndPromptsCloseDismissed) {
  HeadlessUISystem ui(std::vector<ui::HostLocale>{{"en", "GB"}});
  EXPECT_FALSE(ui.IsAvailable());
  EXPECT_EQ(ui.GetCapabilities(), 0u);
  int closed = 0;
  ui::PromptRequest request;
  request.buttons = {"OK"};
  ui.ShowPrompt(request, [&](const ui::PromptAnswer& answer) {
    EXPECT_TRUE(answer.dismissed);
    ++closed;
  });
  // Checked right after ShowPrompt, so the callback must have run exactly once before that call
  // returned.
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(ui.GetOpenPromptCount(), 0u);
  EXPECT_FALSE(ui.GetClipboardText());
  EXPECT_EQ(ui.GetDisplayLanguage(), "en-GB");
}

}  // namespace
}  // namespace orb::refhost
