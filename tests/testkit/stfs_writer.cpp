/*
 * Builds an STFS package in memory from a plan and lets tests overwrite chosen fields of it.
 * BuildStfs fixes slots, then block numbers, then file offsets, and only after that writes header,
 * data, chains and file table, because those writes look positions up in the finished StfsImage
 * layout. Rehash ends the build, working from the data blocks up to the header. The setters change
 * bytes alone: entries, block lists and hashes stay as they were, so a hash-correct damaged
 * package needs another Rehash between the setters and WriteTo.
 */
#include "testkit/stfs_writer.h"

#include <gtest/gtest.h>
#include <nettle/sha1.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <numeric>
#include <random>
#include <stdexcept>

namespace orb::testkit {
namespace {

constexpr uint64_t kBlock = 0x1000;
// A hash entry takes 0x18 bytes, so 170 of them fill 4080 of a table block's 4096 bytes.
constexpr uint32_t kPerTable = 170;
constexpr uint32_t kPerLevel1 = 170 * 170;
constexpr uint32_t kEndOfChain = 0xFFFFFF;

void PutBe(std::vector<uint8_t>& b, uint64_t at, uint64_t value, int size) {
  for (int i = 0; i < size; ++i) b[at + i] = static_cast<uint8_t>(value >> (8 * (size - 1 - i)));
}
void PutLe(std::vector<uint8_t>& b, uint64_t at, uint64_t value, int size) {
  for (int i = 0; i < size; ++i) b[at + i] = static_cast<uint8_t>(value >> (8 * i));
}
// Writes no terminator. Shorter text ends in the zeros the image was filled with, and a 0x100-byte
// slot takes at most 128 UTF-16 units.
void PutText(std::vector<uint8_t>& b, uint64_t at, const std::u16string& text, size_t slot_bytes) {
  for (size_t i = 0; i < text.size() && 2 * i + 1 < slot_bytes; ++i) PutBe(b, at + 2 * i, text[i], 2);
}

void Sha1(const uint8_t* data, size_t size, uint8_t* out) {
  sha1_ctx ctx;
  sha1_init(&ctx);
  sha1_update(&ctx, size, data);
  sha1_digest(&ctx, SHA1_DIGEST_SIZE, out);
}

// Empty components vanish, so "/a//b/" and "a/b" give the same two names.
std::vector<std::string> Split(std::string_view path) {
  std::vector<std::string> names;
  std::string component;
  for (char c : path) {
    if (c == '/' || c == '\\') {
      if (!component.empty()) names.push_back(component);
      component.clear();
    } else {
      component += c;
    }
  }
  if (!component.empty()) names.push_back(component);
  return names;
}

std::string Join(const std::vector<std::string>& names, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += (i ? "\\" : "") + names[i];
  return out;
}

}  // namespace

std::vector<uint8_t> StfsTestBytes(size_t size, uint32_t seed) {
  std::vector<uint8_t> out(size);
  uint32_t x = seed * 2654435761u + 0x9E3779B9u;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<uint8_t>(x);
  }
  return out;
}

