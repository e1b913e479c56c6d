#pragma once
// Saved games on a content root as files, for the `saves` command: the items of each user and
// title, copies of their trees, and putting a prepared item in place in one step.
//
// An item is root / XUID / TITLE / "00000001" / NAME with its header file
// root / XUID / TITLE / "Headers" / "00000001" / NAME ".header" (every component matched
// ignoring case against what is on disk, as the module does). New trees are prepared under a
// host temporary name beside the item: listings skip such names and sweep them once their
// process is gone, so an import that fails or is killed leaves no half item behind.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "host/content_manager.h"

namespace orbhost::saves {

inline constexpr uint32_t kSavedGame = 0x00000001;

struct SaveItem {
  uint64_t xuid = 0;
  uint32_t title_id = 0;
  std::string name;  // the directory's name on disk
  std::filesystem::path directory;
  std::filesystem::path header_path;            // where the header is, or would be
  std::optional<std::vector<uint8_t>> header;  // its bytes; none when the file is missing
  uint64_t size = 0;                           // bytes of the files below the directory
  std::optional<std::filesystem::file_time_type> modified;  // newest file or folder time
};

// Saved games on the root, per user (XUIDs other than 0) and title, in name order; only the
// given title's when one is.
std::vector<SaveItem> ListSaves(const std::filesystem::path& root, std::optional<uint32_t> title);

// The item's directory and header paths on the root.
std::filesystem::path ItemDirectory(const std::filesystem::path& root, uint64_t xuid, uint32_t title,
                                    std::string_view name);
std::filesystem::path HeaderPath(const std::filesystem::path& root, uint64_t xuid, uint32_t title,
                                 std::string_view name);

// The descriptor at the start of header bytes; none when there are fewer than 328.
std::optional<orb::xam::XCONTENT_AGGREGATE_DATA> ReadDescriptor(std::span<const uint8_t> header);

// Copies the directories and regular files below `from` into `to` (created), keeping their
// modification times. Anything else inside (a link, a device) is refused: what it points to is
// not part of the save.
orb::Expected<void> CopyTree(const std::filesystem::path& from, const std::filesystem::path& to);

// A fresh temporary place beside `path` (the same directory, a host temporary name).
std::filesystem::path TemporaryBeside(const std::filesystem::path& path);

// Puts `staged` (a prepared tree in the item's type directory) in place as the item NAME of
// the user and title, with these header bytes. An item of that name (either its directory or its
// header) is refused with kAlreadyExists unless `replace`. The header goes first, the directory
// is then moved in by one rename; on any failure the item there before (or none) is restored
// and `staged` is removed.
orb::Expected<void> CommitSave(const std::filesystem::path& root, uint64_t xuid, uint32_t title, std::string_view name,
                               std::span<const uint8_t> header, const std::filesystem::path& staged, bool replace);

}  // namespace orbhost::saves
