// The achievement and statistics enumerators of the user family: the running title's
// achievements with their unlock state, and leaderboard pages that hold at most the requested
// player's own row.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/string_util.h"
#include "content/content_manager.h"
#include "host/package_services.h"
#include "module/family_toolkit.h"
#include "module/result_codes.h"
#include "module/thunk.h"
#include "module/xam_state.h"
#include "services/app_manager.h"
#include "services/enumerator.h"
#include "users/achievement_manager.h"
#include "users/user_profile.h"

namespace orb::xam {
namespace {

// The details record of one achievement.
struct X_ACHIEVEMENT_DETAILS {
  // Big-endian guest layout. The label, description and unachieved fields carry guest addresses of
  // UTF-16 text in the same buffer, or 0 when a text was not asked for or did not fit.
  be<uint32_t> id;
  be<uint32_t> label;
  be<uint32_t> description;
  be<uint32_t> unachieved;
  be<uint32_t> image_id;
  be<uint32_t> gamerscore;
  be<uint32_t> unlock_time_low;
  be<uint32_t> unlock_time_high;
  be<uint32_t> flags;
};
static_assert(sizeof(X_ACHIEVEMENT_DETAILS) == 36);
static_assert(offsetof(X_ACHIEVEMENT_DETAILS, image_id) == 16);
static_assert(offsetof(X_ACHIEVEMENT_DETAILS, unlock_time_low) == 24);
static_assert(offsetof(X_ACHIEVEMENT_DETAILS, flags) == 32);

// One spec of a statistics request.
struct X_STATS_SPEC {
  be<uint32_t> view_id;
  be<uint32_t> column_count;
  be<uint16_t> column_ids[64];
};
static_assert(sizeof(X_STATS_SPEC) == 136);
static_assert(offsetof(X_STATS_SPEC, column_ids) == 8);

struct X_STATS_VIEW {
  be<uint32_t> view_id;
  be<uint32_t> total_rows;
  be<uint32_t> rows_returned;
  be<uint32_t> rows;
};
static_assert(sizeof(X_STATS_VIEW) == 16);

struct X_STATS_ROW {
  be<uint64_t> xuid;
  be<uint32_t> rank;
  be<uint32_t> padding;
  be<uint64_t> rating;
  char gamertag[16];
  be<uint32_t> column_count;
  be<uint32_t> columns;
};
static_assert(sizeof(X_STATS_ROW) == 48);
static_assert(offsetof(X_STATS_ROW, rating) == 16);
static_assert(offsetof(X_STATS_ROW, gamertag) == 24);
static_assert(offsetof(X_STATS_ROW, column_count) == 40);
static_assert(offsetof(X_STATS_ROW, columns) == 44);

struct X_STATS_COLUMN {
  be<uint16_t> column_id;
  uint8_t zero[6];
  be<uint32_t> value_type_word;  // the user-data record: the 32-bit value 1
  uint8_t value_rest[12];
};
static_assert(sizeof(X_STATS_COLUMN) == 24);
static_assert(offsetof(X_STATS_COLUMN, value_type_word) == 8);

// The three low bits of the caller's detail flags, each asking for one string. Any of them raises
// the item size from 36 to 500 bytes.
constexpr uint32_t kDetailLabel = 1;
constexpr uint32_t kDetailDescription = 2;
constexpr uint32_t kDetailUnachieved = 4;
constexpr uint32_t kDetailItemSize = 500;
constexpr uint32_t kFixedItemSize = sizeof(X_ACHIEVEMENT_DETAILS);
// Not a limit for each record: a call pools this amount times the records it returns.
constexpr uint32_t kStringBudgetPerItem = kDetailItemSize - kFixedItemSize;  // 464
constexpr uint32_t kAchievedFlags = 0x30000;  // achieved, achieved online
constexpr uint32_t kMaxUserIndex = 3;
constexpr uint32_t kMaxStatsSpecs = 10;
constexpr uint32_t kMaxStatsRows = 100;
// Matches the length of column_ids in X_STATS_SPEC; raising it alone would let the copy loop read
// beyond the array.
constexpr uint32_t kMaxStatsColumns = 64;

// Byte offsets in a title achievement row.
constexpr size_t kRowId = 0, kRowLabel = 2, kRowDescription = 4, kRowUnachieved = 6, kRowImage = 8,
                 kRowGamerscore = 12, kRowFlags = 16;

// Host-side copy of one achievement, taken when the enumerator is created, so later unlocks do not
// show up in it. An unlock_time of 0 means not unlocked.
struct AchievementEntry {
  uint32_t id = 0;
  std::u16string label, description, unachieved;
  uint32_t image_id = 0, gamerscore = 0;
  uint64_t unlock_time = 0;
  uint32_t flags = 0;
};

// Adds the achieved bits to the flags the definition brought: 0x8 becomes 0x30008. A missing or
// zero time leaves the entry locked, with both fields untouched.
void ApplyUnlock(AchievementEntry& entry, const AchievementManager& manager) {
  const std::optional<uint64_t> time = manager.GetUnlockTime(entry.id);
  if (time && *time != 0) {
    entry.unlock_time = *time;
    entry.flags |= kAchievedFlags;
  }
}

// Reads the achievements from the title's own resource; without usable title data the list is
// empty. The caller must have checked achievement_manager, which is dereferenced here for each
// row.
std::vector<AchievementEntry> EntriesFromTitleData(XamState& state) {
  std::vector<AchievementEntry> entries;
  std::unique_ptr<kernel::ITitleData> data;
  if (!state.content_manager || !state.content_manager->GetTitleResource(data) || !data || !data->IsValid()) {
    return entries;
  }
  const uint8_t locale = data->GetLocale(state.language);
  for (const kernel::TitleAchievementRow& row : data->GetAchievements()) {
    const uint8_t* b = row.bytes;
    AchievementEntry entry;
    // Row fields are big-endian and of mixed width: id, string ids and gamerscore take 16 bits,
    // image id and flags 32. The texts are string ids resolved in the locale chosen above.
    entry.id = LoadBe<uint16_t>(b + kRowId);
    entry.label = string::ToUTF16(data->GetString(locale, LoadBe<uint16_t>(b + kRowLabel)));
    entry.description = string::ToUTF16(data->GetString(locale, LoadBe<uint16_t>(b + kRowDescription)));
    entry.unachieved = string::ToUTF16(data->GetString(locale, LoadBe<uint16_t>(b + kRowUnachieved)));
    entry.image_id = LoadBe<uint32_t>(b + kRowImage);
    entry.gamerscore = LoadBe<uint16_t>(b + kRowGamerscore);
    entry.flags = LoadBe<uint32_t>(b + kRowFlags);
    ApplyUnlock(entry, *state.achievement_manager);
    entries.push_back(std::move(entry));
  }
  return entries;
}

// The manager's definitions win outright; the title resource is read only when there are none, and
// the two are never merged. GetDefinitions returns a copy, so GetUnlockTime can take the state
// lock again for each entry.
std::vector<AchievementEntry> CollectAchievements(XamState& state) {
  std::vector<AchievementEntry> entries;
  if (!state.achievement_manager) return entries;
  for (const AchievementDefinition& d : state.achievement_manager->GetDefinitions()) {
    AchievementEntry entry;
    entry.id = d.id;
    entry.label = string::ToUTF16(d.label);
    entry.description = string::ToUTF16(d.description);
    entry.unachieved = string::ToUTF16(d.unachieved_description);
    entry.image_id = d.image_id;
    entry.gamerscore = d.gamerscore;
    entry.flags = d.flags;
    ApplyUnlock(entry, *state.achievement_manager);
    entries.push_back(std::move(entry));
  }
  if (entries.empty()) entries = EntriesFromTitleData(state);
  return entries;
}

// Hands out the snapshot n records at a time, the requested strings after the n fixed records.
class AchievementReader {
 public:
  AchievementReader(std::vector<AchievementEntry> entries, uint32_t per_call, uint32_t detail_flags)
      : entries_(std::move(entries)), per_call_(per_call), detail_flags_(detail_flags) {}

