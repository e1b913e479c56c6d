#pragma once
// Test-only builder of STFS content packages, and ways to damage them.
//
// The layout is produced by growing the package one data block at a time and placing each
// hash table when the tree first needs it, which is how the block area is described; it
// shares no code with the reader, so it checks the reader's arithmetic.
//
//   StfsPlan plan;
//   plan.files = {{"dir/a.bin", Bytes(5000)}, {"b.txt", Text("hello")}};
//   StfsImage image = BuildStfs(plan);
//   image.SetEntrySize(image.Slot("b.txt"), 99999);  // hostile...
//   image.Rehash();                                    // ...but hash-correct
//   image.WriteTo(dir / "p.bin");
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orb::testkit {

struct StfsFile {
  std::string path;  // '/' or '\\' separated; parent directories are added as needed
  std::vector<uint8_t> data;
};

struct StfsLicence {
  uint64_t id = 0;
  uint32_t bits = 0;
  uint32_t flags = 0;
};

enum class StfsAllocation {
  kConsecutive,  // file table, then each file's blocks in order; files flagged consecutive
  kScattered,    // every used block at a shuffled block number; files chained through hash entries
  kDescending,   // used blocks taken from the highest block number down; files chained
};

struct StfsPlan {
  std::string magic = "LIVE";
  uint8_t table_copies = 1;  // 1: read-only layout; 2: writable layout (every table twice)
  uint32_t metadata_version = 2;
  uint32_t content_type = 0x00000002;
  uint32_t title_id = 0x41424344;
  std::vector<std::u16string> display_names;  // index = language - 1 (up to 12 in version 2)
  std::vector<std::u16string> descriptions;
  std::u16string publisher;
  std::u16string title_name;
  uint8_t transfer_flags = 0;
  std::vector<uint8_t> thumbnail;
  std::vector<uint8_t> title_thumbnail;
  std::vector<StfsLicence> licences;  // at most 16

  std::vector<std::string> directories;  // directories to create even when empty
  std::vector<StfsFile> files;
  StfsAllocation allocation = StfsAllocation::kConsecutive;
  uint32_t seed = 1;
  uint32_t file_table_blocks = 0;                // at least this many file-table blocks
  uint32_t unallocated_blocks = 0;               // free blocks counted in the volume descriptor
  bool deleted_slot_before_directories = false;  // an unused slot (name length 0) before each directory
  uint32_t time_stamp = 0x58B16DAF;              // 2024-05-17 13:45:30 as (date << 16) | time

  // Two-copy layout: the current copy of every table; the other holds stale bytes.
  uint8_t current_copy = 0;
  // The selector bits (bit 1 of the separation byte, status bit 0x40 of upper entries) name
  // the stale copy and bit 0 names the wrong number of copies; only the hashes tell.
  bool selectors_lie = false;

  // Readings of the format's open points other than the usual ones.
  uint32_t header_size = 0x971A;
  bool header_size_counts_after_field = false;  // first table address = round_up(size + 0x344)
  bool file_table_fields_big_endian = false;
  bool next_block_little_endian = false;
};

class StfsImage {
 public:
  std::vector<uint8_t> bytes;

  // Layout facts, for tests that damage chosen places.
  uint64_t first_table_address = 0;
  uint8_t copies = 1;
  uint8_t current_copy = 0;
  uint8_t top_level = 0;
  uint32_t block_count = 0;                  // allocated + unallocated
  std::vector<uint64_t> data_block_offsets;  // by data block number
  std::vector<uint64_t> table_offsets[3];    // copy 0 of each table, by level and index
  std::vector<uint32_t> file_table_blocks;   // data block numbers of the file table, in order
  struct Entry {
    std::string path;  // '\\' separated
    uint32_t slot = 0;
    bool directory = false;
    std::vector<uint32_t> blocks;  // data block numbers, in file order
  };
  std::vector<Entry> entries;

  // The slot of the entry with this path ('/' or '\\'); aborts the test when missing.
  uint32_t Slot(std::string_view path) const;
  const Entry& EntryAt(uint32_t slot) const;
  uint64_t EntryOffset(uint32_t slot) const;
  uint64_t HashEntryOffset(uint32_t data_block) const;  // level-0 entry in the current copy

  void FlipByte(uint64_t offset, uint8_t mask = 0x01);
  void Truncate(uint64_t size);
  // Raw name bytes; the name-length bits of the flags become `name.size()`.
  void SetEntryName(uint32_t slot, std::string_view name);
  void SetEntryNameLength(uint32_t slot, uint8_t length);
  void SetEntryFlags(uint32_t slot, uint8_t flags);
  void SetEntryParent(uint32_t slot, uint16_t parent);
  void SetEntryStartBlock(uint32_t slot, uint32_t block);
  void SetEntrySize(uint32_t slot, uint32_t size);
  void SetEntryBlockCounts(uint32_t slot, uint32_t count);
  void SetNextBlock(uint32_t data_block, uint32_t next);
  // The file's chain returns to its first block before its end; the consecutive flag is
  // cleared so a reader has to follow the chain. The file needs two blocks or more.
  void MakeChainLoop(uint32_t slot);
  // Puts a header field back: writes a big-endian u32 at `offset`.
  void SetU32(uint64_t offset, uint32_t value);

  // Recomputes every hash from the data up: level-0 entries, upper tables, the top hash
  // and the header hash; the stale copies are rewritten from the current ones.
  void Rehash();

  void WriteTo(const std::filesystem::path& path) const;

 private:
  friend StfsImage BuildStfs(const StfsPlan& plan);
  bool selectors_lie_ = false;
  std::vector<bool> used_;  // data blocks that belong to the file table or a file
};

StfsImage BuildStfs(const StfsPlan& plan);

// Deterministic test bytes.
std::vector<uint8_t> StfsTestBytes(size_t size, uint32_t seed);

}  // namespace orb::testkit
