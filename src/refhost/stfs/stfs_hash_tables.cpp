// The hash tables of a package: where tables and data blocks lie, which copy of each table is
// current, block hashes, and the block chains that the next-block links of hash entries form.
#include "refhost/stfs/stfs_package_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "refhost/stfs/stfs_bytes.h"

namespace orb::refhost::stfs::detail {

using bytes::Be24;
using bytes::Le24;
using bytes::Sha1Matches;

namespace {

// Smallest tree depth that covers the block count; a count exactly equal to a level's span still
// fits that level.
uint8_t LevelFor(uint64_t blocks) { return blocks <= kHashEntries ? 0 : blocks <= kLevel1Span ? 1 : 2; }

uint64_t CapacityOf(uint8_t level) { return level == 0 ? kHashEntries : level == 1 ? kLevel1Span : kMaxBlocks; }

uint64_t TablesAt(uint8_t level, uint64_t blocks) {
  // The span is how many data blocks one table of the level covers. Rounding up makes kHashEntries
  // + 1 blocks need two level-0 tables, and the minimum of 1 keeps a slot for the top table even
  // with no blocks.
  const uint64_t span = level == 0 ? kHashEntries : level == 1 ? kLevel1Span : kMaxBlocks;
  return std::max<uint64_t>(1, (blocks + span - 1) / span);
}

}  // namespace

// Turns a data block number into its position in the block area by adding the tables stored before
// it. A level-0 table precedes each group of kHashEntries blocks, the first level-1 table comes
// after the first group, and the level-2 table after the first kLevel1Span blocks. Block 0 lands
// at 1 with one copy and at 2 with two; block kHashEntries is preceded by two level-0 tables and
// one level-1 table, so it moves by three times copies_.
uint64_t PackageState::DataPhysical(uint32_t n) const {
  uint64_t p = n + (uint64_t{n / kHashEntries} + 1) * copies_;
  if (n >= kHashEntries) p += (uint64_t{n / kLevel1Span} + 1) * copies_;
  if (n >= kLevel1Span) p += copies_;
  return p;
}

// Gives the position of the first copy; a second copy is in the block right after it. This must
// agree with DataPhysical, which leaves the gaps that these tables fill.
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
        // A single-copy layout has no second copy to try.
        if (copies == 1 && copy == 1) continue;
        Layout layout{copies, level, copies == 1 ? uint8_t{0} : copy};
        // Both block counts often give the same depth, and a repeated layout would cost another
        // read and hash.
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
    // Set before the trial because the position calculations and ReadBlocks work from these
    // members.
    copies_ = layout.copies;
    top_level_ = layout.top_level;
    const uint64_t physical = layout.top_level == 0 ? 0 : layout.top_level == 1 ? S0() : S1();
    const uint64_t offset = OffsetOf(physical + layout.top_copy);
    // Not fatal, since another layout may put its top table earlier. The flag lets the final error
    // tell a cut-off file from a hash mismatch.
    if (offset + kBlockSize > file_.size()) continue;
    any_top_in_file = true;
    auto block = std::make_unique<std::array<uint8_t, kBlockSize>>();
    if (auto read = file_.ReadExact(offset, *block); !read) return std::unexpected(read.error());
    if (!Sha1Matches(*block, v.top_hash.data())) continue;

    // Capped at what the tree can address: a depth-0 tree describes at most kHashEntries blocks,
    // whatever the descriptor's total says.
    block_limit_ = static_cast<uint32_t>(std::min<uint64_t>(total, CapacityOf(top_level_)));
    for (uint8_t level = 0; level < 3; ++level) {
      tables_[level].clear();
      if (level <= top_level_) tables_[level].resize(TablesAt(level, block_limit_));
    }
    // Placing the verified top table here is what ends the recursion in TableLocked, because no
    // parent entry exists for it.
    tables_[top_level_][0] = std::move(block);
    std::array<uint8_t, kBlockSize> first{};
    Expected<void> check;
    if (file_table_start_ >= block_limit_) {
      check = std::unexpected(
          Fail(ErrorCode::kCorrupt, fmt::format("file table block {} is outside the hash tree", file_table_start_)));
    } else {
      // At depth 0 the first top copy is block 0 for either copy count, so its hash cannot
      // separate them. Data block 0 is then expected at 1 or at 2, and this read shows which
      // position matches the hash.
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
    // The flag reading is tried first, so the earliest error is the one that best describes the
    // package.
    if (!first_error) first_error = check.error();
  }
  // Drops tables left by a failed trial, so that later lookups are refused by the size check in
  // TableLocked.
  for (auto& level : tables_) level.clear();
  if (first_error) return std::unexpected(*first_error);
  if (!any_top_in_file) {
    return std::unexpected(Fail(ErrorCode::kCorrupt, "the file ends before its top hash table (truncated)"));
  }
  return std::unexpected(Fail(ErrorCode::kCorrupt, "no hash table matches the top hash of the volume descriptor"));
}