  uint32_t operator()(uint32_t guest_buffer, uint8_t* buffer, uint32_t* count) {
    // The records left, capped at one call's worth. An empty or exhausted list gives 0, which ends
    // the enumeration without touching count.
    const size_t k = std::min<size_t>(per_call_, entries_.size() - cursor_);
    if (k == 0) return X_ERROR_NO_MORE_FILES;
    // Strings start after room for per_call_ records even when fewer remain. With 10 per call and
    // 3 left, they start at 360 and may use 3 * 464 = 1392 bytes, ending by 1752 of the 5000 that
    // ten 500-byte items take.
    uint64_t string_offset = uint64_t{kFixedItemSize} * per_call_;
    uint64_t budget = uint64_t{kStringBudgetPerItem} * k;
    auto place = [&](uint32_t flag, const std::u16string& text) -> uint32_t {
      if ((detail_flags_ & flag) == 0) return 0;
      // Two bytes per UTF-16 unit plus a terminator: "Hero" takes 10.
      const uint64_t size = 2 * uint64_t{text.size()} + 2;
      // A string that does not fit is dropped whole and its address becomes 0. The budget is left
      // alone, so a shorter string after it can still be placed.
      if (size > budget) return 0;
      memory::WriteWideText(buffer + string_offset, text);
      const uint32_t address = guest_buffer + static_cast<uint32_t>(string_offset);
      string_offset += size;
      budget -= size;
      return address;
    };
    for (size_t i = 0; i < k; ++i) {
      const AchievementEntry& entry = entries_[cursor_ + i];
      // Fixed records are packed 36 bytes apart even when the item size is 500.
      auto& record = *reinterpret_cast<X_ACHIEVEMENT_DETAILS*>(buffer + i * kFixedItemSize);
      record.id = entry.id;
      record.label = place(kDetailLabel, entry.label);
      record.description = place(kDetailDescription, entry.description);
      record.unachieved = place(kDetailUnachieved, entry.unachieved);
      record.image_id = entry.image_id;
      record.gamerscore = entry.gamerscore;
      record.unlock_time_low = static_cast<uint32_t>(entry.unlock_time);
      record.unlock_time_high = static_cast<uint32_t>(entry.unlock_time >> 32);
      record.flags = entry.flags;
    }
    cursor_ += k;
    if (count != nullptr) *count = static_cast<uint32_t>(k);
    return X_ERROR_SUCCESS;
  }

