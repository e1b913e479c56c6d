/*
 * Damages well-formed STFS packages at random and checks that the reader stays consistent with
 * itself. Each round copies a base image, changes it, writes it out, opens it, reads its files one
 * by one and then extracts the whole. A refused package is a fine outcome; what counts as a
 * failure is a disagreement between reading and extracting, an error that does not name the
 * package, or files left where none belong. One generator drives all choices in sequence, so
 * repeating a round means running again from the same seed up to it.
 */
#include "testkit/stfs_fuzz.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <random>

#include "refhost/stfs/stfs_package.h"
#include "testkit/path_text.h"
#include "testkit/stfs_writer.h"

namespace orb::testkit {
namespace {

namespace fs = std::filesystem;

// Three starting points: a small default package, then scattered ones with one and with two table
// copies. The sizes cover the edges of a 4096-byte block: an empty file, 10 bytes, exactly one
// block, and 5000, 9000 and 12000 bytes that need two or three blocks. "e" is a directory without
// files.
std::vector<StfsImage> BaseImages() {
  std::vector<StfsImage> images;
  {
    StfsPlan plan;
    plan.files = {{"dir/a.bin", StfsTestBytes(5000, 1)}, {"b.txt", StfsTestBytes(10, 2)}};
    images.push_back(BuildStfs(plan));
  }
  for (uint8_t copies : {1, 2}) {
    StfsPlan plan;
    plan.table_copies = copies;
    // The last copy is the current one: index 0 of one, index 1 of two.
    plan.current_copy = copies - 1;
    plan.allocation = StfsAllocation::kScattered;
    plan.seed = copies;
    plan.file_table_blocks = 2;
    plan.deleted_slot_before_directories = copies == 1;
    plan.directories = {"e"};
    plan.files = {{"a/b/c.bin", StfsTestBytes(9000, 3)},
                  {"a/d.bin", StfsTestBytes(4096, 4)},
                  {"a/b/z.bin", {}},
                  {"top.bin", StfsTestBytes(12000, 5)}};
    images.push_back(BuildStfs(plan));
  }
  return images;
}

// Maps each relative path to the file's bytes or to a marker, in the form RunStfsFuzz builds from
// the package's entries, so that the two maps compare directly. A missing root gives an empty map.
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string rel = PathText(it->path().lexically_relative(root));
    // Asked before is_directory, which follows links and would report a link to a directory as a
    // directory.
    if (it->is_symlink()) {
      out[rel] = "<symlink>";
    } else if (it->is_directory()) {
      out[rel] = "<dir>";
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      out[rel] = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  return out;
}

// One random change: raw damage anywhere, or a structural change with the hashes redone.
void Damage(StfsImage& image, std::mt19937_64& rng) {
  // Gives 0 to n - 1, and 0 for n = 0, where n - 1 would wrap round to the largest value.
  auto pick = [&](uint64_t n) { return n == 0 ? 0 : std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); };
  auto slot = [&] { return static_cast<uint32_t>(image.entries[pick(image.entries.size())].slot); };
  // Reaches up to three past the last block, so that references just out of range turn up often.
  auto any_block = [&] { return static_cast<uint32_t>(pick(image.block_count + 4)); };
  auto random_name = [&] {
    static const char kChars[] = "ab./\\:\x01\x7F\0C..";
    std::string name;
    // The size less one drops only the closing zero; the zero inside the text can be drawn. Three
    // of the 12 characters are dots, which makes names such as ".." likely, and separators and ':'
    // try to lead a path out of the target directory.
    for (uint64_t i = 0, n = 1 + pick(4); i < n; ++i) name += kChars[pick(sizeof(kChars) - 1)];
    return name;
  };
  switch (pick(10)) {
    case 0:  // raw flips anywhere
    case 1:
      // Raw flips return before the rehash below, so the stored hashes no longer match a change to
      // hashed bytes.
      for (uint64_t i = 0, n = 1 + pick(4); i < n; ++i) image.FlipByte(pick(image.bytes.size()), 1u << pick(8));
      return;
    case 2:  // structural header fields, hashes redone
      // A mask of 1 to 255 is never zero, so it names at least one bit.
      image.FlipByte(0x340 + pick(0x70), static_cast<uint8_t>(1 + pick(255)));
      break;
    case 3: {  // file table bytes, hashes redone
      uint64_t block = image.data_block_offsets[image.file_table_blocks[pick(image.file_table_blocks.size())]];
      for (uint64_t i = 0, n = 1 + pick(3); i < n; ++i)
        image.FlipByte(block + pick(0x1000), static_cast<uint8_t>(1 + pick(255)));
      break;
    }
    case 4:
      image.SetEntryName(slot(), random_name());
      break;
    case 5:
      // Half the time a small number from 0 to 7, which may name a real slot, otherwise one of
      // 0xFFFD to 0xFFFF at the top of the 16-bit range.
      image.SetEntryParent(slot(), static_cast<uint16_t>(pick(2) ? pick(8) : 0xFFFF - pick(3)));
      break;
    case 6:
      // Half the draws stay near the real blocks to reach deeper code; the rest range over all
      // 24-bit numbers.
      image.SetEntryStartBlock(slot(), pick(2) ? any_block() : static_cast<uint32_t>(pick(0x1000000)));
      break;
    case 7:
      image.SetEntrySize(slot(), pick(2) ? static_cast<uint32_t>(pick(0x8000)) : static_cast<uint32_t>(rng()));
      break;
    case 8:
      image.SetEntryFlags(slot(), static_cast<uint8_t>(rng()));
      break;
    case 9:
      image.SetNextBlock(static_cast<uint32_t>(pick(image.block_count)),
                         pick(4) ? any_block() : static_cast<uint32_t>(pick(0x1000000)));
      break;
    case 10: {  // the chain of a multi-block file
      std::vector<uint32_t> candidates;
      for (const auto& e : image.entries) {
        if (e.blocks.size() >= 2) candidates.push_back(e.slot);
      }
      if (!candidates.empty()) image.MakeChainLoop(candidates[pick(candidates.size())]);
      break;
    }
  }
  // Redone hashes let the damage get past the hash checks to the code behind them; one time in
  // eight they stay stale.
  if (pick(8) != 0) image.Rehash();
}

}  // namespace

