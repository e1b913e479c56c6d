#pragma once
// A read-only view of an STFS content package: its metadata and the files of its file table.
//
// Every block read is checked against its SHA-1 hash entry, every hash table against the
// level above it and the top table against the volume descriptor. A package is outside
// input: structural faults are refused with an error naming the package, and nothing is
// ever written outside an extraction directory.
//
//   auto package = OpenPackage("dlc.bin");
//   for (const PackageEntry& e : package->entries()) ...
//   auto bytes = package->ReadFile("maps\\level1.bin");
//   package->ExtractTo("/content/dlc");
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "refhost/stfs/stfs_metadata.h"

namespace orb::refhost::stfs {

// A FAT-style packed date and time of a file-table entry.
struct PackageTime {
  uint16_t year = 0;
  uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

struct PackageEntry {
  std::string path;  // components joined with '\\', bytes of the names as stored
  uint64_t size = 0;
  bool is_directory = false;
  uint32_t index = 0;  // slot index in the file table
  uint32_t update_time_raw = 0;
  uint32_t access_time_raw = 0;
  std::optional<PackageTime> update_time;  // empty when the stored value is not a date
  std::optional<PackageTime> access_time;
};

// How the points the format leaves open were read for this package. Each was decided by
// what the file itself shows (hashes, ranges); the fields say which reading held.
struct PackageReadings {
  uint32_t first_table_address = 0;
  bool header_size_counts_after_field = false;  // header hash matched only that reading
  bool file_table_fields_big_endian = false;    // volume descriptor 0x37C/0x37E
  uint8_t tables_per_level = 1;                 // T: 1 or 2 copies of every hash table
  bool tables_per_level_from_flag = true;       // T agreed with bit 0 of the separation byte
  uint8_t top_level = 0;                        // 0, 1 or 2
  bool top_level_from_allocated = true;         // else from allocated + unallocated
  uint8_t top_copy = 0;                         // current copy of the top table
  bool top_copy_from_flag = true;               // agreed with bit 1 of the separation byte
  bool next_block_little_endian = false;        // some chain only made sense read LE
  bool time_halves_swapped = false;             // time stamps decode as time:date, not date:time
};

// How far an extraction is: bytes of file data and files written so far, of all.
struct ExtractProgress {
  uint64_t bytes_done = 0;
  uint64_t bytes_total = 0;
  uint64_t files_done = 0;
  uint64_t files_total = 0;
};
// Called on the extracting thread before the first write and after each piece of file data
// written; answering false stops the extraction, which then fails with kBusy ("the extraction
// was interrupted") and leaves its destination as it was.
using ExtractObserver = std::function<bool(const ExtractProgress&)>;

namespace detail {
class PackageState;
}

// A file of a package opened for positional reads. Safe to use from several threads; it
// keeps the package's data alive.
class PackageFile {
 public:
  uint64_t size() const { return size_; }
  // Reads up to out.size() bytes at `offset`; returns the count (0 at or past the end).
  Expected<size_t> ReadAt(uint64_t offset, std::span<uint8_t> out) const;

 private:
  friend class Package;
  PackageFile(std::shared_ptr<const detail::PackageState> state, uint32_t node, uint64_t size)
      : state_(std::move(state)), node_(node), size_(size) {}
  std::shared_ptr<const detail::PackageState> state_;
  uint32_t node_;
  uint64_t size_;
};

class Package {
 public:
  Package(Package&&) noexcept;
  Package& operator=(Package&&) noexcept;
  ~Package();

  const std::filesystem::path& path() const;
  const PackageMetadata& metadata() const;
  const PackageReadings& readings() const;

  // Every file and directory, parents before children.
  std::span<const PackageEntry> entries() const;
  uint64_t file_count() const;
  uint64_t total_file_size() const;

  // Paths are case-insensitive and take '\\' or '/' separators; "" is the root.
  Expected<PackageEntry> Stat(std::string_view path) const;
  // The direct children of a directory.
  Expected<std::vector<PackageEntry>> List(std::string_view directory) const;
  Expected<PackageFile> OpenFile(std::string_view path) const;
  Expected<std::vector<uint8_t>> ReadFile(std::string_view path) const;

  // Writes every directory and file below `directory`, which is created if missing. When it
  // exists, no top-level name of the package may exist in it yet (ignoring case). On failure
  // everything written is removed and `directory` is left as it was. Each file keeps the update
  // time of its file-table entry as its modification time (when that is a valid date).
  Expected<void> ExtractTo(const std::filesystem::path& directory, const ExtractObserver& observer = {}) const;

 private:
  friend Expected<Package> OpenPackage(const std::filesystem::path& path);
  explicit Package(std::shared_ptr<const detail::PackageState> state);
  std::shared_ptr<const detail::PackageState> state_;
};

// Opens a package and checks its structure: header, hash tree down to the file table, the
// file table, and the block chains of all files.
Expected<Package> OpenPackage(const std::filesystem::path& path);

// Decodes a packed time stamp stored as (date << 16) | time, or as (time << 16) | date when
// `time_first`; empty when the value is not a valid date and time.
std::optional<PackageTime> DecodePackageTime(uint32_t raw, bool time_first = false);

// Text from a package made safe for a terminal or a message: control characters and the
// double quote become \xNN, everything else stays as it is.
std::string Printable(std::string_view text);

}  // namespace orb::refhost::stfs
