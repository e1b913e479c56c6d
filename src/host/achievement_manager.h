#pragma once
// The achievement manager as the host reaches it (IXAMTitleServices::GetAchievementManager):
// the running title's achievement definitions and the player's unlocks with their times.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/scope_guard.h"

namespace orb::xam {

// One achievement. Hosts build these records too: the member order is part of the contract.
struct AchievementDefinition {
  uint32_t id = 0;  // 0 is reserved and never stored
  std::string label;
  std::string description;
  std::string unachieved_description;
  std::string icon_path;  // kept and handed back, never used by the module
  uint32_t image_id = 0;
  uint32_t gamerscore = 0;
  uint32_t flags = 0;  // the platform's achievement flag word, passed through to titles
};

enum class UnlockResult : uint8_t {
  kNewlyUnlocked = 0,
  kAlreadyUnlocked = 1,
  kUnknownAchievement = 2,
};

// Error codes of the definition operations.
inline constexpr uint8_t kAchievementErrorNoEntries = 3;  // "{} has no [[achievements]] entries"
inline constexpr uint8_t kAchievementErrorReservedId = 9;  // "achievement ID 0 is reserved"

// Called on the unlocking thread, outside the manager's locks, after the unlock is saved.
using UnlockListener = std::function<void(const AchievementDefinition&)>;

class IAchievementManager {
 public:
  // slot 0
  virtual ~IAchievementManager() = default;
  // slot 1: replaces the definition with the same id in place, or appends it.
  virtual Expected<void> AddDefinition(AchievementDefinition&& definition) = 0;
  // slot 2: all or nothing: a batch with id 0 adds nothing. Later duplicates win.
  virtual Expected<void> AddDefinitions(std::span<const AchievementDefinition> definitions) = 0;
  // slot 3: the definitions become exactly these (id 0 skipped); unlocks are kept.
  virtual void ReplaceDefinitions(std::vector<AchievementDefinition> definitions) = 0;
  // slot 4: adds the [[achievements]] tables of an achievements.toml file.
  virtual Expected<void> LoadDefinitions(const std::filesystem::path& file) = 0;
  // slot 5: a copy, in insertion order.
  virtual std::vector<AchievementDefinition> GetDefinitions() const = 0;
  // slot 6: unlocks now, saves, and (unless silent) tells the listeners.
  virtual UnlockResult Unlock(uint32_t id, bool silent) = 0;
  // slot 7
  virtual bool IsUnlocked(uint32_t id) const = 0;
  // slot 8: the unlock's FILETIME.
  virtual std::optional<uint64_t> GetUnlockTime(uint32_t id) const = 0;
  // slot 9: the listener stays until the guard runs; an empty callback registers nothing.
  virtual ScopeGuard AddUnlockListener(UnlockListener listener) = 0;
  // slot 10: empty: unlocks are not persisted. Clears the unlocks in memory.
  virtual void SetUnlockSavePath(std::filesystem::path path) = 0;
  // slot 11: reads the unlock save (a missing file leaves the unlocks as they are).
  virtual void LoadUnlocks() = 0;
  // slot 12: dir/achievements/{TITLE:08X}.toml, each component found ignoring case, then loads it.
  virtual void OpenUnlockSave(const std::filesystem::path& dir, uint32_t title_id) = 0;
  // slot 13: rewrites the unlock save with every unlock.
  virtual void SaveUnlocks() = 0;
};

}  // namespace orb::xam
