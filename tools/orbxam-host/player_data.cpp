/*
 * Picks the player data directory by trying the sources in a fixed order and returns the first
 * usable one with the name of its source. The longer overload gets the environment and the local
 * folder as parameters and does the choosing; the shorter one supplies the process's real values.
 */
#include "tools/orbxam-host/player_data.h"

#include "base/platform/program_environment.h"
#include "base/string_util.h"

namespace orbhost {

std::expected<PlayerData, std::string> FindPlayerData(
    const std::optional<std::filesystem::path>& root_option,
    const std::function<std::optional<std::string>(const char*)>& environment,
    const std::optional<std::filesystem::path>& local_app_data) {
  namespace fs = std::filesystem;
  if (root_option) {
    // An empty --root is an error, whereas an empty variable is passed over for the next source.
    if (root_option->empty()) return std::unexpected(std::string("--root names no directory"));
    return PlayerData{*root_option, "--root"};
  }
  auto variable = [&](const char* name) -> std::optional<std::string> {
    std::optional<std::string> value = environment(name);
    if (value && value->empty()) return std::nullopt;
    return value;
  };
  using orb::string::to_path;
  if (auto root = variable("ORBXAM_ROOT")) return PlayerData{to_path(*root), "ORBXAM_ROOT"};
  if (local_app_data) return PlayerData{*local_app_data / "orbxam", "LOCALAPPDATA"};
  // With XDG_DATA_HOME=data and HOME=/home/u the relative path is skipped, which gives
  // /home/u/.local/share/orbxam.
  if (auto data = variable("XDG_DATA_HOME"); data && to_path(*data).is_absolute()) {
    return PlayerData{to_path(*data) / "orbxam", "XDG_DATA_HOME"};
  }
  if (auto home = variable("HOME")) return PlayerData{to_path(*home) / ".local" / "share" / "orbxam", "HOME"};
  return std::unexpected(
      std::string("no place for player data: HOME is not set (name one with --root DIR or ORBXAM_ROOT)"));
}

std::expected<PlayerData, std::string> FindPlayerData(const std::optional<std::filesystem::path>& root_option) {
  return FindPlayerData(
      root_option, [](const char* name) { return orb::platform::EnvironmentText(name); },
      orb::platform::LocalAppDataFolder());
}

}  // namespace orbhost
