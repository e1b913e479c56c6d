// Extraction: a failure removes everything it wrote and leaves the target as it was; a
// success adds the package's tree and touches nothing else.
#include <functional>

#include "refhost/stfs/stfs_package.h"
#include "stfs_test_util.h"

namespace orb::stfs_test {
namespace {

using refhost::stfs::OpenPackage;

// How the target directory looks before the extraction.
struct TargetCase {
  std::string name;
  std::string target;  // relative to the work directory
  // Runs before the first snapshot is taken, so whatever it creates counts as the state that a
  // failed extraction has to preserve.
  std::function<void(const fs::path& work)> prepare;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

void WriteText(const fs::path& path, std::string_view text) {
  // An ofstream does not create directories, so the parents have to exist before the file is
  // opened.
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// The x/y/out case makes the extraction create two parents as well as the target, so a failure has
// to take away all three levels.
std::vector<TargetCase> Targets() {
  return {
      {"Missing", "out", [](const fs::path&) {}},
      {"MissingWithMissingParents", "x/y/out", [](const fs::path&) {}},
      {"Empty", "out", [](const fs::path& w) { fs::create_directory(w / "out"); }},
      {"HoldsOtherFiles", "out",
       [](const fs::path& w) {
         WriteText(w / "out" / "keep.txt", "keep");
         WriteText(w / "out" / "sub" / "deeper.txt", "deeper");
       }},
  };
}

// Where the damage sits: in the last file, or in the middle of the first (large) one.
struct FaultCase {
  std::string name;
  std::function<uint64_t(const StfsImage&)> offset;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// Both offsets go through the block list of the entry, so they stay right wherever the writer
// placed the data. Index 200 is the 201st block of big/level.bin, which lets 200 blocks of 4096
// bytes come before the fault.
std::vector<FaultCase> Faults() {
  return {
      {"InLastFile",
       [](const StfsImage& i) { return i.data_block_offsets[i.EntryAt(i.Slot("tail.bin")).blocks.back()] + 9; }},
      {"InsideFirstFile",
       [](const StfsImage& i) { return i.data_block_offsets[i.EntryAt(i.Slot("big/level.bin")).blocks[200]] + 1; }},
  };
}

class StfsExtractFailureTest : public ::testing::TestWithParam<std::tuple<TargetCase, FaultCase, uint8_t>> {};

TEST_P(StfsExtractFailureTest, LeavesTheDirectoryAsItWas) {
  const auto& [target, fault, copies] = GetParam();
  StfsImage image = LargeImage(copies);
  // There is no rehash after the flip, so the stored hash still describes the old byte and the
  // block fails its check when it is read.
  image.FlipByte(fault.offset(image));
  TempDir work;
  // The package lives in a directory of its own, which keeps it out of the snapshots of the work
  // directory.
  TempDir packages;
  auto package = OpenPackage(Write(image, packages));
  ASSERT_TRUE(package) << package.error().message;  // the damage is in file data

  target.prepare(work.path());
  const auto before = Snapshot(work.path());
  auto extracted = package->ExtractTo(work.path() / target.target);
  ASSERT_FALSE(extracted);
  EXPECT_NE(extracted.error().message.find("does not match its hash"), std::string::npos) << extracted.error().message;
  EXPECT_EQ(Snapshot(work.path()), before);
}

// Four targets, two faults and two table layouts give 16 tests, with names such as
// Missing_InLastFile_OneCopy.
INSTANTIATE_TEST_SUITE_P(Stfs, StfsExtractFailureTest,
                         ::testing::Combine(::testing::ValuesIn(Targets()), ::testing::ValuesIn(Faults()),
                                            ::testing::Values(uint8_t{1}, uint8_t{2})),
                         [](const auto& info) {
                           return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name +
                                  (std::get<2>(info.param) == 1 ? "_OneCopy" : "_TwoCopies");
                         });

class StfsExtractSuccessTest : public ::testing::TestWithParam<TargetCase> {};

TEST_P(StfsExtractSuccessTest, AddsThePackageTreeOnly) {
  const TargetCase& target = GetParam();
  TempDir work;
  TempDir packages;
  const StfsPlan plan = SmallPlan();
  auto package = OpenPackage(Write(testkit::BuildStfs(plan), packages));
  ASSERT_TRUE(package) << package.error().message;
  target.prepare(work.path());
  // Starting from what is already there makes the final comparison fail if an existing file is
  // changed or removed.
  auto expected = Snapshot(work.path());
  const fs::path rel = target.target;
  // Adds the target and each of its parents: x/y/out gives x/y/out, x/y and x, and the loop ends
  // because the parent of x is empty.
  for (fs::path p = rel; !p.empty(); p = p.parent_path()) expected[testkit::PathText(p)] = "<dir>";
  expected[testkit::PathText(rel / "dir")] = "<dir>";
  expected[testkit::PathText(rel / "dir" / "a.bin")] = std::string(plan.files[0].data.begin(), plan.files[0].data.end());
  expected[testkit::PathText(rel / "b.txt")] = "0123456789";

  auto extracted = package->ExtractTo(work.path() / target.target);
  ASSERT_TRUE(extracted) << extracted.error().message;
  // Whole maps are compared, so a leftover temporary file fails the test just as a missing file
  // does.
  EXPECT_EQ(Snapshot(work.path()), expected);
}

INSTANTIATE_TEST_SUITE_P(Stfs, StfsExtractSuccessTest, ::testing::ValuesIn(Targets()),
                         [](const auto& info) { return info.param.name; });

TEST(StfsExtractTest, RefusesANameThatExistsAlready) {
  TempDir work;
  TempDir packages;
  auto package = OpenPackage(Write(testkit::BuildStfs(SmallPlan()), packages));
  ASSERT_TRUE(package);
  // The clash is one of case only, so it has to be refused even where the file system would keep
  // both names.
  WriteText(work / "out" / "B.TXT", "mine");  // the package has b.txt
  const auto before = Snapshot(work.path());
  auto extracted = package->ExtractTo(work / "out");
  ASSERT_FALSE(extracted);
  EXPECT_EQ(extracted.error().kind(), ErrorCode::kAlreadyExists);
  // This also shows that the package's dir tree was not left behind next to the refused name.
  EXPECT_EQ(Snapshot(work.path()), before);
}

TEST(StfsExtractTest, RefusesATargetThatIsAFile) {
  TempDir work;
  TempDir packages;
  auto package = OpenPackage(Write(testkit::BuildStfs(SmallPlan()), packages));
  ASSERT_TRUE(package);
  WriteText(work / "out", "a file");
  const auto before = Snapshot(work.path());
  auto extracted = package->ExtractTo(work / "out");
  ASSERT_FALSE(extracted);
  EXPECT_EQ(extracted.error().kind(), ErrorCode::kAlreadyExists);
  EXPECT_EQ(Snapshot(work.path()), before);
}

}  // namespace
}  // namespace orb::stfs_test
