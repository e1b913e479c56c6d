#pragma once
// Where the command-line host keeps a player's data: the content root with every user's saved
// games and the installed downloadable content.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace orbhost {

struct PlayerData {
  std::filesystem::path root;
  std::string from;  // what named it: "--root", "ORBXAM_ROOT", "LOCALAPPDATA", "XDG_DATA_HOME" or "HOME"
};

// --root DIR when given, else $ORBXAM_ROOT, else `local_app_data`/orbxam where the host has
// such a folder (Windows), else $XDG_DATA_HOME/orbxam (an absolute XDG_DATA_HOME only, as the
// base-directory convention says), else $HOME/.local/share/orbxam. Empty variables count as
// unset. The reason when none of them names a place.
std::expected<PlayerData, std::string> FindPlayerData(
    const std::optional<std::filesystem::path>& root_option,
    const std::function<std::optional<std::string>(const char*)>& environment,
    const std::optional<std::filesystem::path>& local_app_data);

// The same with the process's own environment and the host's folder for local program data.
std::expected<PlayerData, std::string> FindPlayerData(const std::optional<std::filesystem::path>& root_option);

}  // namespace orbhost
