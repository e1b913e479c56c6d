#include "refhost/stfs/stfs_package.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <random>
#include <thread>
#include <unordered_map>

#include "base/scope_guard.h"
#include "base/string_util.h"
#include "refhost/stfs/stfs_bytes.h"
#include "refhost/stfs/stfs_file_io.h"

namespace orb::refhost::stfs {

namespace fs = std::filesystem;
using bytes::Be24;
using bytes::Le24;
using bytes::Sha1Matches;

namespace {

constexpr uint32_t kBlockSize = 0x1000;
constexpr uint32_t kHashEntries = 0xAA;  // entries per hash table
constexpr uint32_t kHashEntrySize = 0x18;
constexpr uint32_t kLevel1Span = kHashEntries * kHashEntries;  // data blocks under a level-1 table
constexpr uint32_t kMaxBlocks = kLevel1Span * kHashEntries;    // data blocks under the level-2 table
constexpr uint32_t kFileEntrySize = 0x40;
constexpr uint32_t kEntriesPerBlock = kBlockSize / kFileEntrySize;
constexpr uint32_t kMaxNameLength = 0x28;
constexpr uint16_t kRootParent = 0xFFFF;
constexpr size_t kMaxPathLength = 1024;
constexpr uint32_t kMaxBatchBlocks = 256;   // one read covers at most this many blocks
constexpr uint32_t kChunkBytes = 1u << 20;  // extraction works in chunks of this size
constexpr uint32_t kNoNode = UINT32_MAX;

uint8_t LevelFor(uint64_t blocks) { return blocks <= kHashEntries ? 0 : blocks <= kLevel1Span ? 1 : 2; }

uint64_t CapacityOf(uint8_t level) { return level == 0 ? kHashEntries : level == 1 ? kLevel1Span : kMaxBlocks; }

uint64_t TablesAt(uint8_t level, uint64_t blocks) {
  const uint64_t span = level == 0 ? kHashEntries : level == 1 ? kLevel1Span : kMaxBlocks;
  return std::max<uint64_t>(1, (blocks + span - 1) / span);
}

bool ValidTime(uint16_t date, uint16_t time) {
  const unsigned month = (date >> 5) & 0xF, day = date & 0x1F;
  const unsigned hour = time >> 11, minute = (time >> 5) & 0x3F, half_seconds = time & 0x1F;
  return month >= 1 && month <= 12 && day >= 1 && hour < 24 && minute < 60 && half_seconds < 30;
}

// A name of a file-table entry that is safe as one host path component.
std::optional<std::string> NameProblem(std::string_view name) {
  for (unsigned char c : name) {
    if (c == 0) return "a NUL byte";
    if (c < 0x20 || c == 0x7F) return fmt::format("control character 0x{:02X}", c);
    if (c == '/' || c == '\\') return "a path separator";
    if (c == ':') return "a drive or stream separator ':'";
  }
  if (name == "." || name == "..") return "a relative path component";
  return std::nullopt;
}

std::string Printable(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F || c == '"') {
      out += fmt::format("\\x{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// "a/B\\c" -> "a\\b\\c" folded for lookups; refuses "." and "..".
Expected<std::string> LookupKey(std::string_view path) {
  std::string key;
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find_first_of("/\\", i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view component = path.substr(i, end - i);
    if (component == "." || component == "..") {
      return MakeError(ErrorCode::kInvalidArgument, fmt::format("path '{}' has a relative component", path));
    }
    if (!component.empty()) {
      if (!key.empty()) key += '\\';
      key += string::utf8_lower(component);
    }
    i = end + 1;
  }
  return key;
}

}  // namespace

std::optional<PackageTime> DecodePackageTime(uint32_t raw, bool time_first) {
  uint16_t date = static_cast<uint16_t>(raw >> 16), time = static_cast<uint16_t>(raw);
  if (time_first) std::swap(date, time);
  if (raw == 0 || !ValidTime(date, time)) return std::nullopt;
  PackageTime t;
  t.year = static_cast<uint16_t>(1980 + (date >> 9));
  t.month = static_cast<uint8_t>((date >> 5) & 0xF);
  t.day = static_cast<uint8_t>(date & 0x1F);
  t.hour = static_cast<uint8_t>(time >> 11);
  t.minute = static_cast<uint8_t>((time >> 5) & 0x3F);
  t.second = static_cast<uint8_t>((time & 0x1F) * 2);
  return t;
}

namespace detail {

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
  Expected<void> ExtractTo(const fs::path& directory) const;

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

  Expected<void> Extract(const fs::path& directory) const;
  Expected<void> WriteTree(const fs::path& root) const;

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

Expected<std::shared_ptr<PackageState>> PackageState::Open(const fs::path& path) {
  auto file = ReadOnlyFile::Open(path);
  if (!file) return std::unexpected(file.error());
  std::shared_ptr<PackageState> state(new PackageState(path, std::move(*file)));
  if (auto ok = state->ReadHeader(); !ok) return std::unexpected(ok.error());
  if (auto ok = state->ChooseFileTableFields(); !ok) return std::unexpected(ok.error());
  if (auto ok = state->ChooseLayout(); !ok) return std::unexpected(ok.error());
  if (auto ok = state->ReadFileTable(); !ok) return std::unexpected(ok.error());
  state->visit_stamp_ = {};
  state->table_flags_ = {};
  state->header_ = {};
  return state;
}

Expected<void> PackageState::ReadHeader() {
  // The header hash covers [0x344, first table address); read that much when present.
  const uint64_t wanted = std::min<uint64_t>(file_.size(), kMaxHeaderSizeField + 0x344 + kBlockSize);
  header_.resize(wanted);
  if (auto read = file_.ReadExact(0, header_); !read) return std::unexpected(read.error());
  if (auto ok = detail::CheckPackageHeader(header_, file_.size(), name_); !ok) return std::unexpected(ok.error());
  auto metadata = ParsePackageMetadata(header_, name_);
  if (!metadata) return std::unexpected(metadata.error());
  metadata_ = std::move(*metadata);

  // The header size counts from the start of the file; one public account counts the bytes
  // after the field instead. The header hash tells the two apart when they round differently.
  const uint64_t size_field = metadata_.header_size;
  const uint64_t direct = (size_field + kBlockSize - 1) & ~uint64_t{kBlockSize - 1};
  const uint64_t after_field = (size_field + 0x344 + kBlockSize - 1) & ~uint64_t{kBlockSize - 1};
  std::vector<uint64_t> candidates{direct};
  if (after_field != direct) candidates.push_back(after_field);
  bool any_in_file = false;
  for (uint64_t candidate : candidates) {
    if (candidate > header_.size()) continue;
    any_in_file = true;
    std::span<const uint8_t> covered(header_.data() + 0x344, candidate - 0x344);
    if (Sha1Matches(covered, metadata_.content_id.data())) {
      data_start_ = candidate;
      readings_.first_table_address = static_cast<uint32_t>(candidate);
      readings_.header_size_counts_after_field = candidate != direct;
      break;
    }
  }
  if (data_start_ == 0) {
    if (!any_in_file) {
      return std::unexpected(
          Fail(ErrorCode::kCorrupt, fmt::format("the file ends inside the header (before 0x{:X})", direct)));
    }
    return std::unexpected(Fail(ErrorCode::kCorrupt, "the header hash at 0x32C does not match the header"));
  }

  const VolumeDescriptor& v = metadata_.volume;
  if (metadata_.descriptor_type == 1) {
    return std::unexpected(Fail(ErrorCode::kNotSupported, "an SVOD volume (data in separate files), not STFS"));
  }
  if (metadata_.descriptor_type != 0) {
    return std::unexpected(
        Fail(ErrorCode::kCorrupt, fmt::format("unknown volume descriptor type {}", metadata_.descriptor_type)));
  }
  if (v.descriptor_size != 0x24) {
    return std::unexpected(
        Fail(ErrorCode::kCorrupt, fmt::format("volume descriptor size 0x{:X} is not 0x24", v.descriptor_size)));
  }
  const uint64_t total = uint64_t{v.allocated_blocks} + v.unallocated_blocks;
  if (total > kMaxBlocks) {
    return std::unexpected(
        Fail(ErrorCode::kCorrupt, fmt::format("{} blocks exceed the largest package ({})", total, kMaxBlocks)));
  }
  return {};
}

Expected<void> PackageState::ChooseFileTableFields() {
  // The two file-table fields are read little-endian; a package whose values only make
  // sense big-endian (inside the allocated blocks) shows the other reading.
  const VolumeDescriptor& v = metadata_.volume;
  const uint64_t total = uint64_t{v.allocated_blocks} + v.unallocated_blocks;
  auto sane = [&](uint32_t count, uint32_t start) {
    return count >= 1 && count <= v.allocated_blocks && start < total;
  };
  const uint32_t be_count = LoadBe<uint16_t>(v.file_table_block_count_bytes.data());
  const uint32_t be_start = Be24(v.file_table_block_number_bytes.data());
  if (sane(v.file_table_block_count, v.file_table_block_number)) {
    file_table_count_ = v.file_table_block_count;
    file_table_start_ = v.file_table_block_number;
  } else if (sane(be_count, be_start)) {
    file_table_count_ = be_count;
    file_table_start_ = be_start;
    readings_.file_table_fields_big_endian = true;
  } else {
    return std::unexpected(Fail(ErrorCode::kCorrupt,
                                fmt::format("file table ({} blocks from block {}) lies outside the {} allocated blocks",
                                            v.file_table_block_count, v.file_table_block_number, v.allocated_blocks)));
  }
  return {};
}

uint64_t PackageState::DataPhysical(uint32_t n) const {
  uint64_t p = n + (uint64_t{n / kHashEntries} + 1) * copies_;
  if (n >= kHashEntries) p += (uint64_t{n / kLevel1Span} + 1) * copies_;
  if (n >= kLevel1Span) p += copies_;
  return p;
}

uint64_t PackageState::TablePhysical(uint8_t level, uint32_t index) const {
  if (level == 2) return S1();
  if (level == 1) return index == 0 ? S0() : index * S1() + copies_;
  if (index == 0) return 0;
  const uint64_t n = uint64_t{index} * kHashEntries;
  uint64_t p = index * S0() + (n / kLevel1Span + 1) * copies_;
  if (n >= kLevel1Span) p += copies_;
  return p;
}

Expected<void> PackageState::ChooseLayout() {
  // Bit 0 of the separation byte gives the number of table copies and bit 1 the current top
  // copy; the allocated count gives the depth of the tree. Each is confirmed by the top hash
  // (and the file table's first block, which tells the copy counts apart at depth 0), and
  // the other readings are tried when it does not match.
  const VolumeDescriptor& v = metadata_.volume;
  const uint8_t flag_copies = (v.block_separation & 1) ? 1 : 2;
  const uint8_t flag_copy = (v.block_separation & 2) ? 1 : 0;
  const uint64_t total = uint64_t{v.allocated_blocks} + v.unallocated_blocks;
  std::vector<Layout> candidates;
  for (uint8_t copies : {flag_copies, static_cast<uint8_t>(3 - flag_copies)}) {
    for (uint8_t level : {LevelFor(v.allocated_blocks), LevelFor(total)}) {
      for (uint8_t copy : {flag_copy, static_cast<uint8_t>(1 - flag_copy)}) {
        if (copies == 1 && copy == 1) continue;
        Layout layout{copies, level, copies == 1 ? uint8_t{0} : copy};
        bool seen = std::any_of(candidates.begin(), candidates.end(), [&](const Layout& l) {
          return l.copies == layout.copies && l.top_level == layout.top_level && l.top_copy == layout.top_copy;
        });
        if (!seen) candidates.push_back(layout);
      }
    }
  }

  std::optional<Error> first_error;
  bool any_top_in_file = false;
  for (const Layout& layout : candidates) {
    copies_ = layout.copies;
    top_level_ = layout.top_level;
    const uint64_t physical = layout.top_level == 0 ? 0 : layout.top_level == 1 ? S0() : S1();
    const uint64_t offset = OffsetOf(physical + layout.top_copy);
    if (offset + kBlockSize > file_.size()) continue;
    any_top_in_file = true;
    auto block = std::make_unique<std::array<uint8_t, kBlockSize>>();
    if (auto read = file_.ReadExact(offset, *block); !read) return std::unexpected(read.error());
    if (!Sha1Matches(*block, v.top_hash.data())) continue;

    block_limit_ = static_cast<uint32_t>(std::min<uint64_t>(total, CapacityOf(top_level_)));
    for (uint8_t level = 0; level < 3; ++level) {
      tables_[level].clear();
      if (level <= top_level_) tables_[level].resize(TablesAt(level, block_limit_));
    }
    tables_[top_level_][0] = std::move(block);
    std::array<uint8_t, kBlockSize> first{};
    Expected<void> check;
    if (file_table_start_ >= block_limit_) {
      check = std::unexpected(
          Fail(ErrorCode::kCorrupt, fmt::format("file table block {} is outside the hash tree", file_table_start_)));
    } else {
      check = ReadBlocks(file_table_start_, 1, first.data());
    }
    if (check) {
      readings_.tables_per_level = copies_;
      readings_.tables_per_level_from_flag = copies_ == flag_copies;
      readings_.top_level = top_level_;
      readings_.top_level_from_allocated = top_level_ == LevelFor(v.allocated_blocks);
      readings_.top_copy = layout.top_copy;
      readings_.top_copy_from_flag = copies_ == 1 || layout.top_copy == flag_copy;
      return {};
    }
    if (!first_error) first_error = check.error();
  }
  for (auto& level : tables_) level.clear();
  if (first_error) return std::unexpected(*first_error);
  if (!any_top_in_file) {
    return std::unexpected(Fail(ErrorCode::kCorrupt, "the file ends before its top hash table (truncated)"));
  }
  return std::unexpected(Fail(ErrorCode::kCorrupt, "no hash table matches the top hash of the volume descriptor"));
}

Expected<const uint8_t*> PackageState::Table(uint8_t level, uint32_t index) const {
  std::lock_guard lock(table_mutex_);
  return TableLocked(level, index);
}

Expected<const uint8_t*> PackageState::TableLocked(uint8_t level, uint32_t index) const {
  if (level > top_level_ || index >= tables_[level].size()) {
    return std::unexpected(
        Fail(ErrorCode::kCorrupt, fmt::format("level-{} hash table {} is outside the hash tree", level, index)));
  }
  if (tables_[level][index]) return tables_[level][index]->data();
  auto parent = TableLocked(static_cast<uint8_t>(level + 1), index / kHashEntries);
  if (!parent) return std::unexpected(parent.error());
  const uint8_t* entry = *parent + (index % kHashEntries) * kHashEntrySize;
  // With two copies, status bit 0x40 of the parent entry names the current copy; the hash
  // decides when it does not.
  const uint8_t preferred = copies_ == 2 && (entry[0x14] & 0x40) ? 1 : 0;
  const uint64_t physical = TablePhysical(level, index);
  auto block = std::make_unique<std::array<uint8_t, kBlockSize>>();
  for (uint8_t attempt = 0; attempt < copies_; ++attempt) {
    const uint8_t copy = attempt == 0 ? preferred : static_cast<uint8_t>(1 - preferred);
    const uint64_t offset = OffsetOf(physical + copy);
    if (offset + kBlockSize > file_.size()) {
      return std::unexpected(Fail(
          ErrorCode::kCorrupt,
          fmt::format("level-{} hash table {} (block at 0x{:X}) lies past the end of the file", level, index, offset)));
    }
    if (auto read = file_.ReadExact(offset, *block); !read) return std::unexpected(read.error());
    if (Sha1Matches(*block, entry)) {
      tables_[level][index] = std::move(block);
      return tables_[level][index]->data();
    }
  }
  return std::unexpected(
      Fail(ErrorCode::kCorrupt, fmt::format("level-{} hash table {} (block at 0x{:X}) does not match its hash", level,
                                            index, OffsetOf(physical + preferred))));
}

Expected<const uint8_t*> PackageState::HashEntry(uint32_t n) const {
  auto table = Table(0, n / kHashEntries);
  if (!table) return std::unexpected(table.error());
  return *table + (n % kHashEntries) * kHashEntrySize;
}

Expected<void> PackageState::ReadBlocks(uint32_t n, uint32_t count, uint8_t* out) const {
  const uint64_t offset = OffsetOf(DataPhysical(n));
  const uint64_t length = uint64_t{count} * kBlockSize;
  if (offset + length > file_.size()) {
    return std::unexpected(
        Fail(ErrorCode::kCorrupt, fmt::format("data block {} (at 0x{:X}) lies past the end of the file", n, offset)));
  }
  auto table = Table(0, n / kHashEntries);
  if (!table) return std::unexpected(table.error());
  if (auto read = file_.ReadExact(offset, {out, length}); !read) return std::unexpected(read.error());
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* entry = *table + ((n + i) % kHashEntries) * kHashEntrySize;
    if (!Sha1Matches({out + uint64_t{i} * kBlockSize, kBlockSize}, entry)) {
      return std::unexpected(Fail(ErrorCode::kCorrupt, fmt::format("data block {} (at 0x{:X}) does not match its hash",
                                                                   n + i, offset + uint64_t{i} * kBlockSize)));
    }
  }
  return {};
}

Expected<std::vector<Extent>> PackageState::WalkChain(uint32_t start, uint32_t count, bool little_endian,
                                                      ChainFault& fault, std::string_view what) {
  fault = ChainFault::kNone;
  if (visit_stamp_.size() < block_limit_) visit_stamp_.assign(block_limit_, 0);
  const uint32_t id = ++chain_id_;
  std::vector<Extent> extents;
  uint32_t b = start;
  for (uint32_t i = 0; i < count; ++i) {
    if (b >= block_limit_) {
      fault = ChainFault::kRange;
      return std::unexpected(Fail(ErrorCode::kCorrupt, fmt::format("{}: block {} is past the last block {}", what, b,
                                                                   block_limit_ == 0 ? 0 : block_limit_ - 1)));
    }
    if (visit_stamp_[b] == id) {
      fault = ChainFault::kLoop;
      return std::unexpected(
          Fail(ErrorCode::kCorrupt, fmt::format("{}: the block chain loops back to block {}", what, b)));
    }
    visit_stamp_[b] = id;
    if (!extents.empty() && extents.back().data_block + extents.back().count == b) {
      ++extents.back().count;
    } else {
      extents.push_back({i, b, 1});
    }
    if (i + 1 == count) break;
    auto entry = HashEntry(b);
    if (!entry) {
      fault = ChainFault::kOther;
      return std::unexpected(entry.error());
    }
    b = little_endian ? Le24(*entry + 0x15) : Be24(*entry + 0x15);
  }
  return extents;
}

Expected<std::vector<Extent>> PackageState::Chain(uint32_t start, uint32_t count, std::string_view what) {
  // Next-block links are read big-endian. A chain that leaves the package that way but
  // stays inside it read little-endian shows that the package uses the other order.
  ChainFault fault;
  auto extents = WalkChain(start, count, readings_.next_block_little_endian, fault, what);
  if (extents || fault != ChainFault::kRange) return extents;
  ChainFault other_fault;
  auto other = WalkChain(start, count, !readings_.next_block_little_endian, other_fault, what);
  if (!other) return extents;
  readings_.next_block_little_endian = !readings_.next_block_little_endian;
  return other;
}

Expected<void> PackageState::ReadFileTable() {
  auto chain = Chain(file_table_start_, file_table_count_, "file table");
  if (!chain) return std::unexpected(chain.error());
  std::vector<uint8_t> table;
  try {
    table.resize(uint64_t{file_table_count_} * kBlockSize);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Fail(ErrorCode::kOutOfMemory, "file table is too large"));
  }
  for (const Extent& e : *chain) {
    for (uint32_t done = 0; done < e.count;) {
      const uint32_t n = e.data_block + done;
      const uint32_t run = std::min({e.count - done, kHashEntries - n % kHashEntries, kMaxBatchBlocks});
      if (auto ok = ReadBlocks(n, run, table.data() + uint64_t{e.file_block + done} * kBlockSize); !ok) {
        return std::unexpected(ok.error());
      }
      done += run;
    }
  }

  const uint32_t slots = file_table_count_ * kEntriesPerBlock;
  std::vector<uint32_t> slot_nodes(slots, kNoNode);
  table_flags_.resize(slots);
  for (uint32_t slot = 0; slot < slots; ++slot) table_flags_[slot] = table[uint64_t{slot} * kFileEntrySize + 0x28];
  for (uint32_t slot = 0; slot < slots; ++slot) {
    if (auto ok = AddEntry(slot, table.data() + uint64_t{slot} * kFileEntrySize, slot_nodes); !ok) {
      return std::unexpected(ok.error());
    }
  }

  // Time stamps: the order (date << 16) | time unless the other order fits more of them.
  int valid = 0, valid_swapped = 0;
  for (const PackageEntry& e : entries_) {
    for (uint32_t raw : {e.update_time_raw, e.access_time_raw}) {
      valid += DecodePackageTime(raw, false).has_value();
      valid_swapped += DecodePackageTime(raw, true).has_value();
    }
  }
  readings_.time_halves_swapped = valid_swapped > valid;
  for (PackageEntry& e : entries_) {
    e.update_time = DecodePackageTime(e.update_time_raw, readings_.time_halves_swapped);
    e.access_time = DecodePackageTime(e.access_time_raw, readings_.time_halves_swapped);
  }
  return {};
}

Expected<void> PackageState::AddEntry(uint32_t slot, const uint8_t* e, std::vector<uint32_t>& slot_nodes) {
  const uint8_t flags = e[0x28];
  const uint32_t length = flags & 0x3F;
  if (length == 0) return {};  // unused or deleted slot
  if (length > kMaxNameLength) {
    return std::unexpected(Fail(ErrorCode::kCorrupt, fmt::format("file table entry {}: name length {} exceeds {}", slot,
                                                                 length, kMaxNameLength)));
  }
  std::string name(reinterpret_cast<const char*>(e), length);
  if (auto problem = NameProblem(name)) {
    return std::unexpected(Fail(
        ErrorCode::kCorrupt, fmt::format("file table entry {}: name \"{}\" has {}", slot, Printable(name), *problem)));
  }
  const bool directory = (flags & 0x80) != 0;
  const bool consecutive = (flags & 0x40) != 0;
  const uint32_t blocks = Le24(e + 0x29);
  const uint32_t blocks_again = Le24(e + 0x2C);
  const uint32_t start = Le24(e + 0x2F);
  const uint16_t parent_slot = LoadBe<uint16_t>(e + 0x32);
  const uint32_t size = LoadBe<uint32_t>(e + 0x34);

  uint32_t parent = kNoNode;
  if (parent_slot != kRootParent) {
    if (parent_slot >= slot) {
      return std::unexpected(
          Fail(ErrorCode::kCorrupt, fmt::format("file table entry {} (\"{}\"): parent index {} is not an earlier entry",
                                                slot, Printable(name), parent_slot)));
    }
    parent = slot_nodes[parent_slot];
    if (parent == kNoNode) {
      return std::unexpected(Fail(
          ErrorCode::kCorrupt,
          fmt::format("file table entry {} (\"{}\"): parent entry {} is unused", slot, Printable(name), parent_slot)));
    }
    if (!entries_[parent].is_directory) {
      // Flag 0x80 marks directories; a parent with only 0x40 set would show the reading in
      // which bit 6 is the directory bit, so the message gives the flags.
      const uint8_t parent_flags = table_flags_[parent_slot];
      return std::unexpected(
          Fail(ErrorCode::kCorrupt, fmt::format("file table entry {} (\"{}\"): parent entry {} is not a directory "
                                                "(flags 0x{:02X})",
                                                slot, Printable(name), parent_slot, parent_flags)));
    }
  }

  Node node;
  node.parent = parent;
  node.name = name;
  std::string path = parent == kNoNode ? name : entries_[parent].path + '\\' + name;
  if (path.size() > kMaxPathLength) {
    return std::unexpected(Fail(
        ErrorCode::kCorrupt, fmt::format("file table entry {}: path is longer than {} bytes", slot, kMaxPathLength)));
  }
  node.key = parent == kNoNode ? string::utf8_lower(name) : nodes_[parent].key + '\\' + string::utf8_lower(name);
  if (by_key_.contains(node.key)) {
    return std::unexpected(
        Fail(ErrorCode::kCorrupt, fmt::format("file table entry {}: \"{}\" appears twice", slot, Printable(path))));
  }

  PackageEntry entry;
  entry.path = std::move(path);
  entry.is_directory = directory;
  entry.index = slot;
  entry.update_time_raw = LoadBe<uint32_t>(e + 0x38);
  entry.access_time_raw = LoadBe<uint32_t>(e + 0x3C);
  if (!directory) {
    entry.size = size;
    const uint32_t needed = static_cast<uint32_t>((uint64_t{size} + kBlockSize - 1) / kBlockSize);
    if (needed > std::max(blocks, blocks_again)) {
      return std::unexpected(Fail(
          ErrorCode::kCorrupt, fmt::format("file table entry {} (\"{}\"): size {} needs {} blocks but it has {}", slot,
                                           Printable(entry.path), size, needed, std::max(blocks, blocks_again))));
    }
    const std::string what = fmt::format("file \"{}\"", Printable(entry.path));
    if (needed > 0) {
      if (consecutive) {
        if (uint64_t{start} + needed > block_limit_) {
          return std::unexpected(Fail(ErrorCode::kCorrupt, fmt::format("{}: blocks {}..{} are past the last block {}",
                                                                       what, start, uint64_t{start} + needed - 1,
                                                                       block_limit_ == 0 ? 0 : block_limit_ - 1)));
        }
        node.extents.push_back({0, start, needed});
      } else {
        auto chain = Chain(start, needed, what);
        if (!chain) return std::unexpected(chain.error());
        node.extents = std::move(*chain);
      }
      // Every block of the file must lie inside the file; the last block of each run is the
      // furthest out (positions grow with block numbers).
      for (const Extent& x : node.extents) {
        const uint32_t last = x.data_block + x.count - 1;
        const uint64_t end = OffsetOf(DataPhysical(last)) + kBlockSize;
        if (end > file_.size()) {
          return std::unexpected(Fail(
              ErrorCode::kCorrupt, fmt::format("{}: block {} lies past the end of the file (truncated)", what, last)));
        }
      }
    }
    ++file_count_;
    total_file_size_ += size;
  }

  const uint32_t index = static_cast<uint32_t>(nodes_.size());
  by_key_.emplace(node.key, index);
  if (parent == kNoNode) {
    root_children_.push_back(index);
  } else {
    nodes_[parent].children.push_back(index);
  }
  nodes_.push_back(std::move(node));
  entries_.push_back(std::move(entry));
  slot_nodes[slot] = index;
  return {};
}

Expected<uint32_t> PackageState::Find(std::string_view path) const {
  auto key = LookupKey(path);
  if (!key) return std::unexpected(Fail(key.error().kind(), key.error().message));
  if (key->empty()) return kNoNode;
  auto it = by_key_.find(*key);
  if (it == by_key_.end()) {
    return std::unexpected(Fail(ErrorCode::kNotFound, fmt::format("no entry '{}'", path)));
  }
  return it->second;
}

std::vector<PackageEntry> PackageState::Children(uint32_t node) const {
  const std::vector<uint32_t>& children = node == kNoNode ? root_children_ : nodes_[node].children;
  std::vector<PackageEntry> out;
  out.reserve(children.size());
  for (uint32_t child : children) out.push_back(entries_[child]);
  return out;
}

Expected<size_t> PackageState::ReadAt(uint32_t node, uint64_t offset, std::span<uint8_t> out) const {
  const PackageEntry& entry = entries_[node];
  if (entry.is_directory)
    return std::unexpected(Fail(ErrorCode::kInvalidArgument, fmt::format("'{}' is a directory", entry.path)));
  if (offset >= entry.size) return size_t{0};
  const size_t length = static_cast<size_t>(std::min<uint64_t>(out.size(), entry.size - offset));
  const std::vector<Extent>& extents = nodes_[node].extents;
  std::array<uint8_t, kBlockSize> scratch;
  size_t done = 0;
  while (done < length) {
    const uint64_t position = offset + done;
    const uint32_t file_block = static_cast<uint32_t>(position / kBlockSize);
    const size_t within = static_cast<size_t>(position % kBlockSize);
    auto it = std::upper_bound(extents.begin(), extents.end(), file_block,
                               [](uint32_t b, const Extent& x) { return b < x.file_block; });
    const Extent& x = *std::prev(it);
    const uint32_t n = x.data_block + (file_block - x.file_block);
    // Blocks of one level-0 group lie side by side in the file.
    const uint32_t contiguous = std::min(x.count - (file_block - x.file_block), kHashEntries - n % kHashEntries);
    if (within == 0 && length - done >= kBlockSize) {
      const uint32_t count =
          static_cast<uint32_t>(std::min<uint64_t>({contiguous, (length - done) / kBlockSize, kMaxBatchBlocks}));
      if (auto ok = ReadBlocks(n, count, out.data() + done); !ok) return std::unexpected(ok.error());
      done += size_t{count} * kBlockSize;
    } else {
      if (auto ok = ReadBlocks(n, 1, scratch.data()); !ok) return std::unexpected(ok.error());
      const size_t take = std::min(kBlockSize - within, length - done);
      std::copy_n(scratch.data() + within, take, out.data() + done);
      done += take;
    }
  }
  return length;
}

namespace {

// Reads the chunks of an extraction ahead of the writer on a few threads, so hashing
// overlaps with writing. Chunks are handed out in order.
class ChunkReader {
 public:
  struct Chunk {
    uint32_t node;
    uint64_t offset;
    uint32_t length;
  };
  using ReadFn = std::function<Expected<size_t>(const Chunk&, std::span<uint8_t>)>;

