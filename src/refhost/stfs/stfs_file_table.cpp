// The file table of a package: its entries and their names, the directory tree built from
// them, and path lookups.
#include "refhost/stfs/stfs_package_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <new>
#include <optional>

#include "base/string_util.h"
#include "refhost/stfs/stfs_bytes.h"

namespace orb::refhost::stfs {

// The quote is passed along because callers put the result between double quotes in their
// messages.
std::string Printable(std::string_view name) { return string::EscapeControl(name, "\""); }

}  // namespace orb::refhost::stfs

namespace orb::refhost::stfs::detail {

using bytes::Le24;

namespace {

// A name of a file-table entry that is safe as one host path component.
std::optional<std::string> NameProblem(std::string_view name) {
  // Bytes are taken as unsigned so that values from 0x80 up, as in UTF-8 text, do not turn
  // negative and fall below 0x20. The returned text completes a message of the form "name ... has
  // ...".
  for (unsigned char c : name) {
    if (c == 0) return "a NUL byte";
    if (c < 0x20 || c == 0x7F) return fmt::format("control character 0x{:02X}", c);
    if (c == '/' || c == '\\') return "a path separator";
    if (c == ':') return "a drive or stream separator ':'";
  }
  // Tested against the whole name, so "..a" passes while ".." is refused.
  if (name == "." || name == "..") return "a relative path component";
  return std::nullopt;
}

// "a/B\\c" -> "a\\b\\c" folded for lookups; refuses "." and "..".
Expected<std::string> LookupKey(std::string_view path) {
  // Must spell a path the way AddEntry builds node.key: folded components joined by single
  // backslashes. Empty components are dropped, so "/a//B/" becomes "a\b", and "" or "/" gives an
  // empty key, which Find takes as the root.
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

// Needs the layout that ChooseLayout settles, since the chain walk and the block reads depend on
// the copy count and the hash tables. The whole table is loaded into memory first, then parsed
// slot by slot; the first bad entry fails the package.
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
      // A run stops at the end of the extent, at the end of the blocks covered by one hash table,
      // or at the batch limit, because ReadBlocks looks up one table and one file offset per call.
      // An extent of 5 blocks starting 2 before a table's boundary is read as 2 and then 3, batch
      // limit permitting.
      const uint32_t run = std::min({e.count - done, kHashEntries - n % kHashEntries, kMaxBatchBlocks});
      if (auto ok = ReadBlocks(n, run, table.data() + uint64_t{e.file_block + done} * kBlockSize); !ok) {
        return std::unexpected(ok.error());
      }
      done += run;
    }
  }

  const uint32_t slots = file_table_count_ * kEntriesPerBlock;
  // Maps table slots to node indexes. The two differ once a slot is unused, and such slots keep
  // kNoNode.
  std::vector<uint32_t> slot_nodes(slots, kNoNode);
  table_flags_.resize(slots);
  for (uint32_t slot = 0; slot < slots; ++slot) table_flags_[slot] = table[uint64_t{slot} * kFileEntrySize + 0x28];
  // Ascending order matters: an entry names its parent by slot, and AddEntry expects that slot to
  // have been handled already.
  for (uint32_t slot = 0; slot < slots; ++slot) {
    if (auto ok = AddEntry(slot, table.data() + uint64_t{slot} * kFileEntrySize, slot_nodes); !ok) {
      return std::unexpected(ok.error());
    }
  }

  // Time stamps: the order (date << 16) | time unless the other order fits more of them.
  int valid = 0, valid_swapped = 0;
  // The order is voted on over the whole table, so decoding waits for a second pass. A tie,
  // including a table without entries, keeps the normal order: 3 valid against 3 stays, 2 against
  // 3 swaps.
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

// Adds one slot to the tree. The checks come first and the key map, node lists and counters change
// after the last of them, so a refused entry leaves none of those half updated.
Expected<void> PackageState::AddEntry(uint32_t slot, const uint8_t* e, std::vector<uint32_t>& slot_nodes) {
  // One byte holds the name length in its low six bits and two flags above it: 0xC5 is a
  // directory, marked consecutive, with a 5-byte name.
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
    // Requiring an earlier slot rules out cycles and self-parenting, and means the parent's path
    // and key are complete when they are extended below.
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
  // The parent's key is folded already, so just the new name needs folding. Siblings that differ
  // in case alone, such as "A" and "a", share a key and are refused as duplicates.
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
    // Rounds up in 64 bits, since adding to a size near 4 GiB would wrap in 32. Size 0 needs 0
    // blocks and kBlockSize + 1 needs 2.
    const uint32_t needed = static_cast<uint32_t>((uint64_t{size} + kBlockSize - 1) / kBlockSize);
    // The entry stores its block count twice; the size is accepted if the larger of the two covers
    // it.
    if (needed > std::max(blocks, blocks_again)) {
      return std::unexpected(Fail(
          ErrorCode::kCorrupt, fmt::format("file table entry {} (\"{}\"): size {} needs {} blocks but it has {}", slot,
                                           Printable(entry.path), size, needed, std::max(blocks, blocks_again))));
    }
    const std::string what = fmt::format("file \"{}\"", Printable(entry.path));
    // An empty file gets no extents, and its start block is not looked at.
    if (needed > 0) {
      if (consecutive) {
        // A consecutive file is one extent, with no next-block links read. block_limit_ is
        // exclusive: start 10 with 5 blocks passes a limit of 15, as the last block is 14.
        if (uint64_t{start} + needed > block_limit_) {
          return std::unexpected(Fail(ErrorCode::kCorrupt, fmt::format("{}: blocks {}..{} are past the last block {}",
                                                                       what, start, uint64_t{start} + needed - 1,
                                                                       block_limit_ == 0 ? 0 : block_limit_ - 1)));
        }
        node.extents.push_back({0, start, needed});
      } else {
        // Walks the blocks that the size needs, not the stored count. The walk may also switch the
        // link byte order for later chains.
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

  // nodes_ and entries_ grow together, so one index serves both. It is taken before the appends,
  // and the key is copied into the map before the node is moved from.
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

// Success with kNoNode means the root, which has no node or entry of its own, so callers must test
// for it before using the result as an index.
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

// Returns copies of the direct children in slot order; kNoNode lists the root. A file gives an
// empty list, because AddEntry refuses parents that are not directories.
std::vector<PackageEntry> PackageState::Children(uint32_t node) const {
  const std::vector<uint32_t>& children = node == kNoNode ? root_children_ : nodes_[node].children;
  std::vector<PackageEntry> out;
  out.reserve(children.size());
  for (uint32_t child : children) out.push_back(entries_[child]);
  return out;
}

}  // namespace orb::refhost::stfs::detail