StfsImage BuildStfs(const StfsPlan& plan) {
  if (plan.table_copies != 1 && plan.table_copies != 2) throw std::invalid_argument("table_copies is 1 or 2");
  StfsImage image;
  image.copies = plan.table_copies;
  // One copy forces 0, because hash offsets add current_copy blocks and would otherwise land on
  // what follows the table.
  image.current_copy = plan.table_copies == 2 ? plan.current_copy : 0;
  image.selectors_lie_ = plan.selectors_lie;

  // --- entries, parents first --------------------------------------------------------
  struct Item {
    std::string name;
    int parent = -1;  // index into items
    bool directory = false;
    // Points into the plan. Null marks a directory or deleted slot; an empty file has a non-null
    // pointer to an empty vector.
    const std::vector<uint8_t>* data = nullptr;
    bool deleted = false;
  };
  std::vector<Item> items;
  std::map<std::string, int> dir_index;
  // Returns the index of the deepest directory, or -1 for the root when count is 0. Parents are
  // pushed before children, so a child can store its parent's index, and the map keeps "a/b" and
  // "a/c" from creating "a" twice.
  auto ensure_dirs = [&](const std::vector<std::string>& names, size_t count) {
    int parent = -1;
    for (size_t i = 0; i < count; ++i) {
      std::string key = Join(names, i + 1);
      auto it = dir_index.find(key);
      if (it == dir_index.end()) {
        if (plan.deleted_slot_before_directories) items.push_back({"gone", -1, false, nullptr, true});
        items.push_back({names[i], parent, true, nullptr, false});
        it = dir_index.emplace(key, static_cast<int>(items.size() - 1)).first;
        image.entries.push_back({key, 0, true, {}});
      }
      parent = it->second;
    }
    return parent;
  };
  for (const std::string& dir : plan.directories) {
    auto names = Split(dir);
    ensure_dirs(names, names.size());
  }
  for (const StfsFile& file : plan.files) {
    auto names = Split(file.path);
    int parent = ensure_dirs(names, names.size() - 1);
    items.push_back({names.back(), parent, false, &file.data, false});
    image.entries.push_back({Join(names, names.size()), 0, false, {}});
  }
  // Slot numbers: the position in `items`.
  {
    size_t e = 0;
    for (size_t i = 0; i < items.size(); ++i) {
      if (!items[i].deleted) image.entries[e++].slot = static_cast<uint32_t>(i);
    }
  }
  std::sort(image.entries.begin(), image.entries.end(), [](auto& a, auto& b) { return a.slot < b.slot; });

  // --- block numbers -------------------------------------------------------------------
  const uint32_t table_blocks =
      std::max<uint32_t>({1, plan.file_table_blocks, static_cast<uint32_t>((items.size() + 63) / 64)});
  uint32_t allocated = table_blocks;
  std::vector<uint32_t> item_blocks(items.size(), 0);
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].data) {
      // Rounds up: 5000 bytes take 2 blocks, and an empty file takes none.
      item_blocks[i] = static_cast<uint32_t>((items[i].data->size() + kBlock - 1) / kBlock);
      allocated += item_blocks[i];
    }
  }
  const uint32_t total = allocated + plan.unallocated_blocks;
  image.block_count = total;
  // A permutation of all block numbers, free ones included. Blocks are handed out from its front,
  // so 3 used of 5 in descending order get 4, 3 and 2 and leave 1 and 0 free.
  std::vector<uint32_t> order(total);
  std::iota(order.begin(), order.end(), 0u);
  if (plan.allocation == StfsAllocation::kScattered) {
    std::mt19937 rng(plan.seed);
    // The generator's sequence is fixed by the C++ standard but std::shuffle's use of it isn't, so
    // a seed can give another layout with another standard library.
    std::shuffle(order.begin(), order.end(), rng);
  } else if (plan.allocation == StfsAllocation::kDescending) {
    std::reverse(order.begin(), order.end());
  }
  size_t next = 0;
  image.file_table_blocks.assign(order.begin(), order.begin() + table_blocks);
  next = table_blocks;
  std::vector<std::vector<uint32_t>> blocks_of(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    blocks_of[i].assign(order.begin() + next, order.begin() + next + item_blocks[i]);
    next += item_blocks[i];
  }
  for (auto& entry : image.entries) entry.blocks = blocks_of[entry.slot];
  image.used_.assign(total, false);
  for (size_t i = 0; i < allocated; ++i) image.used_[order[i]] = true;

  // --- physical layout by growth ---------------------------------------------------------
  const uint64_t header_end = plan.header_size_counts_after_field ? plan.header_size + 0x344 : plan.header_size;
  // The first table starts on a block boundary: the default 0x971A becomes 0xA000.
  image.first_table_address = (header_end + kBlock - 1) / kBlock * kBlock;
  uint64_t physical = 0;
  auto place_table = [&](int level) {
    image.table_offsets[level].push_back(image.first_table_address + physical * kBlock);
    physical += image.copies;
  };
  place_table(0);
  image.data_block_offsets.resize(total);
  for (uint32_t n = 0; n < total; ++n) {
    // The tree gains a level here, so the new top table goes first, then the tables below it, then
    // the data block. This test must come before the others because 28900 is also a multiple of
    // 170.
    if (n == kPerLevel1) {
      place_table(2);
      place_table(1);
      place_table(0);
    } else if (n > 0 && n % kPerLevel1 == 0) {
      place_table(1);
      place_table(0);
    } else if (n == kPerTable) {
      // With one copy, block 169 sits at physical block 170, the level-1 table at 171, the second
      // level-0 table at 172 and block 170 at 173.
      place_table(1);
      place_table(0);
    } else if (n > 0 && n % kPerTable == 0) {
      place_table(0);
    }
    image.data_block_offsets[n] = image.first_table_address + physical * kBlock;
    physical += 1;
  }
  // Free blocks count too: 170 blocks in total need only level 0, while 171 need a level-1 table
  // above two level-0 tables.
  image.top_level = total <= kPerTable ? 0 : total <= kPerLevel1 ? 1 : 2;
  image.bytes.assign(image.first_table_address + physical * kBlock, 0);
  std::vector<uint8_t>& b = image.bytes;

  // --- header --------------------------------------------------------------------------
  std::memcpy(b.data(), plan.magic.data(), std::min<size_t>(4, plan.magic.size()));
  // Sixteen records of 0x10 bytes end at 0x32C, where the header hash starts; a seventeenth would
  // overlap it.
  for (size_t i = 0; i < plan.licences.size() && i < 16; ++i) {
    PutBe(b, 0x22C + i * 0x10, plan.licences[i].id, 8);
    PutBe(b, 0x22C + i * 0x10 + 8, plan.licences[i].bits, 4);
    PutBe(b, 0x22C + i * 0x10 + 12, plan.licences[i].flags, 4);
  }
  PutBe(b, 0x340, plan.header_size, 4);
  PutBe(b, 0x344, plan.content_type, 4);
  PutBe(b, 0x348, plan.metadata_version, 4);
  uint64_t content_size = 0;
  for (const StfsFile& f : plan.files) content_size += f.data.size();
  PutBe(b, 0x34C, content_size, 8);
  PutBe(b, 0x360, plan.title_id, 4);
  b[0x364] = 2;
  // Volume descriptor.
  b[0x379] = 0x24;
  // Bit 0 means one copy and bit 1 picks copy 1. Flipping both makes them lie: two copies with
  // copy 1 current turn 0x02 into 0x01.
  uint8_t separation = image.copies == 1 ? 0x01 : 0x00;
  if (image.copies == 2 && image.current_copy == 1) separation |= 0x02;
  if (plan.selectors_lie) separation ^= 0x03;
  b[0x37B] = separation;
  if (plan.file_table_fields_big_endian) {
    PutBe(b, 0x37C, table_blocks, 2);
    PutBe(b, 0x37E, image.file_table_blocks[0], 3);
  } else {
    PutLe(b, 0x37C, table_blocks, 2);
    PutLe(b, 0x37E, image.file_table_blocks[0], 3);
  }
  PutBe(b, 0x395, allocated, 4);
  PutBe(b, 0x399, plan.unallocated_blocks, 4);
  PutBe(b, 0x3A9, 0, 4);
  for (size_t i = 0; i < plan.display_names.size() && i < 12; ++i) {
    // Nine slots from 0x411 end at 0xD11, where the descriptions begin, so names 10 to 12 go to
    // 0x541A.
    uint64_t at = i < 9 ? 0x411 + i * 0x100 : 0x541A + (i - 9) * 0x100;
    PutText(b, at, plan.display_names[i], 0x100);
  }
  for (size_t i = 0; i < plan.descriptions.size() && i < 12; ++i) {
    uint64_t at = i < 9 ? 0xD11 + i * 0x100 : 0x941A + (i - 9) * 0x100;
    PutText(b, at, plan.descriptions[i], 0x100);
  }
  PutText(b, 0x1611, plan.publisher, 0x80);
  PutText(b, 0x1691, plan.title_name, 0x80);
  b[0x1711] = plan.transfer_flags;
  // In version 2 the last 0x300 bytes of each picture slot hold the extra names and descriptions:
  // 0x171A + 0x3D00 is 0x541A. The size fields below still record the full picture size when the
  // copy is cut short.
  const size_t image_room = plan.metadata_version >= 2 ? 0x3D00 : 0x4000;
  PutBe(b, 0x1712, plan.thumbnail.size(), 4);
  PutBe(b, 0x1716, plan.title_thumbnail.size(), 4);
  std::copy_n(plan.thumbnail.begin(), std::min(image_room, plan.thumbnail.size()), b.begin() + 0x171A);
  std::copy_n(plan.title_thumbnail.begin(), std::min(image_room, plan.title_thumbnail.size()), b.begin() + 0x571A);

  // --- data blocks and chains ----------------------------------------------------------------
  auto link = [&](const std::vector<uint32_t>& chain) {
    // For chain 5, 9 the hash entry of block 5 names 9 and that of block 9 holds the end mark.
    // Links are written for consecutive files as well.
    for (size_t i = 0; i < chain.size(); ++i) {
      uint32_t to = i + 1 < chain.size() ? chain[i + 1] : kEndOfChain;
      uint64_t at = image.HashEntryOffset(chain[i]);
      b[at + 0x14] = 0x80;
      if (plan.next_block_little_endian) {
        PutLe(b, at + 0x15, to, 3);
      } else {
        PutBe(b, at + 0x15, to, 3);
      }
    }
  };
  link(image.file_table_blocks);
  for (size_t i = 0; i < items.size(); ++i) {
    if (!items[i].data) continue;
    const std::vector<uint8_t>& data = *items[i].data;
    for (size_t k = 0; k < blocks_of[i].size(); ++k) {
      // The last block may be partly filled: 5000 bytes copy 4096 and then 904, and the zeros
      // after them are hashed too.
      size_t take = std::min<size_t>(kBlock, data.size() - k * kBlock);
      std::memcpy(b.data() + image.data_block_offsets[blocks_of[i][k]], data.data() + k * kBlock, take);
    }
    link(blocks_of[i]);
  }

  // --- file table -------------------------------------------------------------------------------
  for (size_t i = 0; i < items.size(); ++i) {
    const uint64_t at = image.EntryOffset(static_cast<uint32_t>(i));
    const Item& item = items[i];
    if (item.deleted) {  // a removed entry: name bytes left behind, length 0
      std::memcpy(b.data() + at, item.name.data(), item.name.size());
      PutBe(b, at + 0x32, 0xFFFF, 2);
      continue;
    }
    std::memcpy(b.data() + at, item.name.data(), std::min<size_t>(item.name.size(), 0x28));
    uint8_t flags = static_cast<uint8_t>(item.name.size() & 0x3F);
    if (item.directory) flags |= 0x80;
    if (!item.directory && plan.allocation == StfsAllocation::kConsecutive) flags |= 0x40;
    b[at + 0x28] = flags;
    PutLe(b, at + 0x29, item_blocks[i], 3);
    PutLe(b, at + 0x2C, item_blocks[i], 3);
    PutLe(b, at + 0x2F, blocks_of[i].empty() ? 0 : blocks_of[i][0], 3);
    PutBe(b, at + 0x32, item.parent < 0 ? 0xFFFF : item.parent, 2);
    PutBe(b, at + 0x34, item.data ? item.data->size() : 0, 4);
    PutBe(b, at + 0x38, plan.time_stamp, 4);
    PutBe(b, at + 0x3C, plan.time_stamp, 4);
  }

  image.Rehash();
  return image;
}