  ChunkReader(std::span<const Chunk> chunks, unsigned workers, ReadFn read)
      : chunks_(chunks), read_(std::move(read)), slots_(std::max(1u, workers * 2)) {
    for (Slot& slot : slots_) slot.buffer.resize(kChunkBytes);
    for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
  }
  ~ChunkReader() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    free_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  // The bytes of chunk i; chunks are taken in order, each released before the next.
  Expected<std::span<const uint8_t>> Take(size_t i) {
    Slot& slot = slots_[i % slots_.size()];
    if (threads_.empty()) {
      auto got = read_(chunks_[i], {slot.buffer.data(), chunks_[i].length});
      if (!got) return std::unexpected(got.error());
      return std::span<const uint8_t>(slot.buffer.data(), chunks_[i].length);
    }
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return slot.index == i; });
    if (slot.error) return std::unexpected(*slot.error);
    return std::span<const uint8_t>(slot.buffer.data(), chunks_[i].length);
  }
  void Release(size_t i) {
    {
      std::lock_guard lock(mutex_);
      released_ = i + 1;
    }
    free_.notify_all();
  }

 private:
  struct Slot {
    std::vector<uint8_t> buffer;
    size_t index = SIZE_MAX;
    std::optional<Error> error;
  };

  void Work() {
    for (;;) {
      size_t i;
      {
        std::unique_lock lock(mutex_);
        free_.wait(lock, [&] { return stop_ || next_ >= chunks_.size() || next_ < released_ + slots_.size(); });
        if (stop_ || next_ >= chunks_.size()) return;
        i = next_++;
      }
      Slot& slot = slots_[i % slots_.size()];
      auto got = read_(chunks_[i], {slot.buffer.data(), chunks_[i].length});
      {
        std::lock_guard lock(mutex_);
        slot.error = got ? std::nullopt : std::optional<Error>(got.error());
        slot.index = i;
      }
      ready_.notify_all();
    }
  }