 private:
  std::vector<AchievementEntry> entries_;
  size_t cursor_ = 0;
  uint32_t per_call_;
  uint32_t detail_flags_;
};

struct StatsView {
  uint32_t view_id = 0;
  std::vector<uint16_t> columns;
};

// The one page of a statistics request.
class StatsReader {
 public:
  StatsReader(std::vector<StatsView> views, bool by_xuid, uint64_t pivot, std::string gamertag)
      : views_(std::move(views)), by_xuid_(by_xuid), pivot_(pivot), gamertag_(std::move(gamertag)) {}

  // Lays out one buffer: an 8-byte header, the views, one row per view, then the cells of all
  // rows. For two by-XUID views, the views start at 8, the rows at 40 and the cells at 136. It
  // relies on the creating export having sized the buffer for at least one row per spec.
  uint32_t operator()(uint32_t guest_buffer, uint8_t* buffer, uint32_t* count) {
    if (done_) return X_ERROR_NO_MORE_FILES;
    done_ = true;
    const uint32_t view_count = static_cast<uint32_t>(views_.size());
    const uint32_t views_offset = 8;
    const uint32_t rows_offset = views_offset + 16 * view_count;
    const uint32_t columns_offset = rows_offset + (by_xuid_ ? 48 * view_count : 0);
    // Clears up to the first cell. This supplies the zero counts and addresses of views without
    // rows, the row padding and the end of the gamertag; cells are cleared one at a time below.
    std::memset(buffer, 0, columns_offset);
    StoreBe<uint32_t>(buffer, view_count);
    StoreBe<uint32_t>(buffer + 4, guest_buffer + views_offset);
    uint32_t next_column = columns_offset;
    for (uint32_t v = 0; v < view_count; ++v) {
      auto& view = *reinterpret_cast<X_STATS_VIEW*>(buffer + views_offset + 16 * v);
      view.view_id = views_[v].view_id;
      // A request that is not by XUID gets its views back with no rows.
      if (!by_xuid_) continue;
      const uint32_t row_offset = rows_offset + 48 * v;
      view.total_rows = 1;
      view.rows_returned = 1;
      view.rows = guest_buffer + row_offset;
      auto& row = *reinterpret_cast<X_STATS_ROW*>(buffer + row_offset);
      row.xuid = pivot_;
      row.rank = 1;
      row.rating = 0;
      // At most 15 of the 16 bytes are copied, so the zeroed last byte ends the text.
      std::memcpy(row.gamertag, gamertag_.data(), std::min<size_t>(gamertag_.size(), 15));
      const std::vector<uint16_t>& columns = views_[v].columns;
      row.column_count = static_cast<uint32_t>(columns.size());
      row.columns = columns.empty() ? 0 : guest_buffer + next_column;
      // next_column runs on across views: with two views and 3 columns in the first, its cells
      // fill bytes 136 to 207 and those of the second begin at 208.
      for (uint16_t column_id : columns) {
        auto& column = *reinterpret_cast<X_STATS_COLUMN*>(buffer + next_column);
        std::memset(&column, 0, sizeof(column));
        column.column_id = column_id;
        column.value_type_word = 1;
        next_column += sizeof(X_STATS_COLUMN);
      }
    }
    if (count != nullptr) *count = view_count;
    return X_ERROR_SUCCESS;
  }

