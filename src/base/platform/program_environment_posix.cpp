/*
 * Passes the words of argv and the C library's environment through as they are, and reports no
 * local data folder.
 */
#include "base/platform/program_environment.h"

#include <cstdlib>

namespace orb::platform {

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  std::vector<std::string> words;
  words.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) words.emplace_back(argv[i]);
  return words;
}

std::optional<std::string> EnvironmentText(std::string_view name) {
  // The view may lack a closing NUL, so it is copied first.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool SetEnvironmentText(std::string_view name, std::optional<std::string_view> value) {
  const std::string key(name);
  if (!value) return ::unsetenv(key.c_str()) == 0;
  // The 1 replaces an existing value; an empty value stays set.
  return ::setenv(key.c_str(), std::string(*value).c_str(), 1) == 0;
}

std::optional<std::filesystem::path> LocalAppDataFolder() { return std::nullopt; }

}  // namespace orb::platform