  std::span<const Chunk> chunks_;
  ReadFn read_;
  std::vector<Slot> slots_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable ready_, free_;
  size_t next_ = 0;
  size_t released_ = 0;
  bool stop_ = false;
};

Error FsError(ErrorCode code, const std::string& what, const std::error_code& ec) {
  return Error(code, what + ": " + ec.message());
}

}  // namespace

Expected<void> PackageState::WriteTree(const fs::path& root) const {
  std::vector<fs::path> paths(nodes_.size());
  for (size_t i = 0; i < nodes_.size(); ++i) {
    const Node& node = nodes_[i];
    paths[i] = (node.parent == kNoNode ? root : paths[node.parent]) / node.name;
    if (entries_[i].is_directory) {
      std::error_code ec;
      if (!fs::create_directory(paths[i], ec) || ec) {
        return std::unexpected(FsError(ErrorCode::kIo, "cannot create directory '" + paths[i].string() + "'",
                                       ec ? ec : std::make_error_code(std::errc::file_exists)));
      }
    }
  }

  std::vector<ChunkReader::Chunk> chunks;
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (entries_[i].is_directory) continue;
    for (uint64_t offset = 0; offset < entries_[i].size; offset += kChunkBytes) {
      chunks.push_back({static_cast<uint32_t>(i), offset,
                        static_cast<uint32_t>(std::min<uint64_t>(kChunkBytes, entries_[i].size - offset))});
    }
  }
  // Hashing dominates: readers on other processors keep the writer busy.
  const unsigned processors = UsableProcessors();
  const unsigned workers = chunks.size() < 2 || processors < 2 ? 0 : std::min(processors, 4u);
  ChunkReader reader(chunks, workers, [this](const ChunkReader::Chunk& c, std::span<uint8_t> out) {
    return ReadAt(c.node, c.offset, out);
  });

  size_t next_chunk = 0;
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (entries_[i].is_directory) continue;
    auto file = NewFile::Create(paths[i]);
    if (!file) return std::unexpected(file.error());
    while (next_chunk < chunks.size() && chunks[next_chunk].node == i) {
      auto bytes = reader.Take(next_chunk);
      if (!bytes) return std::unexpected(bytes.error());
      if (auto ok = file->Write(*bytes); !ok) return std::unexpected(ok.error());
      reader.Release(next_chunk);
      ++next_chunk;
    }
    if (auto ok = file->Close(); !ok) return std::unexpected(ok.error());
  }
  return {};
}

