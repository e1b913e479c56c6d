// The content state file: reading and writing content_state.toml, and the manager's use of it.
#include "content/content_state.h"

#include <charconv>
#include <cmath>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "base/host_file.h"
#include "base/string_util.h"
#include "content/content_data.h"
#include "content/content_manager.h"
#include "module/toml_values.h"
#include "module/log_categories.h"
#include "module/result_codes.h"

namespace orb::xam {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPackageKey = "package";
constexpr std::string_view kTitleIdKey = "title_id";
constexpr std::string_view kContentTypeKey = "content_type";
constexpr std::string_view kFileNameKey = "file_name";
constexpr std::string_view kXuidKey = "xuid";
constexpr std::string_view kEnabledKey = "enabled";
// How many copies of unreadable files are kept beside the content state before the oldest name
// is reused.
constexpr int kUnreadableCopies = 1000;

// The leading hexadecimal digits of an XUID string; none when there is no digit or the value
// does not fit in 64 bits.
std::optional<uint64_t> ParseXuid(std::string_view text, bool& complete) {
  uint64_t value = 0;
  // from_chars knows no "0x" prefix and skips no blanks: "0x1F" stops at the x and gives XUID 0
  // with complete cleared, while " 1F" has no leading digit and gives none.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  if (end != text.data() + text.size()) complete = false;  // trailing characters are dropped
  return value;
}

// Has to name the same keys that ReadEntry reads and SerializeContentState writes. A key added
// there but not here would mark the files holding it as incomplete, and the next save would set a
// copy of their text aside.
bool IsKnownEntryKey(std::string_view key) {
  return key == kTitleIdKey || key == kContentTypeKey || key == kFileNameKey || key == kXuidKey ||
         key == kEnabledKey;
}

// One [[package]] table; none when the entry is dropped.
std::optional<ContentStateEntry> ReadEntry(const toml::table& table, bool& complete) {
  // An unknown key does not drop the entry. It only clears complete, so that the original text is
  // kept before a rewrite loses the key.
  for (const auto& [key, node] : table) {
    if (!IsKnownEntryKey(key.str())) complete = false;
  }
  ContentStateEntry entry;
  entry.title_id = ReadTomlInteger(table.get(kTitleIdKey), complete);
  entry.content_type = ReadTomlInteger(table.get(kContentTypeKey), complete);
  if (const toml::node* node = table.get(kFileNameKey)) {
    if (const auto* text = node->as_string()) {
      entry.file_name = text->get();
    } else {
      complete = false;
    }
  }
  if (const toml::node* node = table.get(kXuidKey)) {
    if (const auto* text = node->as_string()) {
      entry.xuid = ParseXuid(text->get(), complete);
      // The entry is dropped instead of being kept without an XUID, because an empty xuid would
      // widen one user's setting to everyone.
      if (!entry.xuid) {
        complete = false;
        return std::nullopt;
      }
    } else {
      complete = false;  // not a string: the entry applies to every user
    }
  }
  if (const toml::node* node = table.get(kEnabledKey)) {
    if (const auto* flag = node->as_boolean()) {
      entry.enabled = flag->get();
    } else if (const auto* number = node->as_integer()) {
      // An integer counts as a valid flag, so complete stays as it is: 0 disables and any other
      // number enables. The next save writes it back as a boolean.
      entry.enabled = number->get() != 0;
    } else {
      complete = false;  // counts as enabled
    }
  }
  // The file name is the one field an entry cannot do without. A missing key, a value of another
  // kind and an empty string all end here.
  if (entry.file_name.empty()) {
    complete = false;
    return std::nullopt;
  }
  return entry;
}

}  // namespace

// Only text that is not valid TOML gives an error. Anything else out of place clears complete, and
// reading goes on with what can be used.
Expected<ParsedContentState> ParseContentState(std::string_view text, std::string_view source_name) {
  auto parsed = ParseTomlText(text, source_name);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const toml::table& root = *parsed;
  ParsedContentState state;
  for (const auto& [key, node] : root) {
    if (key.str() != kPackageKey) state.complete = false;
  }
  const toml::node* packages = root.get(kPackageKey);
  // A file without the package key is valid and has no entries. It stays complete unless the loop
  // above met some other key.
  if (packages == nullptr) return state;
  const toml::array* array = packages->as_array();
  // A single [package] table is not an array, unlike [[package]], so it yields no entries and
  // marks the text incomplete.
  if (array == nullptr) {
    state.complete = false;
    return state;
  }
  for (const toml::node& element : *array) {
    const toml::table* table = element.as_table();
    if (table == nullptr) {
      state.complete = false;
      continue;
    }
    // ReadEntry gets the flag of the whole file, so one bad entry marks the text incomplete while
    // the good entries around it are still used.
    if (std::optional<ContentStateEntry> entry = ReadEntry(*table, state.complete)) {
      state.entries.push_back(std::move(*entry));
    }
  }
  return state;
}

