#pragma once
// Shared pieces of the STFS reader tests: directory snapshots and
// the few packages several tests use.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "testkit/path_text.h"
#include "testkit/stfs_writer.h"
#include "testkit/temp_dir.h"

namespace orb::stfs_test {

namespace fs = std::filesystem;
using testkit::StfsAllocation;
using testkit::StfsFile;
using testkit::StfsImage;
using testkit::StfsPlan;
using testkit::StfsTestBytes;

using testkit::TempDir;

inline std::vector<uint8_t> ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<uint8_t> Text(std::string_view text) { return {text.begin(), text.end()}; }

// Relative path -> contents ("<dir>" for directories; symbolic links are reported too).
inline std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = testkit::PathText(it->path().lexically_relative(root));
    if (it->is_symlink()) {
      out[rel] = "<symlink>";
    } else if (it->is_directory()) {
      out[rel] = "<dir>";
    } else {
      auto bytes = ReadAll(it->path());
      out[rel] = std::string(bytes.begin(), bytes.end());
    }
  }
  return out;
}

inline fs::path Write(const StfsImage& image, const TempDir& dir, const std::string& name = "package.bin") {
  fs::path path = dir / name;
  image.WriteTo(path);
  return path;
}

// The small package of the format note's checklist: dir\a.bin (5000 bytes), b.txt (10).
inline StfsPlan SmallPlan() {
  StfsPlan plan;
  plan.display_names = {u"Small package"};
  plan.files = {{"dir/a.bin", StfsTestBytes(5000, 1)}, {"b.txt", Text("0123456789")}};
  return plan;
}

// Nested directories, an empty one, an empty file, and more entries than one file-table
// block holds; the blocks of everything scattered and chained.
inline StfsPlan NestedPlan(uint8_t copies) {
  StfsPlan plan;
  plan.table_copies = copies;
  plan.magic = copies == 2 ? "CON " : "LIVE";
  plan.allocation = StfsAllocation::kScattered;
  plan.seed = 7;
  plan.directories = {"empty", "a/b/c"};
  plan.files.push_back({"a/b/c/deep.bin", StfsTestBytes(3 * 4096 + 17, 2)});
  plan.files.push_back({"a/top.txt", Text("top")});
  plan.files.push_back({"a/b/zero.bin", {}});
  for (int i = 0; i < 70; ++i) {
    plan.files.push_back({"many/f" + std::to_string(i) + ".dat", StfsTestBytes(100 + i * 37, 100 + i)});
  }
  return plan;
}

// More than one level-0 group: a file of 345 blocks (three level-0 groups) plus small ones.
inline StfsPlan LargePlan(uint8_t copies) {
  StfsPlan plan;
  plan.table_copies = copies;
  plan.magic = copies == 2 ? "CON " : "PIRS";
  plan.allocation = copies == 2 ? StfsAllocation::kScattered : StfsAllocation::kConsecutive;
  plan.current_copy = copies == 2 ? 1 : 0;
  plan.seed = 11;
  plan.files = {{"big/level.bin", StfsTestBytes(345 * 4096 - 123, 3)},
                {"big/small.txt", Text("small")},
                {"tail.bin", StfsTestBytes(2 * 4096, 4)}};
  return plan;
}

inline const StfsImage& LargeImage(uint8_t copies) {
  static const StfsImage one = testkit::BuildStfs(LargePlan(1));
  static const StfsImage two = testkit::BuildStfs(LargePlan(2));
  return copies == 2 ? two : one;
}

}  // namespace orb::stfs_test