// Searches the paths recorded at build time, so a renamed entry is still found by its old path.
// ADD_FAILURE doesn't stop the test by itself; the throw does.
uint32_t StfsImage::Slot(std::string_view path) const {
  std::string wanted = Join(Split(path), Split(path).size());
  for (const Entry& e : entries) {
    if (e.path == wanted) return e.slot;
  }
  ADD_FAILURE() << "no entry " << path << " in the built package";
  throw std::invalid_argument("no such entry");
}

const StfsImage::Entry& StfsImage::EntryAt(uint32_t slot) const {
  for (const Entry& e : entries) {
    if (e.slot == slot) return e;
  }
  throw std::invalid_argument("no such slot");
}

// A block holds 64 entries of 0x40 bytes: slot 70 is at byte 0x180 of the second file-table block,
// which needn't follow the first.
uint64_t StfsImage::EntryOffset(uint32_t slot) const {
  return data_block_offsets.at(file_table_blocks.at(slot / 64)) + (slot % 64) * 0x40;
}

uint64_t StfsImage::HashEntryOffset(uint32_t data_block) const {
  return table_offsets[0].at(data_block / kPerTable) + current_copy * kBlock + (data_block % kPerTable) * 0x18;
}

void StfsImage::FlipByte(uint64_t offset, uint8_t mask) { bytes.at(offset) ^= mask; }
void StfsImage::Truncate(uint64_t size) { bytes.resize(std::min<uint64_t>(size, bytes.size())); }