Expected<void> PackageState::ExtractTo(const fs::path& directory) const {
  auto done = Extract(directory);
  if (!done && done.error().message.find(name_) == std::string::npos) {
    return std::unexpected(Fail(done.error().kind(), "extraction failed: " + done.error().message));
  }
  return done;
}

Expected<void> PackageState::Extract(const fs::path& directory) const {
  if (directory.empty()) return std::unexpected(Error(ErrorCode::kInvalidArgument, "no extraction directory given"));
  std::error_code ec;
  fs::path target = fs::absolute(directory, ec);
  if (ec)
    return std::unexpected(
        FsError(ErrorCode::kInvalidArgument, "bad extraction directory '" + directory.string() + "'", ec));
  target = target.lexically_normal();
  if (!target.has_filename()) target = target.parent_path();
  if (target == target.root_path()) {
    return std::unexpected(Error(ErrorCode::kInvalidArgument, "cannot extract into the root directory"));
  }
  const fs::path parent = target.parent_path();

  const fs::file_status status = fs::symlink_status(target, ec);
  const bool target_exists = fs::exists(status);
  const bool target_is_link = fs::is_symlink(status);
  if (target_exists && !fs::is_directory(fs::status(target, ec))) {
    return std::unexpected(Error(ErrorCode::kAlreadyExists, "'" + target.string() + "' exists and is not a directory"));
  }
  bool target_empty = true;
  if (target_exists) {
    for (const fs::directory_entry& existing : fs::directory_iterator(target, ec)) {
      target_empty = false;
      const std::string name = existing.path().filename().string();
      for (uint32_t child : root_children_) {
        if (string::utf8_equal_case(name, nodes_[child].name)) {
          return std::unexpected(
              Error(ErrorCode::kAlreadyExists, fmt::format("'{}' exists already in '{}'", name, target.string())));
        }
      }
    }
    if (ec) return std::unexpected(FsError(ErrorCode::kIo, "cannot list '" + target.string() + "'", ec));
  }

  // Missing ancestors are created, and removed again when the extraction fails.
  std::vector<fs::path> created;
  ScopeGuard remove_created([&created] {
    std::error_code ignored;
    for (auto it = created.rbegin(); it != created.rend(); ++it) fs::remove(*it, ignored);
  });
  {
    std::vector<fs::path> missing;
    for (fs::path p = parent; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
      missing.push_back(p);
      if (p == p.root_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (!fs::create_directory(*it, ec) && ec) {
        return std::unexpected(FsError(ErrorCode::kIo, "cannot create '" + it->string() + "'", ec));
      }
      created.push_back(*it);
    }
  }

  // Everything is written into a staging directory beside the target, then moved in.
  fs::path staging;
  std::random_device random;
  for (int attempt = 0;; ++attempt) {
    staging = parent / fmt::format(".{}.extract-{:08x}", target.filename().string(), random());
    if (fs::create_directory(staging, ec)) break;
    if (ec || attempt >= 16) {
      return std::unexpected(FsError(ErrorCode::kIo, "cannot create a staging directory in '" + parent.string() + "'",
                                     ec ? ec : std::make_error_code(std::errc::file_exists)));
    }
  }
  std::vector<std::pair<fs::path, fs::path>> moved;
  ScopeGuard remove_staging([&] {
    std::error_code ignored;
    for (const auto& [from, to] : moved) fs::rename(to, from, ignored);
    fs::remove_all(staging, ignored);
  });

  if (auto ok = WriteTree(staging); !ok) return std::unexpected(ok.error());

  // A missing target or an empty directory is replaced by the staging directory in one
  // step; otherwise (or through a symbolic link) the top-level entries are moved one by one.
  if (!target_exists || (target_empty && !target_is_link)) {
    fs::rename(staging, target, ec);
    if (ec)
      return std::unexpected(
          FsError(ErrorCode::kIo, "cannot move the extracted files to '" + target.string() + "'", ec));
  } else {
    for (uint32_t child : root_children_) {
      fs::path from = staging / nodes_[child].name, to = target / nodes_[child].name;
      if (fs::exists(fs::symlink_status(to, ec))) {
        return std::unexpected(
            Error(ErrorCode::kAlreadyExists, "'" + to.string() + "' appeared during the extraction"));
      }
      fs::rename(from, to, ec);
      if (ec) return std::unexpected(FsError(ErrorCode::kIo, "cannot move '" + from.string() + "'", ec));
      moved.emplace_back(from, to);
    }
    moved.clear();
    fs::remove(staging, ec);
  }
  remove_staging.Dismiss();
  remove_created.Dismiss();
  return {};
}

}  // namespace detail