std::string SerializeContentState(const std::vector<ContentStateEntry>& entries) {
  toml::array packages;
  for (const ContentStateEntry& entry : entries) {
    toml::table table;
    // The widening to 64 bits keeps large ids positive in TOML's signed integers: 0x80000001 is
    // written as 2147483649.
    table.insert(kTitleIdKey, static_cast<int64_t>(entry.title_id));
    table.insert(kContentTypeKey, static_cast<int64_t>(entry.content_type));
    table.insert(kFileNameKey, entry.file_name);
    // Written as a string because an XUID with its top bit set does not fit a signed TOML integer.
    // 0x1F becomes "000000000000001F", which ParseXuid reads back. Leaving the key out is what
    // makes an entry apply to everyone.
    if (entry.xuid) table.insert(kXuidKey, fmt::format("{:016X}", *entry.xuid));
    table.insert(kEnabledKey, entry.enabled);
    packages.push_back(std::move(table));
  }
  toml::table root;
  root.insert(kPackageKey, std::move(packages));
  std::ostringstream out;
  out << root << '\n';
  return out.str();
}

std::string ContentStateErrorText(const Error& error) {
  if (error.code == 0) return "Success";
  if (error.value == 0) return error.message;
  return fmt::format("{} (code {})", error.message, error.value);
}

// --- the manager's content state --------------------------------------------------------------

std::vector<ContentStateEntry>& ContentManager::LoadContentState() {
  // An engaged content_state_ means the load has been done, whatever came of it. Callers get a
  // reference to the cached list, change it in place and then call SaveContentState.
  if (content_state_) return *content_state_;
  // Engaged before anything can fail, so each early return below leaves an empty list. Every item
  // then counts as enabled, and later calls do not try the file again.
  content_state_.emplace();
  // Without a content root the list lives in memory only, and SaveContentState reports success
  // without writing.
  if (root_.empty()) return *content_state_;
  const fs::path path = ContentStatePath();
  // Replacements of the file that crashed runs left behind.
  platform::SweepStaleTemporaries(root_);
  auto bytes = platform::ReadHostFile(path, 0, 0);
  if (!bytes) {
    // A file that is there but cannot be read is never replaced: it may hold the player's choices.
    if (bytes.error().kind() != ErrorCode::kNotFound) content_state_unreadable_ = true;
    return *content_state_;
  }
  const std::string text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  const std::string path_text = string::PathToUTF8(path);
  auto parsed = ParseContentState(text, path_text);
  if (!parsed) {
    ORB_LOG(SystemLog(), Level::kError, "'{}' is not read, {}", path_text, parsed.error().message);
    // The list stays empty, but the text is held so that the next save can set it aside before
    // replacing the file. Nothing is written during a load.
    unreadable_state_text_ = text;
    return *content_state_;
  }
  if (!parsed->complete) unreadable_state_text_ = text;
  *content_state_ = std::move(parsed->entries);
  return *content_state_;
}

Expected<void> ContentManager::SaveContentState() {
  // With no root, or before any load, there is nothing to write, and that counts as success.
  if (root_.empty() || !content_state_) return {};
  const fs::path path = ContentStatePath();
  auto refuse = [](Error error) -> Expected<void> {
    ORB_LOG(SystemLog(), Level::kError, "the content state is not saved, {}", ContentStateErrorText(error));
    return std::unexpected(std::move(error));
  };
  // While this flag is set each save is refused, so changes hold in memory but do not reach the
  // disk.
  if (content_state_unreadable_) {
    return refuse(Error(ErrorCode::kIo, fmt::format("'{}' could not be read and is left as it is",
                                                    string::PathToUTF8(path))));
  }
  if (unreadable_state_text_) {
    // Keep what could not be read beside the file before the file is rewritten without it.
    const fs::path kept = platform::KeptCopyPath(path, kUnreadableSuffix, kUnreadableCopies);
    auto written = platform::WriteHostFile(kept, *unreadable_state_text_);
    // The copy has to be on disk before the file is rewritten. If it cannot be written, the file
    // stays untouched and the text stays held for the next save.
    if (!written) return refuse(written.error());
    ORB_LOG(SystemLog(), Level::kWarning, "'{}' was not read in full, its text is kept as '{}'",
            string::PathToUTF8(path), string::PathToUTF8(kept));
    // Dropped only after the copy succeeded, so later saves do not add a further copy of the same
    // text.
    unreadable_state_text_.reset();
  }
  // The whole file is produced from the cached list, so edits made to it on disk since the load
  // are not merged in.
  auto written = platform::WriteHostFile(path, SerializeContentState(*content_state_));
  if (!written) return refuse(written.error());
  return {};
}