// Clears the old name first, so no bytes of a longer one remain. The length keeps 6 bits: a
// 64-byte name stores 40 bytes and length 0.
void StfsImage::SetEntryName(uint32_t slot, std::string_view name) {
  const uint64_t at = EntryOffset(slot);
  std::fill_n(bytes.begin() + at, 0x28, 0);
  std::copy_n(name.begin(), std::min<size_t>(name.size(), 0x28), bytes.begin() + at);
  SetEntryNameLength(slot, static_cast<uint8_t>(name.size()));
}
void StfsImage::SetEntryNameLength(uint32_t slot, uint8_t length) {
  uint8_t& flags = bytes[EntryOffset(slot) + 0x28];
  flags = static_cast<uint8_t>((flags & 0xC0) | (length & 0x3F));
}
void StfsImage::SetEntryFlags(uint32_t slot, uint8_t flags) { bytes[EntryOffset(slot) + 0x28] = flags; }
void StfsImage::SetEntryParent(uint32_t slot, uint16_t parent) { PutBe(bytes, EntryOffset(slot) + 0x32, parent, 2); }
void StfsImage::SetEntryStartBlock(uint32_t slot, uint32_t block) { PutLe(bytes, EntryOffset(slot) + 0x2F, block, 3); }
void StfsImage::SetEntrySize(uint32_t slot, uint32_t size) { PutBe(bytes, EntryOffset(slot) + 0x34, size, 4); }
void StfsImage::SetEntryBlockCounts(uint32_t slot, uint32_t count) {
  PutLe(bytes, EntryOffset(slot) + 0x29, count, 3);
  PutLe(bytes, EntryOffset(slot) + 0x2C, count, 3);
}
// Writes big-endian whatever the plan chose, and touches only the current copy's link, not the
// status byte before it.
void StfsImage::SetNextBlock(uint32_t data_block, uint32_t next) {
  PutBe(bytes, HashEntryOffset(data_block) + 0x15, next, 3);
}
void StfsImage::SetU32(uint64_t offset, uint32_t value) { PutBe(bytes, offset, value, 4); }