// --- PackageFile / Package ------------------------------------------------------------

Expected<size_t> PackageFile::ReadAt(uint64_t offset, std::span<uint8_t> out) const {
  return state_->ReadAt(node_, offset, out);
}

Package::Package(std::shared_ptr<const detail::PackageState> state) : state_(std::move(state)) {}
Package::Package(Package&&) noexcept = default;
Package& Package::operator=(Package&&) noexcept = default;
Package::~Package() = default;

const fs::path& Package::path() const { return state_->path(); }
const PackageMetadata& Package::metadata() const { return state_->metadata(); }
const PackageReadings& Package::readings() const { return state_->readings(); }
std::span<const PackageEntry> Package::entries() const { return state_->entries(); }
uint64_t Package::file_count() const { return state_->file_count(); }
uint64_t Package::total_file_size() const { return state_->total_file_size(); }

Expected<PackageEntry> Package::Stat(std::string_view path) const {
  auto node = state_->Find(path);
  if (!node) return std::unexpected(node.error());
  if (*node == kNoNode) {
    PackageEntry root;
    root.is_directory = true;
    root.index = kNoNode;
    return root;
  }
  return state_->entry(*node);
}

Expected<std::vector<PackageEntry>> Package::List(std::string_view directory) const {
  auto node = state_->Find(directory);
  if (!node) return std::unexpected(node.error());
  if (*node != kNoNode && !state_->entry(*node).is_directory) {
    return MakeError(ErrorCode::kInvalidArgument, fmt::format("'{}' is not a directory", directory));
  }
  return state_->Children(*node);
}