 private:
  std::vector<StatsView> views_;
  bool by_xuid_;
  uint64_t pivot_;
  std::string gamertag_;
  bool done_ = false;
};

// The name a by-XUID row shows for a player other than the signed-in one: the XUID's bytes
// from the most significant down to the first 0, when all are printable ASCII; else "Player".
std::string GamertagFromXuid(uint64_t xuid) {
  // 0x426F620000000000 gives 42, 6F, 62, then 0, hence "Bob". A XUID whose top byte is 0 stops at
  // once and yields "Player". At most 8 characters come out, within the 15 a row can hold.
  std::string name;
  for (int shift = 56; shift >= 0; shift -= 8) {
    const auto byte = static_cast<uint8_t>(xuid >> shift);
    if (byte == 0) break;
    if (byte < 0x20 || byte > 0x7E) {
      name.clear();
      break;
    }
    name.push_back(static_cast<char>(byte));
  }
  return name.empty() ? std::string("Player") : name;
}

// Turns the out-of-memory status into its Win32 code; other values pass through unchanged.
uint32_t CreationResult(uint32_t status) {
  return status == X_STATUS_NO_MEMORY ? X_ERROR_NOT_ENOUGH_MEMORY : status;
}

}  // namespace

uint32_t XamUserCreateAchievementEnumerator_entry(uint32_t /*title_id*/, uint32_t user_index, uint64_t /*xuid*/,
                                                  uint32_t detail_flags, uint32_t /*starting_index*/,
                                                  uint32_t items_per_call, WordPtr size_out, WordPtr handle_out) {
  if (items_per_call == 0 || !GuestRangeUsable(size_out, 4) || !GuestRangeUsable(handle_out, 4) ||
      user_index > kMaxUserIndex) {
    return X_ERROR_INVALID_PARAMETER;
  }
  // Without a string flag the reader writes only the 36-byte record per item, so no string space
  // is reserved.
  const uint32_t item_size = (detail_flags & 7) != 0 ? kDetailItemSize : kFixedItemSize;
  const std::optional<uint32_t> buffer_size = EnumeratorBufferSize(items_per_call, item_size);
  if (!buffer_size) return X_ERROR_INVALID_PARAMETER;
  XamState* state = CurrentState();
  if (state == nullptr) return X_ERROR_FUNCTION_FAILED;
  *size_out = *buffer_size;
  // The snapshot is collected here, once. size_out has already been written and keeps its value if
  // creation fails, while handle_out is set only on success.
  EnumeratorObject object(items_per_call, item_size,
                          AchievementReader(CollectAchievements(*state), items_per_call, detail_flags));
  const EnumeratorInit init{.user_index = user_index, .app_id = kAppXgi, .open_message = 0x000B000A,
                            .close_message = 0x000B000B};
  uint32_t handle = 0;
  const uint32_t status = CreateEnumerator(&handle, init, std::move(object), 0, nullptr);
  if (status != X_ERROR_SUCCESS) return CreationResult(status);
  *handle_out = handle;
  return X_ERROR_SUCCESS;
}

// The rows argument only sizes the buffer: the reader returns at most one row per view however
// many were asked for. Requiring at least 1 guarantees the space for that row.
uint32_t XamUserCreateStatsEnumerator_entry(uint32_t /*title_id*/, uint32_t rank_start, uint64_t pivot, uint32_t rows,
                                            uint32_t spec_count, memory::MappedPtr<X_STATS_SPEC> specs,
                                            WordPtr size_out, WordPtr handle_out) {
  if (spec_count < 1 || spec_count > kMaxStatsSpecs || rows < 1 || rows > kMaxStatsRows ||
      !GuestRangeUsable(specs, uint64_t{sizeof(X_STATS_SPEC)} * spec_count) || !GuestRangeUsable(size_out, 4) ||
      !GuestRangeUsable(handle_out, 4)) {
    return X_ERROR_INVALID_PARAMETER;
  }
  std::vector<StatsView> views;
  uint64_t buffer_size = 8;
  for (uint32_t i = 0; i < spec_count; ++i) {
    const X_STATS_SPEC& spec = specs.get()[i];
    // Read once from guest memory, so the value checked is also the one that bounds the copy.
    const uint32_t columns = spec.column_count;
    if (columns > kMaxStatsColumns) return X_ERROR_INVALID_PARAMETER;
    StatsView view{.view_id = spec.view_id};
    for (uint32_t c = 0; c < columns; ++c) view.columns.push_back(spec.column_ids[c]);
    // One spec with 10 rows of 3 columns adds 16 + 10 * (48 + 72) = 1216. At the limits of 10
    // specs, 100 rows and 64 columns the total is 1584168, so the later cast to 32 bits loses
    // nothing.
    buffer_size += 16 + uint64_t{rows} * (48 + 24 * uint64_t{columns});
    views.push_back(std::move(view));
  }
  XamState* state = CurrentState();
  if (state == nullptr) return X_ERROR_FUNCTION_FAILED;
  // Rows appear only when the start rank is 0 and the pivot is non-zero; a start rank of 1 with
  // any pivot yields empty views.
  const bool by_xuid = rank_start == 0 && pivot != 0;
  std::string gamertag;
  if (by_xuid) {
    gamertag = state->user_profile && pivot == state->user_profile->xuid() ? state->user_profile->GetGamertag()
                                                                          : GamertagFromXuid(pivot);
    ORB_XAM_NET_LOG(Level::kWarning, "XamUserCreateStatsEnumerator xuid {:016X} -> '{}'", pivot, gamertag);
  }
  // The whole page counts as one item of buffer_size bytes, matching a reader that delivers
  // everything in its first call.
  EnumeratorObject object(1, buffer_size, StatsReader(std::move(views), by_xuid, pivot, std::move(gamertag)));
  object.zero_completion_length = true;
  const EnumeratorInit init{.user_index = 0xFF};
  uint32_t handle = 0;
  const uint32_t status = CreateEnumerator(&handle, init, std::move(object), 0, nullptr);
  if (status != X_ERROR_SUCCESS) return CreationResult(status);
  *size_out = static_cast<uint32_t>(buffer_size);
  *handle_out = handle;
  return X_ERROR_SUCCESS;
}

ORB_XAM_EXPORT_FAMILY(AchievementEnumerators) {
  ORB_XAM_EXPORT(XamUserCreateAchievementEnumerator);
  ORB_XAM_EXPORT(XamUserCreateStatsEnumerator);
}

}  // namespace orb::xam