StfsFuzzResult RunStfsFuzz(uint64_t seed, std::chrono::milliseconds duration, uint64_t max_iterations,
                           const fs::path& work) {
  StfsFuzzResult result;
  const std::vector<StfsImage> bases = BaseImages();
  std::mt19937_64 rng(seed);
  const auto deadline = std::chrono::steady_clock::now() + duration;
  const fs::path package_path = work / "package.bin";
  const fs::path sandbox = work / "sandbox";
  const fs::path out = sandbox / "out";
  auto fail = [&](const std::string& what) {
    result.failures.push_back(fmt::format("seed {} iteration {}: {}", seed, result.iterations, what));
  };

  // The time is looked at only between rounds, so a round that has begun is always finished. The
  // clock decides how many rounds run, not what they do.
  while (result.iterations < max_iterations && std::chrono::steady_clock::now() < deadline) {
    StfsImage image = bases[rng() % bases.size()];
    for (uint64_t i = 0, n = 1 + rng() % 3; i < n; ++i) Damage(image, rng);
    // Comes after the damage and any rehash, so nothing repairs the cut; the new length is always
    // below the old one, and may be 0.
    if (rng() % 10 == 0) image.Truncate(rng() % image.bytes.size());
    image.WriteTo(package_path);
    // The sandbox is new in each round and the package lies outside it, so whatever appears in it
    // comes from this extraction. `work` must exist already.
    fs::create_directory(sandbox);

    bool extraction_ok = false;
    auto package = refhost::stfs::OpenPackage(package_path);
    if (package) {
      ++result.opened;
      std::map<std::string, std::string> read;
      bool all_read = true;
      for (const auto& e : package->entries()) {
        std::string rel = e.path;
        // Brought to '/' so that the keys match those of Tree.
        std::replace(rel.begin(), rel.end(), '\\', '/');
        if (e.is_directory) {
          read[rel] = "<dir>";
          continue;
        }
        auto bytes = package->ReadFile(e.path);
        if (!bytes) {
          all_read = false;
          if (bytes.error().message.find(package_path.string()) == std::string::npos) {
            fail("read error does not name the package: " + bytes.error().message);
          }
          continue;
        }
        read[rel] = std::string(bytes->begin(), bytes->end());
      }
      // Runs even after a failed read, because extraction must then fail as well.
      auto extracted = package->ExtractTo(out);
      extraction_ok = extracted.has_value();
      if (extracted) {
        ++result.extracted;
        if (!all_read) fail("extraction succeeded where a read failed");
        // `read` holds the directories too, so a missing or an extra one shows as a difference.
        if (Tree(out) != read) fail("extracted tree differs from the files read");
      } else if (all_read) {
        fail("extraction failed where every read succeeded: " + extracted.error().message);
      }
    }
    // Nothing may appear beside the extraction directory, and a failed extraction leaves
    // nothing at all.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(sandbox, ec)) {
      if (entry.path() != out) fail("stray entry beside the extraction directory: " + entry.path().string());
    }
    // The flag is also false when the package did not open, so that case is held to the same rule.
    if (!extraction_ok && fs::exists(out, ec)) fail("a refused package left files behind");
    fs::remove_all(sandbox, ec);
    // Counted last, so the messages of a round carry its number from 0.
    ++result.iterations;
  }
  return result;
}

}  // namespace orb::testkit