Expected<PackageFile> Package::OpenFile(std::string_view path) const {
  auto node = state_->Find(path);
  if (!node) return std::unexpected(node.error());
  if (*node == kNoNode || state_->entry(*node).is_directory) {
    return MakeError(ErrorCode::kInvalidArgument, fmt::format("'{}' is a directory", path));
  }
  return PackageFile(state_, *node, state_->entry(*node).size);
}

Expected<std::vector<uint8_t>> Package::ReadFile(std::string_view path) const {
  auto file = OpenFile(path);
  if (!file) return std::unexpected(file.error());
  std::vector<uint8_t> bytes;
  try {
    bytes.resize(file->size());
  } catch (const std::bad_alloc&) {
    return MakeError(ErrorCode::kOutOfMemory, fmt::format("'{}' is too large to read at once", path));
  }
  auto got = file->ReadAt(0, bytes);
  if (!got) return std::unexpected(got.error());
  return bytes;
}

Expected<void> Package::ExtractTo(const fs::path& directory) const { return state_->ExtractTo(directory); }

Expected<Package> OpenPackage(const fs::path& path) {
  auto state = detail::PackageState::Open(path);
  if (!state) return std::unexpected(state.error());
  return Package(std::move(*state));
}

}  // namespace orb::refhost::stfs
