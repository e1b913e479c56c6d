#include "base/platform/locale_settings.h"

#include <windows.h>

#include <vector>

#include "base/platform/program_environment.h"
#include "base/platform/win_text.h"

namespace orb::platform {
namespace {

constexpr std::string_view kVariables[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};

}  // namespace

std::optional<std::string> LocaleSetting(std::string_view name) {
  // Locale variables set in the environment (a POSIX-like shell, a launcher, a test) are taken
  // as they are, the same as on POSIX hosts; only without any of them do the user's Windows UI
  // languages speak.
  bool any_set = false;
  for (std::string_view variable : kVariables) {
    if (auto value = EnvironmentText(variable); value && !value->empty()) any_set = true;
  }
  if (any_set) {
    auto value = EnvironmentText(name);
    if (value && value->empty()) return std::nullopt;
    return value;
  }
  if (name != "LANGUAGE") return std::nullopt;
  ULONG count = 0;
  ULONG length = 0;
  if (!::GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &length) || length == 0) {
    return std::nullopt;
  }
  std::vector<wchar_t> names(length);
  if (!::GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, names.data(), &length)) return std::nullopt;
  // A list of NUL-ended names, ended by an empty one.
  std::string list;
  for (const wchar_t* at = names.data(); at < names.data() + names.size() && *at != L'\0';) {
    const std::wstring_view one(at);
    if (!list.empty()) list += ':';
    list += win::Utf8(one);
    at += one.size() + 1;
  }
  if (list.empty()) return std::nullopt;
  return list;
}

}  // namespace orb::platform
