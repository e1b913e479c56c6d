#pragma once
// The running title's achievements: definitions (from achievements.toml or from the host) and
// the player's unlocks with their times, persisted in a small TOML file of the manager's own.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/achievement_manager.h"
#include "module/api.h"

namespace orb::xam {

inline constexpr std::string_view kUnlockSaveHeader = "# Achievement unlock state managed by the OrbWeave runtime\n\n";
inline constexpr std::string_view kUnlockSaveDirectory = "achievements";
// Where an unlock save that could not be read is moved before the next save replaces it
// ("{TITLE}.toml.unreadable", then ".unreadable.1", ...).
inline constexpr std::string_view kUnreadableUnlockSaveSuffix = ".unreadable";

// Lock ranks: the save lock is always taken before the state lock.
inline constexpr uint32_t kAchievementSaveLockRank = 0xF0;
inline constexpr uint32_t kAchievementStateLockRank = 0xF1;

// The text of an unlock save holding these (id, FILETIME) pairs.
std::string SerializeUnlocks(std::span<const std::pair<uint32_t, uint64_t>> unlocks);

class ORBXAM_API AchievementManager final : public IAchievementManager {
 public:
  AchievementManager();
  ~AchievementManager() override;
  AchievementManager(const AchievementManager&) = delete;
  AchievementManager& operator=(const AchievementManager&) = delete;

  Expected<void> AddDefinition(AchievementDefinition&& definition) override;
  Expected<void> AddDefinitions(std::span<const AchievementDefinition> definitions) override;
  void ReplaceDefinitions(std::vector<AchievementDefinition> definitions) override;
  Expected<void> LoadDefinitions(const std::filesystem::path& file) override;
  std::vector<AchievementDefinition> GetDefinitions() const override;
  UnlockResult Unlock(uint32_t id, bool silent) override;
  bool IsUnlocked(uint32_t id) const override;
  std::optional<uint64_t> GetUnlockTime(uint32_t id) const override;
  ScopeGuard AddUnlockListener(UnlockListener listener) override;
  void SetUnlockSavePath(std::filesystem::path path) override;
  void LoadUnlocks() override;
  void OpenUnlockSave(const std::filesystem::path& dir, uint32_t title_id) override;
  void SaveUnlocks() override;

  // The save path now (empty when unlocks are not persisted).
  std::filesystem::path GetUnlockSavePath() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;  // listener guards hold it weakly and may outlive the manager
};

}  // namespace orb::xam
