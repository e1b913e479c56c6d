/*
 * Keeps achievement definitions and unlock times, and persists the unlocks as TOML. The mutable
 * data sits in one Shared block behind a state lock; file access and listener calls happen with
 * that lock released. Definitions arrive from callers or from a TOML file, and Unlock accepts only
 * ids found among them. A new unlock goes into the map first, then to disk, then to the listeners.
 * OpenUnlockSave picks the save for a title and loads it, which has to precede unlocking because
 * setting the path empties the map.
 */
#include "users/achievement_manager.h"

#include <fmt/format.h>

#include <toml++/toml.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "base/clock.h"
#include "base/host_file.h"
#include "base/lock_rank.h"
#include "base/string_util.h"
#include "module/log_categories.h"
#include "module/toml_values.h"

namespace orb::xam {
namespace fs = std::filesystem;

namespace {

// How many kept copies of unreadable saves may pile up before the last name is reused.
constexpr int kUnreadableCopies = 1000;

using platform::RankedLock;

std::string ReadString(const toml::node* node) {
  if (node == nullptr) return {};
  if (const auto* value = node->as_string()) return value->get();
  return {};
}

AchievementDefinition DefinitionFromTable(const toml::table& table) {
  AchievementDefinition d;
  d.id = static_cast<uint32_t>(ReadTomlInteger64(table.get("id")));
  d.label = ReadString(table.get("label"));
  d.description = ReadString(table.get("description"));
  d.unachieved_description = ReadString(table.get("unachieved_description"));
  d.icon_path = ReadString(table.get("icon_path"));
  d.image_id = static_cast<uint32_t>(ReadTomlInteger64(table.get("image_id")));
  d.gamerscore = static_cast<uint32_t>(ReadTomlInteger64(table.get("gamerscore")));
  d.flags = static_cast<uint32_t>(ReadTomlInteger64(table.get("flags")));
  return d;
}

uint64_t FiletimeNow() { return Clock::QueryHostSystemTime(); }

// An unlock save key as an id: leading blanks and decimal digits; no digits, or a value past
// 32 bits, is an error.
uint32_t ParseUnlockKey(const std::string& key) {
  // Throws invalid_argument without digits and out_of_range on overflow; LoadUnlocks catches both
  // as std::exception.
  const unsigned long value = std::stoul(key);
  // Needed where unsigned long has 64 bits: 4294967296 would otherwise be cut to id 0.
  if (value > std::numeric_limits<uint32_t>::max()) throw std::out_of_range("achievement id out of range");
  return static_cast<uint32_t>(value);
}

}  // namespace

// Held through a shared_ptr so that listener guards can keep a weak reference and do nothing once
// the manager is gone. state_lock guards the fields here other than save_lock; when both locks are
// needed, save_lock is taken first.
struct AchievementManager::Shared {
  mutable std::mutex state_lock;
  std::mutex save_lock;
  std::vector<AchievementDefinition> definitions;
  std::unordered_map<uint32_t, uint64_t> unlocks;
  fs::path save_path;
  // A save that could not be read: it is moved aside before the next save replaces it.
  fs::path unreadable_save;
  std::unordered_map<uint64_t, UnlockListener> listeners;
  uint64_t next_token = 1;

  RankedLock LockState() const { return RankedLock(state_lock, kAchievementStateLockRank); }