// Takes the lock once for the whole climb through the parents. The pointer stays valid after the
// unlock because a cached block keeps its address until ChooseLayout clears the tables.
Expected<const uint8_t*> PackageState::Table(uint8_t level, uint32_t index) const {
  std::lock_guard lock(table_mutex_);
  return TableLocked(level, index);
}

// Loads a table on first use, after loading its parent, whose entry holds the expected hash.
// Level-0 table kHashEntries + 3, for example, is checked by entry 3 of level-1 table 1. The
// caller must hold table_mutex_.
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
      // Cached after the hash matches, so a table found in the cache needs no second check. A
      // table that fails is not kept, and the next call reads it again.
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

// The range must stay within the blocks of one level-0 table: the offset is worked out once for n,
// and past the boundary the entry index would wrap to the start of the same table. `out` needs
// room for count blocks. After a hash mismatch it already holds the bytes read, so callers must
// discard them on error.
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

// Follows count blocks from start and returns them as merged extents; a count of 0 gives an empty
// list. `fault` tells Chain whether a failure could come from the wrong link byte order.
Expected<std::vector<Extent>> PackageState::WalkChain(uint32_t start, uint32_t count, bool little_endian,
                                                      ChainFault& fault, std::string_view what) {
  fault = ChainFault::kNone;
  if (visit_stamp_.size() < block_limit_) visit_stamp_.assign(block_limit_, 0);
  // A fresh id per walk marks the visited blocks, so the stamps need no clearing in between.
  // Stamps and counter are used without table_mutex_, so walks must not overlap.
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
    // Blocks 5, 6, 7, 20 become two extents: file block 0 at 5 with count 3, and file block 3 at
    // 20 with count 1.
    if (!extents.empty() && extents.back().data_block + extents.back().count == b) {
      ++extents.back().count;
    } else {
      extents.push_back({i, b, 1});
    }
    // The last block's link is not read, so whatever it holds cannot fail the walk.
    if (i + 1 == count) break;
    auto entry = HashEntry(b);
    if (!entry) {
      fault = ChainFault::kOther;
      return std::unexpected(entry.error());
    }
    // Bytes 00 00 05 are block 5 big-endian but 327680 little-endian, which leaves a smaller
    // package's range and so reveals the wrong order.
    b = little_endian ? Le24(*entry + 0x15) : Be24(*entry + 0x15);
  }
  return extents;
}

Expected<std::vector<Extent>> PackageState::Chain(uint32_t start, uint32_t count, std::string_view what) {
  // Next-block links are read big-endian. A chain that leaves the package that way but
  // stays inside it read little-endian shows that the package uses the other order.
  ChainFault fault;
  auto extents = WalkChain(start, count, readings_.next_block_little_endian, fault, what);
  // A loop or an unreadable table is reported as it is; leaving the range is the one fault that
  // leads to a retry.
  if (extents || fault != ChainFault::kRange) return extents;
  ChainFault other_fault;
  auto other = WalkChain(start, count, !readings_.next_block_little_endian, other_fault, what);
  // If both orders fail, the error of the current order is returned and the setting stays.
  if (!other) return extents;
  // Kept for the chains that follow, so they start with the order that worked.
  readings_.next_block_little_endian = !readings_.next_block_little_endian;
  return other;
}

}  // namespace orb::refhost::stfs::detail