// The last block but one links back to the first: for blocks 5, 6, 7, block 6 points to 5 and 7 is
// never reached. A two-block file's first block points to itself.
void StfsImage::MakeChainLoop(uint32_t slot) {
  const Entry& e = EntryAt(slot);
  if (e.blocks.size() < 2) throw std::invalid_argument("a chain loop needs two blocks");
  SetEntryFlags(slot, bytes[EntryOffset(slot) + 0x28] & ~0x40);
  SetNextBlock(e.blocks[e.blocks.size() - 2], e.blocks[0]);
}

// Each level is hashed after the entries inside it are final, since a table's hash covers the
// hashes of its children.
void StfsImage::Rehash() {
  std::vector<uint8_t>& b = bytes;
  const uint64_t stale = (1 - current_copy) * kBlock;
  auto refresh_stale = [&](uint64_t table) {
    if (copies != 2) return;
    const uint64_t current = table + current_copy * kBlock;
    std::memcpy(b.data() + table + stale, b.data() + current, kBlock);
    b[table + stale] ^= 0xFF;  // stale bytes: never what the parent's hash says
  };
  // Level 0: the hash of every used data block.
  for (uint32_t n = 0; n < block_count; ++n) {
    if (!used_[n]) continue;
    const uint64_t at = data_block_offsets[n];
    if (at + kBlock > b.size()) continue;  // truncated image
    Sha1(b.data() + at, kBlock, b.data() + HashEntryOffset(n));
  }
  // Upper levels: each entry hashes the current copy of a child table.
  for (int level = 0; level < top_level; ++level) {
    for (size_t i = 0; i < table_offsets[level].size(); ++i) {
      const uint64_t child = table_offsets[level][i];
      if (child + copies * kBlock > b.size()) continue;  // truncated image
      refresh_stale(child);
      const uint64_t parent = table_offsets[level + 1][i / kPerTable] + current_copy * kBlock + (i % kPerTable) * 0x18;
      Sha1(b.data() + child + current_copy * kBlock, kBlock, b.data() + parent);
      uint8_t status = current_copy == 1 ? 0x40 : 0x00;
      if (selectors_lie_ && copies == 2) status ^= 0x40;
      // Changes bit 0x40 alone, so the other status bits survive repeated calls.
      b[parent + 0x14] = static_cast<uint8_t>((b[parent + 0x14] & ~0x40) | status);
    }
  }
  // The top hash at 0x381 lies inside the range of the header hash, so it is written first.
  const uint64_t top = table_offsets[top_level][0];
  if (top + copies * kBlock <= b.size()) {
    refresh_stale(top);
    Sha1(b.data() + top + current_copy * kBlock, kBlock, b.data() + 0x381);
  }
  // The hash at 0x32C sits before the range it covers, so storing it doesn't change its own input.
  if (first_table_address <= b.size()) Sha1(b.data() + 0x344, first_table_address - 0x344, b.data() + 0x32C);
}

// A failed open makes the write fail too, so the single check covers both.
void StfsImage::WriteTo(const std::filesystem::path& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace orb::testkit