// Drops the item's entries for all users, both the general one and those with an XUID. It takes no
// lock itself, unlike IsContentEnabled and SetPackageEnabled, which lock before they touch the
// list.
void ContentManager::RemoveContentState(uint32_t title_id, uint32_t content_type, std::string_view file_name) {
  std::vector<ContentStateEntry>& entries = LoadContentState();
  const size_t removed = std::erase_if(entries, [&](const ContentStateEntry& entry) {
    return entry.title_id == title_id && entry.content_type == content_type && entry.file_name == file_name;
  });
  // The file is written only when something was removed. A failed save has already been logged by
  // SaveContentState, and the entries are gone from memory either way.
  if (removed != 0) (void)SaveContentState();
}

// The signed-in user's own entry wins over the general one, wherever each stands in the list. With
// a general entry of false and one of true for user A, A sees the item and others do not. With
// neither entry the item is enabled.
bool ContentManager::IsContentEnabled(uint32_t title_id, uint32_t content_type, std::string_view file_name) {
  Lock lock(shared_->mutex);
  const std::vector<ContentStateEntry>& entries = LoadContentState();
  if (entries.empty()) return true;
  const uint64_t signed_in = SignedInXuid();
  const ContentStateEntry* for_everyone = nullptr;
  for (const ContentStateEntry& entry : entries) {
    if (entry.title_id != title_id || entry.content_type != content_type || entry.file_name != file_name) continue;
    if (entry.xuid) {
      // Among duplicates for the same user the first decides, because the search ends here. Among
      // general duplicates the last one does, because for_everyone is overwritten.
      if (*entry.xuid == signed_in) return entry.enabled;
      continue;
    }
    for_everyone = &entry;
  }
  return for_everyone == nullptr || for_everyone->enabled;
}

Expected<void> ContentManager::SetPackageEnabled(XCONTENT_AGGREGATE_DATA descriptor, bool enabled,
                                                 std::optional<uint64_t> xuid) {
  const std::string file_name(GetFileName(descriptor.content));
  if (!IsSafeContentName(file_name)) return std::unexpected(kernel::XResultError(X_ERROR_INVALID_PARAMETER));
  uint32_t title_id = GetTitleId(descriptor);
  if (title_id == kRunningTitle) {
    // No running module: the registry gives no handle, or handle 0.
    std::optional<uint32_t> module = module_registry_ != nullptr ? module_registry_->GetTitleModule() : std::nullopt;
    if (!module || *module == 0) return std::unexpected(kernel::XResultError(X_ERROR_FILE_NOT_FOUND));
    title_id = GetRunningTitleId();
    // The by-value descriptor needs the real title id, since ContentDirectory below builds the
    // path from it.
    SetTitleId(descriptor, title_id);
  }
  const uint32_t content_type = GetContentType(descriptor.content);
  Lock lock(shared_->mutex);
  Expected<void> saved;
  try {
    // The item is looked up under user 0 even when xuid names someone, since packages are
    // installed for the shared user. This overload of exists throws, hence the catch.
    if (!fs::exists(ContentDirectory(0, descriptor))) return std::unexpected(kernel::XResultError(X_ERROR_FILE_NOT_FOUND));
  } catch (const fs::filesystem_error& e) {
    return MakeError(ErrorCode::kIo, e.what(), static_cast<uint32_t>(e.code().value()));
  }
  std::vector<ContentStateEntry>& entries = LoadContentState();
  auto it = std::find_if(entries.begin(), entries.end(), [&](const ContentStateEntry& entry) {
    // Two empty optionals are equal, but an empty one differs from XUID 0. A call without an XUID
    // therefore changes only the general entry and leaves each user's own entry in force.
    return entry.title_id == title_id && entry.content_type == content_type && entry.file_name == file_name &&
           entry.xuid == xuid;
  });
  if (it == entries.end()) {
    // An entry is added even when enabled is true, which is also the default: a user's true may
    // have to override a general false.
    entries.push_back(ContentStateEntry{title_id, content_type, file_name, xuid, enabled});
  } else if (it->enabled == enabled) {
    return {};
  } else {
    it->enabled = enabled;
  }
  // The change holds for the running title either way; a failed save is reported, not hidden.
  saved = SaveContentState();
  // Released first so that listeners do not run with the content mutex held; IsContentEnabled, for
  // one, takes that same mutex.
  lock.unlock();
  CallChangeListeners();
  return saved;
}

}  // namespace orb::xam