  // With the state lock held.
  void ReplaceOrAppend(const AchievementDefinition& d) {
    // A repeated id overwrites in place, so ids stay unique and definitions keep the order in
    // which they were first added.
    for (AchievementDefinition& existing : definitions) {
      if (existing.id == d.id) {
        existing = d;
        return;
      }
    }
    definitions.push_back(d);
  }
  // The pointer leads into the vector and holds only while the caller keeps the state lock.
  const AchievementDefinition* Find(uint32_t id) const {
    for (const AchievementDefinition& d : definitions) {
      if (d.id == id) return &d;
    }
    return nullptr;
  }
};

// Id 7 with time 5 becomes a table [unlocked.7] holding filetime = 5. Ids are written in decimal,
// the form ParseUnlockKey reads back.
std::string SerializeUnlocks(std::span<const std::pair<uint32_t, uint64_t>> unlocks) {
  std::string text(kUnlockSaveHeader);
  for (const auto& [id, filetime] : unlocks) fmt::format_to(std::back_inserter(text), "[unlocked.{}]\nfiletime = {}\n\n", id, filetime);
  return text;
}

AchievementManager::AchievementManager() : shared_(std::make_shared<Shared>()) {}

AchievementManager::~AchievementManager() = default;

Expected<void> AchievementManager::AddDefinition(AchievementDefinition&& definition) {
  if (definition.id == 0) {
    ORB_LOG(SystemLog(), Level::kError, "Achievement manager: refusing achievement with ID 0");
    return MakeError(static_cast<ErrorCode>(kAchievementErrorReservedId), "achievement ID 0 is reserved");
  }
  RankedLock lock = shared_->LockState();
  shared_->ReplaceOrAppend(definition);
  return {};
}

// Checks the whole batch before storing anything: one ID 0 refuses it all and leaves the
// definitions unchanged.
Expected<void> AchievementManager::AddDefinitions(std::span<const AchievementDefinition> definitions) {
  for (const AchievementDefinition& d : definitions) {
    if (d.id == 0) {
      ORB_LOG(SystemLog(), Level::kError, "Achievement manager: refusing a batch with achievement ID 0");
      return MakeError(static_cast<ErrorCode>(kAchievementErrorReservedId), "achievement ID 0 is reserved");
    }
  }
  RankedLock lock = shared_->LockState();
  for (const AchievementDefinition& d : definitions) shared_->ReplaceOrAppend(d);
  return {};
}

// Unlike in AddDefinitions, an entry with ID 0 is skipped and the others are kept. Unlocks are not
// touched.
void AchievementManager::ReplaceDefinitions(std::vector<AchievementDefinition> definitions) {
  RankedLock lock = shared_->LockState();
  shared_->definitions.clear();
  for (const AchievementDefinition& d : definitions) {
    if (d.id == 0) {
      ORB_LOG(SystemLog(), Level::kError, "Achievement manager: refusing achievement with ID 0");
      continue;
    }
    shared_->ReplaceOrAppend(d);
  }
  ORB_LOG(SystemLog(), Level::kInfo, "Achievement manager: loaded {} entries", shared_->definitions.size());
}

Expected<void> AchievementManager::LoadDefinitions(const fs::path& file) {
  const std::string path_text = string::PathToUTF8(file);
  auto bytes = platform::ReadHostFile(file);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto parsed = ParseTomlText(text, path_text);
  if (!parsed) return MakeError(ErrorCode::kCorrupt, fmt::format("{}: {}", path_text, parsed.error().message));
  const toml::table& root = *parsed;
  const toml::array* entries = root["achievements"].as_array();
  if (entries == nullptr) {
    return MakeError(static_cast<ErrorCode>(kAchievementErrorNoEntries),
                     fmt::format("{} has no [[achievements]] entries", path_text));
  }
  size_t loaded = 0;
  // Entries that are not tables, and those AddDefinition refuses, are passed over and loading
  // still succeeds. Definitions already present stay, replaced only where an id matches.
  for (const toml::node& element : *entries) {
    const toml::table* table = element.as_table();
    if (table == nullptr) continue;
    if (AddDefinition(DefinitionFromTable(*table))) ++loaded;
  }
  ORB_LOG(SystemLog(), Level::kInfo, "Loaded achievements.toml: {} entries from {}", loaded, path_text);
  return {};
}

std::vector<AchievementDefinition> AchievementManager::GetDefinitions() const {
  RankedLock lock = shared_->LockState();
  return shared_->definitions;
}

// The silent flag suppresses the listeners, not the save.
UnlockResult AchievementManager::Unlock(uint32_t id, bool silent) {
  RankedLock lock = shared_->LockState();
  const AchievementDefinition* found = shared_->Find(id);
  if (found == nullptr) {
    lock.unlock();
    ORB_LOG(SystemLog(), Level::kError, "Achievement manager: ignoring unknown achievement {:08X}", id);
    return UnlockResult::kUnknownAchievement;
  }
  // emplace leaves an existing entry alone, so a repeated unlock keeps its first time and returns
  // without a save or a notification.
  if (!shared_->unlocks.emplace(id, FiletimeNow()).second) return UnlockResult::kAlreadyUnlocked;
  // Copied while the lock is held, since found may dangle once another thread changes the
  // definitions.
  AchievementDefinition unlocked = *found;
  // Must be released before SaveUnlocks, which takes save_lock and then this same non-recursive
  // mutex; holding it would deadlock.
  lock.unlock();
  ORB_LOG(SystemLog(), Level::kWarning, "Achievement unlocked: {:08X}", id);
  SaveUnlocks();
  if (!silent) {
    std::vector<UnlockListener> listeners;
    {
      // The list is copied and the listeners run with no lock held, so they may call back into the
      // manager. One removed after this copy can still receive this unlock.
      RankedLock again = shared_->LockState();
      listeners.reserve(shared_->listeners.size());
      for (const auto& [token, listener] : shared_->listeners) listeners.push_back(listener);
    }
    for (const UnlockListener& listener : listeners) listener(unlocked);
  }
  return UnlockResult::kNewlyUnlocked;
}

bool AchievementManager::IsUnlocked(uint32_t id) const {
  RankedLock lock = shared_->LockState();
  return shared_->unlocks.contains(id);
}

std::optional<uint64_t> AchievementManager::GetUnlockTime(uint32_t id) const {
  RankedLock lock = shared_->LockState();
  auto it = shared_->unlocks.find(id);
  if (it == shared_->unlocks.end()) return std::nullopt;
  return it->second;
}

// The caller has to keep the returned guard: when it runs, the listener is erased by its token. An
// empty listener is not registered and gets an empty guard.
ScopeGuard AchievementManager::AddUnlockListener(UnlockListener listener) {
  if (!listener) return ScopeGuard();
  RankedLock lock = shared_->LockState();
  const uint64_t token = shared_->next_token++;
  shared_->listeners.emplace(token, std::move(listener));
  return ScopeGuard([weak = std::weak_ptr<Shared>(shared_), token] {
    if (std::shared_ptr<Shared> shared = weak.lock()) {
      RankedLock guard = shared->LockState();
      shared->listeners.erase(token);
    }
  });
}

void AchievementManager::SetUnlockSavePath(fs::path path) {
  RankedLock lock = shared_->LockState();
  shared_->save_path = std::move(path);
  // Unlocks belong to the save they came from; without this, the next save would write the
  // previous title's unlocks into the new file.
  shared_->unlocks.clear();
}

fs::path AchievementManager::GetUnlockSavePath() const {
  RankedLock lock = shared_->LockState();
  return shared_->save_path;
}

// The file name is the title id as eight hex digits: 0x1A2B gives 00001A2B.toml. The path must be
// set before loading, because LoadUnlocks reads it from the shared state.
void AchievementManager::OpenUnlockSave(const fs::path& dir, uint32_t title_id) {
  const fs::path directory = platform::ResolveEntryCase(dir, kUnlockSaveDirectory);
  SetUnlockSavePath(platform::ResolveEntryCase(directory, fmt::format("{:08X}.toml", title_id)));
  LoadUnlocks();
}

// Adds the file's unlocks to those in memory, where an id already present keeps its time. An empty
// path or a missing file leaves the map as it is.
void AchievementManager::LoadUnlocks() {
  fs::path path;
  {
    RankedLock lock = shared_->LockState();
    path = shared_->save_path;
  }
  if (path.empty()) return;
  if (!fs::exists(path)) return;  // a checking failure raises the filesystem error
  const std::string path_text = string::PathToUTF8(path);
  // Takes the state lock itself, so it must be called without it. In the catch block below,
  // unwinding has already released the lock taken in the try block.
  auto unreadable = [&](std::string_view what) {
    ORB_LOG(SystemLog(), Level::kError, "Failed to parse unlock save {}: {}", path_text, what);
    RankedLock lock = shared_->LockState();
    // The lock was not held while reading, so the path may have changed; only the current save is
    // marked for SaveUnlocks to move aside.
    if (shared_->save_path == path) shared_->unreadable_save = path;
  };
  auto bytes = platform::ReadHostFile(path);
  if (!bytes) {
    unreadable(bytes.error().message);
    return;
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  bool legacy = false;
  auto parsed = ParseTomlText(text, path_text);
  if (!parsed) {
    unreadable(parsed.error().message);
    return;
  }
  try {
    const toml::table& root = *parsed;
    RankedLock lock = shared_->LockState();
    if (const toml::table* unlocked = root["unlocked"].as_table()) {
      for (const auto& [key, value] : *unlocked) {
        // A bad key ends the load by exception. Entries inserted before it stay in memory, and the
        // file is marked unreadable.
        const uint32_t id = ParseUnlockKey(std::string(key.str()));
        uint64_t time = 0;
        if (const toml::table* entry = value.as_table()) time = ReadTomlInteger64(entry->get("filetime"));
        // A stored 0 would show as locked in the achievement enumerator, so the load time stands
        // in.
        if (time == 0) time = FiletimeNow();
        shared_->unlocks.emplace(id, time);
      }
    } else if (const toml::array* ids = root["unlocked"].as_array()) {
      // This form is a plain list of ids without times, so they share the load time. SaveUnlocks
      // rewrites it as tables once the state lock is released.
      legacy = true;
      const uint64_t now = FiletimeNow();
      for (const toml::node& element : *ids) {
        if (!element.is_integer() && !element.is_boolean() && !element.is_floating_point()) continue;
        const uint32_t id = static_cast<uint32_t>(ReadTomlInteger64(&element));
        if (id != 0) shared_->unlocks.emplace(id, now);
      }
    }
    if (shared_->unreadable_save == path) shared_->unreadable_save.clear();  // readable again
    if (!shared_->unlocks.empty()) {
      ORB_LOG(SystemLog(), Level::kInfo, "Loaded {} persisted unlocks from {}", shared_->unlocks.size(), path_text);
    }
  } catch (const std::exception& e) {
    unreadable(e.what());
    return;
  }
  if (legacy) {
    ORB_LOG(SystemLog(), Level::kInfo, "Migrating legacy achievement save format: {}", path_text);
    SaveUnlocks();
  }
}

void AchievementManager::SaveUnlocks() {
  // Held until the file is written, so concurrent saves run one after another and the last write
  // carries the latest snapshot.
  RankedLock save = RankedLock(shared_->save_lock, kAchievementSaveLockRank);
  fs::path path;
  fs::path unreadable;
  std::vector<std::pair<uint32_t, uint64_t>> unlocks;
  {
    RankedLock lock = shared_->LockState();
    path = shared_->save_path;
    unreadable = shared_->unreadable_save;
    unlocks.assign(shared_->unlocks.begin(), shared_->unlocks.end());
  }
  if (path.empty()) return;
  if (!unreadable.empty() && unreadable == path) {
    // The save on disk could not be read: it may hold unlocks this run never saw. It is moved
    // aside, never overwritten.
    const fs::path kept = platform::KeptCopyPath(path, kUnreadableUnlockSaveSuffix, kUnreadableCopies);
    std::error_code ec;
    fs::rename(path, kept, ec);
    // A failed rename matters only while the old file still exists. Then nothing is written and
    // the mark stays, so the next save tries again; the unlocks remain in memory.
    if (ec && fs::exists(path)) {
      ORB_LOG(SystemLog(), Level::kError, "Achievement save: '{}' could not be read and could not be kept as '{}': {}",
              string::PathToUTF8(path), string::PathToUTF8(kept), ec.message());
      return;
    }
    if (!ec) {
      ORB_LOG(SystemLog(), Level::kWarning, "Achievement save: '{}' could not be read, it is kept as '{}'",
              string::PathToUTF8(path), string::PathToUTF8(kept));
    }
    RankedLock lock = shared_->LockState();
    // With the old file out of the way, later saves may overwrite what this one writes.
    if (shared_->unreadable_save == path) shared_->unreadable_save.clear();
  }
  auto written = platform::WriteHostFile(path, SerializeUnlocks(unlocks));
  if (!written) ORB_LOG(SystemLog(), Level::kError, "Achievement save: {}", written.error().message);
}

}  // namespace orb::xam
