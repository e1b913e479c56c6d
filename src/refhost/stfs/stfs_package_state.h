#pragma once
// The inside of an open package, shared by the reader's sources: the header and metadata
// (stfs_package_header.cpp), the hash tables and block chains (stfs_hash_tables.cpp), the file
// table (stfs_file_table.cpp), file data and extraction (stfs_extract.cpp). Not for use outside
// the package reader.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "refhost/stfs/stfs_file_io.h"
#include "refhost/stfs/stfs_package.h"

namespace orb::refhost::stfs::detail {

namespace fs = std::filesystem;

inline constexpr uint32_t kBlockSize = 0x1000;
inline constexpr uint32_t kHashEntries = 0xAA;  // entries per hash table
inline constexpr uint32_t kHashEntrySize = 0x18;
inline constexpr uint32_t kLevel1Span = kHashEntries * kHashEntries;  // data blocks under a level-1 table
inline constexpr uint32_t kMaxBlocks = kLevel1Span * kHashEntries;    // data blocks under the level-2 table
inline constexpr uint32_t kFileEntrySize = 0x40;
inline constexpr uint32_t kEntriesPerBlock = kBlockSize / kFileEntrySize;
inline constexpr uint32_t kMaxNameLength = 0x28;
inline constexpr uint16_t kRootParent = 0xFFFF;
inline constexpr size_t kMaxPathLength = 1024;
inline constexpr uint32_t kMaxBatchBlocks = 256;   // one read covers at most this many blocks
inline constexpr uint32_t kChunkBytes = 1u << 20;  // extraction works in chunks of this size
inline constexpr uint32_t kNoNode = UINT32_MAX;

// A run of consecutive data block numbers of a file.
struct Extent {
  uint32_t file_block;
  uint32_t data_block;
  uint32_t count;
};

struct Node {
  uint32_t parent = kNoNode;
  std::string name;
  std::string key;  // folded path for lookups
  std::vector<uint32_t> children;
  std::vector<Extent> extents;
};

class PackageState {
 public:
  static Expected<std::shared_ptr<PackageState>> Open(const fs::path& path);

  const fs::path& path() const { return path_; }
  const PackageMetadata& metadata() const { return metadata_; }
  const PackageReadings& readings() const { return readings_; }
  std::span<const PackageEntry> entries() const { return entries_; }
  uint64_t file_count() const { return file_count_; }
  uint64_t total_file_size() const { return total_file_size_; }

  Expected<uint32_t> Find(std::string_view path) const;  // kNoNode for the root
  std::vector<PackageEntry> Children(uint32_t node) const;
  const PackageEntry& entry(uint32_t node) const { return entries_[node]; }

  Expected<size_t> ReadAt(uint32_t node, uint64_t offset, std::span<uint8_t> out) const;
  Expected<void> ExtractTo(const fs::path& directory, const ExtractObserver& observer) const;

 private:
  struct Layout {
    uint8_t copies;
    uint8_t top_level;
    uint8_t top_copy;
  };
  enum class ChainFault { kNone, kRange, kLoop, kOther };

  explicit PackageState(fs::path path, ReadOnlyFile file)
      : path_(std::move(path)), name_("package '" + path_.string() + "'"), file_(std::move(file)) {}

  Error Fail(ErrorCode code, std::string what) const { return Error(code, name_ + ": " + what); }

  Expected<void> ReadHeader();
  Expected<void> ChooseFileTableFields();
  Expected<void> ChooseLayout();
  Expected<void> ReadFileTable();
  Expected<void> AddEntry(uint32_t slot, const uint8_t* e, std::vector<uint32_t>& slot_nodes);

  uint64_t S0() const { return kHashEntries + copies_; }
  uint64_t S1() const { return kHashEntries * S0() + copies_; }
  uint64_t DataPhysical(uint32_t n) const;
  uint64_t TablePhysical(uint8_t level, uint32_t index) const;
  uint64_t OffsetOf(uint64_t physical) const { return data_start_ + physical * kBlockSize; }

  Expected<const uint8_t*> Table(uint8_t level, uint32_t index) const;
  Expected<const uint8_t*> TableLocked(uint8_t level, uint32_t index) const;
  Expected<const uint8_t*> HashEntry(uint32_t n) const;
  // Reads `count` data blocks from `n` on (all in one level-0 group) and checks their hashes.
  Expected<void> ReadBlocks(uint32_t n, uint32_t count, uint8_t* out) const;
  // Block runs of a chain of `count` blocks from `start`, following next-block links.
  Expected<std::vector<Extent>> WalkChain(uint32_t start, uint32_t count, bool little_endian, ChainFault& fault,
                                          std::string_view what);
  Expected<std::vector<Extent>> Chain(uint32_t start, uint32_t count, std::string_view what);

  Expected<void> Extract(const fs::path& directory, const ExtractObserver& observer) const;
  Expected<void> WriteTree(const fs::path& root, const ExtractObserver& observer) const;

  fs::path path_;
  std::string name_;
  ReadOnlyFile file_;
  PackageMetadata metadata_;
  PackageReadings readings_;
  std::vector<uint8_t> header_;

  uint64_t data_start_ = 0;
  uint8_t copies_ = 1;
  uint8_t top_level_ = 0;
  uint32_t block_limit_ = 0;  // data block numbers below this are addressable
  uint32_t file_table_count_ = 0;
  uint32_t file_table_start_ = 0;

  mutable std::mutex table_mutex_;
  mutable std::array<std::vector<std::unique_ptr<std::array<uint8_t, kBlockSize>>>, 3> tables_;

  std::vector<uint32_t> visit_stamp_;  // chain loop detection while opening
  std::vector<uint8_t> table_flags_;   // flags byte of every file-table slot while opening
  uint32_t chain_id_ = 0;

  std::vector<PackageEntry> entries_;
  std::vector<Node> nodes_;
  std::vector<uint32_t> root_children_;
  std::unordered_map<std::string, uint32_t> by_key_;
  uint64_t file_count_ = 0;
  uint64_t total_file_size_ = 0;
};

}  // namespace orb::refhost::stfs::detail
