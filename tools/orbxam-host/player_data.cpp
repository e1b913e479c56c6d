#include "tools/orbxam-host/player_data.h"

#include <cstdlib>

namespace orbhost {

std::expected<PlayerData, std::string> FindPlayerData(
    const std::optional<std::filesystem::path>& root_option,
    const std::function<const char*(const char*)>& environment) {
  namespace fs = std::filesystem;
  if (root_option) {
    if (root_option->empty()) return std::unexpected(std::string("--root names no directory"));
    return PlayerData{*root_option, "--root"};
  }
  auto variable = [&](const char* name) -> std::optional<std::string> {
    const char* value = environment(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
  };
  if (auto root = variable("ORBXAM_ROOT")) return PlayerData{fs::path(*root), "ORBXAM_ROOT"};
  if (auto data = variable("XDG_DATA_HOME"); data && fs::path(*data).is_absolute()) {
    return PlayerData{fs::path(*data) / "orbxam", "XDG_DATA_HOME"};
  }
  if (auto home = variable("HOME")) return PlayerData{fs::path(*home) / ".local" / "share" / "orbxam", "HOME"};
  return std::unexpected(
      std::string("no place for player data: HOME is not set (name one with --root DIR or ORBXAM_ROOT)"));
}

std::expected<PlayerData, std::string> FindPlayerData(const std::optional<std::filesystem::path>& root_option) {
  return FindPlayerData(root_option, [](const char* name) { return std::getenv(name); });
}

}  // namespace orbhost
