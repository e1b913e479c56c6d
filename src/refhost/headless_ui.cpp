/*
 * Stands in for a UI on a host without a window. Calls that need a screen fail with kNotSupported,
 * a file pick completes with no file, and a prompt completes as dismissed. Completions and posted
 * tasks run on the calling thread before the method returns, so a caller must not hold a lock that
 * its callback takes. The state kept is the locale list, filled at construction from the
 * environment or by the host, and GetDisplayLanguage is built from its first entry.
 */
#include "refhost/headless_ui.h"

#include <map>

#include "base/platform/locale_settings.h"

namespace orb::refhost {
namespace {

Error NoScreen(std::string_view what) {
  return Error(ErrorCode::kNotSupported, std::string(what) + " needs a screen; this host has none");
}

// "pt_BR.UTF-8@euro" -> {pt, BR}; nothing for an empty, "C" or "POSIX" name.
std::optional<ui::HostLocale> ParseLocale(std::string_view name) {
  // Cuts at the first '.' or '@', which drops encoding and modifier together: "pt_BR.UTF-8@euro"
  // becomes "pt_BR". With neither present, find_first_of gives npos and substr keeps the whole
  // name.
  name = name.substr(0, name.find_first_of(".@"));
  if (name.empty() || name == "C" || name == "POSIX") return std::nullopt;
  const size_t separator = name.find_first_of("_-");
  ui::HostLocale locale;
  locale.language = std::string(name.substr(0, separator));
  if (separator != std::string_view::npos) locale.region = std::string(name.substr(separator + 1));
  // A name such as "_BR" has a region but no language and counts as no locale.
  if (locale.language.empty()) return std::nullopt;
  return locale;
}

}  // namespace

std::vector<ui::HostLocale> LocalesFromEnvironment(const std::function<const char*(const char*)>& get) {
  std::vector<ui::HostLocale> locales;
  // The order of the list is the order of preference, and elements that name no locale are
  // skipped: "pt_BR:C:en" gives pt-BR, then en. If no element names a locale, the single variables
  // below are tried.
  if (const char* list = get("LANGUAGE"); list != nullptr && *list != '\0') {
    std::string_view rest = list;
    while (!rest.empty()) {
      const size_t colon = rest.find(':');
      if (auto locale = ParseLocale(rest.substr(0, colon))) locales.push_back(*locale);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    if (!locales.empty()) return locales;
  }
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = get(variable);
    if (value == nullptr || *value == '\0') continue;
    if (auto locale = ParseLocale(value)) locales.push_back(*locale);
    break;  // the first one set decides, even when it names no locale
  }
  return locales;
}

ScreenlessUISystem::ScreenlessUISystem() {
  // Owns the strings behind the pointers the callback returns. Map nodes do not move, so a pointer
  // stays valid while further names are read, and each name is read once.
  std::map<std::string, std::optional<std::string>, std::less<>> read;
  locales_ = LocalesFromEnvironment([&read](const char* name) -> const char* {
    auto [it, added] = read.try_emplace(name);
    if (added) it->second = platform::LocaleSetting(name);
    return it->second ? it->second->c_str() : nullptr;
  });
}

ScreenlessUISystem::ScreenlessUISystem(std::vector<ui::HostLocale> locales) : locales_(std::move(locales)) {}

void HeadlessUISystem::ShowPrompt(const ui::PromptRequest&, ui::PromptCallback completion) {
  if (!completion) return;
  ui::PromptAnswer answer;
  answer.dismissed = true;
  completion(answer);
}

void ScreenlessUISystem::PickFile(const ui::FilePickRequest&, ui::FilePickCallback completion) {
  if (completion) completion(std::nullopt);
}

Expected<void> ScreenlessUISystem::OpenExternal(std::string_view) { return std::unexpected(NoScreen("opening a place")); }
Expected<std::string> ScreenlessUISystem::GetClipboardText() { return std::unexpected(NoScreen("the clipboard")); }
Expected<void> ScreenlessUISystem::SetClipboardText(std::string_view) { return std::unexpected(NoScreen("the clipboard")); }
Expected<void> ScreenlessUISystem::SetWindowSize(const ui::WindowSize&) { return std::unexpected(NoScreen("a window")); }
Expected<void> ScreenlessUISystem::SetFullscreen(bool) { return std::unexpected(NoScreen("a window")); }

Expected<void> ScreenlessUISystem::PostTask(std::move_only_function<void()> task) {
  // The task finishes before PostTask returns, so a task that posts another one nests instead of
  // queueing. An empty task is skipped and still counts as success.
  if (task) task();
  return {};
}

std::string ScreenlessUISystem::GetDisplayLanguage() {
  // {pt, BR} gives "pt-BR", a locale without a region gives just "pt", and an empty list gives an
  // empty string.
  if (locales_.empty()) return {};
  return locales_.front().region.empty() ? locales_.front().language
                                         : locales_.front().language + "-" + locales_.front().region;
}

}  // namespace orb::refhost
