// Round trips through the package writer and the reader: listings, whole-file reads,
// positional reads and extraction give back exactly what was written.
#include <functional>

#include "refhost/stfs/stfs_package.h"
#include "stfs_test_util.h"

namespace orb::stfs_test {
namespace {

using refhost::stfs::OpenPackage;
using refhost::stfs::Package;
using refhost::stfs::PackageEntry;
using refhost::stfs::PackageReadings;

// Package paths use backslashes while a snapshot of the disk uses forward slashes; this turns the
// first form into the second so the two can be compared.
std::string Slashed(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

// What the package should hold: path ('\\') -> contents, "<dir>" for directories.
std::map<std::string, std::string> Expected(const StfsPlan& plan, const StfsImage& image) {
  std::map<std::string, std::string> out;
  // Directories come from the image's entries, whose paths already use the package separator.
  for (const auto& e : image.entries) {
    if (e.directory) out[e.path] = "<dir>";
  }
  // File contents come from the plan and not from the image, so a writer that stored wrong bytes
  // would be noticed too.
  for (const StfsFile& f : plan.files) {
    std::string path = f.path;
    std::replace(path.begin(), path.end(), '/', '\\');
    out[path] = std::string(f.data.begin(), f.data.end());
  }
  return out;
}

// Builds a map from the package's own listing and compares it with the expected one, so a missing,
// extra or altered entry fails. The ASSERT inside leaves only this helper; the calling test goes
// on after it.
void ExpectSameContents(const Package& package, const std::map<std::string, std::string>& expected) {
  std::map<std::string, std::string> listed;
  for (const PackageEntry& e : package.entries()) {
    if (e.is_directory) {
      listed[e.path] = "<dir>";
      continue;
    }
    auto bytes = package.ReadFile(e.path);
    ASSERT_TRUE(bytes) << e.path << ": " << bytes.error().message;
    // The size in the listing comes from the entry and is checked separately from the bytes that
    // the read returned.
    EXPECT_EQ(bytes->size(), e.size) << e.path;
    listed[e.path] = std::string(bytes->begin(), bytes->end());
  }
  EXPECT_EQ(listed, expected);
}

// Reads every file in pieces of an awkward size from an unaligned start, then the start.
void ExpectPositionalReads(const Package& package, const std::map<std::string, std::string>& expected) {
  for (const auto& [path, contents] : expected) {
    if (contents == "<dir>") continue;
    auto file = package.OpenFile(path);
    ASSERT_TRUE(file) << path;
    ASSERT_EQ(file->size(), contents.size());
    std::string got;
    // 5003 is larger than a 4096-byte block and not a multiple of it, so full reads start at 1,
    // 5004, 10007 and so on. Each lands at a different place inside a block and crosses at least
    // one block boundary.
    std::vector<uint8_t> piece(5003);
    // The offset grows by what was really read, so a short read is allowed. Files of zero or one
    // byte skip the loop, as no byte lies behind offset 1.
    for (uint64_t offset = 1; offset < file->size();) {
      auto n = file->ReadAt(offset, piece);
      ASSERT_TRUE(n) << path << " at " << offset << ": " << n.error().message;
      // A read of zero bytes before the end would leave the offset where it is and the loop would
      // never finish.
      ASSERT_GT(*n, 0u);
      got.append(piece.begin(), piece.begin() + *n);
      offset += *n;
    }
    // An empty file needs the min: substr(1) on an empty string throws, while substr(0) gives the
    // empty string that is expected.
    EXPECT_EQ(got, contents.substr(std::min<size_t>(1, contents.size()))) << path;
    // Reading exactly at the end is not an error; it succeeds with zero bytes.
    auto past = file->ReadAt(file->size(), piece);
    ASSERT_TRUE(past);
    EXPECT_EQ(*past, 0u);
  }
}

struct RoundTripCase {
  std::string name;
  // A function rather than a finished plan, so the file data is built when the test runs and not
  // when the cases are registered.
  std::function<StfsPlan()> plan;
  // Checks how the reader interpreted the package. It may be nullptr when only the contents
  // matter.
  std::function<void(const PackageReadings&)> readings;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class StfsRoundTripTest : public ::testing::TestWithParam<RoundTripCase> {};

// Takes one plan through writer, reader and extraction, and compares each result with the same
// expected map. The extra check of the readings shows that the reader chose the intended
// interpretation and did not just happen to return the right bytes.
TEST_P(StfsRoundTripTest, GivesBackWhatWasWritten) {
  const RoundTripCase& c = GetParam();
  const StfsPlan plan = c.plan();
  const StfsImage image = testkit::BuildStfs(plan);
  TempDir dir;
  const fs::path path = Write(image, dir);

  auto package = OpenPackage(path);
  ASSERT_TRUE(package) << package.error().message;
  const auto expected = Expected(plan, image);
  ExpectSameContents(*package, expected);
  ExpectPositionalReads(*package, expected);
  // A case given nullptr holds an empty std::function, and calling that would throw.
  if (c.readings) c.readings(package->readings());

  ASSERT_TRUE(package->ExtractTo(dir / "out"));
  std::map<std::string, std::string> on_disk;
  // Copied into a plain map so that both sides of the comparison have the same type.
  for (const auto& [rel, contents] : Snapshot(dir / "out")) on_disk[rel] = contents;
  std::map<std::string, std::string> wanted;
  for (const auto& [p, contents] : expected) wanted[Slashed(p)] = contents;
  EXPECT_EQ(on_disk, wanted);
  // Nothing but the package and the extracted directory is left beside them.
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(dir.path())) beside.push_back(e.path().filename().string());
  // A directory iterator gives no fixed order, so the names are sorted before they are compared.
  std::sort(beside.begin(), beside.end());
  EXPECT_EQ(beside, (std::vector<std::string>{"out", "package.bin"}));
}

// Works on its own copy of the plan. The current copy counts from zero, so with two copies it is 0
// or 1.
StfsPlan WithCopies(StfsPlan plan, uint8_t copies, uint8_t current) {
  plan.table_copies = copies;
  plan.current_copy = current;
  return plan;
}

// The first cases vary the layout, while the later ones write a package that departs from the
// usual reading of a field. Those later cases assert a from_flag or byte-order reading, which
// proves that the reader noticed the departure.
INSTANTIATE_TEST_SUITE_P(
    Stfs, StfsRoundTripTest,
    ::testing::Values(RoundTripCase{"Small", SmallPlan,
                                    [](const PackageReadings& r) {
                                      EXPECT_EQ(r.tables_per_level, 1);
                                      // Four blocks fit under one level-0 table, which covers 170,
                                      // so that table is also the top of the tree.
                                      EXPECT_EQ(r.top_level, 0);
                                      // The header ends at 0x971A, and rounding up to the next
                                      // multiple of 0x1000 gives 0xA000.
                                      EXPECT_EQ(r.first_table_address, 0xA000u);
                                      EXPECT_TRUE(r.tables_per_level_from_flag);
                                    }},
                      RoundTripCase{"SmallTwoCopies", [] { return WithCopies(SmallPlan(), 2, 0); },
                                    [](const PackageReadings& r) {
                                      EXPECT_EQ(r.tables_per_level, 2);
                                      EXPECT_EQ(r.top_copy, 0);
                                    }},
                      RoundTripCase{"SmallTwoCopiesSecondCurrent", [] { return WithCopies(SmallPlan(), 2, 1); },
                                    [](const PackageReadings& r) {
                                      // The second copy has to be picked, and the next check says
                                      // that the flag was enough to find it.
                                      EXPECT_EQ(r.top_copy, 1);
                                      EXPECT_TRUE(r.top_copy_from_flag);
                                    }},
                      RoundTripCase{"NestedScattered", [] { return NestedPlan(1); }, nullptr},
                      RoundTripCase{"NestedScatteredTwoCopies", [] { return NestedPlan(2); }, nullptr},
                      RoundTripCase{"NestedConsecutiveWithDeletedSlots",
                                    [] {
                                      StfsPlan plan = NestedPlan(1);
                                      // Replaces the allocation that the nested plan brings, so
                                      // the same tree is also read from consecutive runs.
                                      plan.allocation = StfsAllocation::kConsecutive;
                                      plan.deleted_slot_before_directories = true;
                                      return plan;
                                    },
                                    nullptr},
                      RoundTripCase{"FileTableSpreadOverScatteredBlocks",
                                    [] {
                                      StfsPlan plan = SmallPlan();
                                      plan.allocation = StfsAllocation::kScattered;
                                      // The small plan gets by with one file table block. With
                                      // five scattered ones the reader has to follow the chain to
                                      // collect the table.
                                      plan.file_table_blocks = 5;
                                      plan.unallocated_blocks = 20;
                                      return plan;
                                    },
                                    nullptr},
                      RoundTripCase{"MetadataVersion1",
                                    [] {
                                      StfsPlan plan = SmallPlan();
                                      plan.metadata_version = 1;
                                      return plan;
                                    },
                                    nullptr},
                      // The points the format leaves open, read the other way by a package: the reader
                      // must notice from the file itself.
                      RoundTripCase{"SelectorsNameTheWrongCopiesOneCopy",
                                    [] {
                                      StfsPlan plan = SmallPlan();
                                      plan.selectors_lie = true;
                                      return plan;
                                    },
                                    [](const PackageReadings& r) {
                                      EXPECT_EQ(r.tables_per_level, 1);
                                      // The count is still right, but it must not have been taken
                                      // from the flag, which is wrong in this package.
                                      EXPECT_FALSE(r.tables_per_level_from_flag);
                                    }},
                      RoundTripCase{"SelectorsNameTheWrongCopiesTwoCopies",
                                    [] {
                                      // Copy 1 is current here, so a reader that simply fell back
                                      // to the first copy would be caught.
                                      StfsPlan plan = WithCopies(NestedPlan(2), 2, 1);
                                      plan.selectors_lie = true;
                                      return plan;
                                    },
                                    [](const PackageReadings& r) {
                                      EXPECT_EQ(r.tables_per_level, 2);
                                      EXPECT_FALSE(r.tables_per_level_from_flag);
                                      EXPECT_EQ(r.top_copy, 1);
                                      EXPECT_FALSE(r.top_copy_from_flag);
                                    }},
                      RoundTripCase{"HeaderSizeCountedAfterTheField",
                                    [] {
                                      StfsPlan plan = SmallPlan();
                                      // The usual 0x971A would prove nothing: with 0x344 added it
                                      // is 0x9A5E, and both values round up to 0xA000. 0x9D00 +
                                      // 0x344 is 0xA044, which crosses into the next block and
                                      // makes the two readings differ.
                                      plan.header_size = 0x9D00;  // 0x9D00 + 0x344 rounds to 0xB000, 0x9D00 to 0xA000
                                      plan.header_size_counts_after_field = true;
                                      return plan;
                                    },
                                    [](const PackageReadings& r) {
                                      EXPECT_TRUE(r.header_size_counts_after_field);
                                      EXPECT_EQ(r.first_table_address, 0xB000u);
                                    }},
                      RoundTripCase{"FileTableFieldsBigEndian",
                                    [] {
                                      StfsPlan plan = NestedPlan(1);
                                      plan.file_table_fields_big_endian = true;
                                      return plan;
                                    },
                                    [](const PackageReadings& r) { EXPECT_TRUE(r.file_table_fields_big_endian); }},
                      RoundTripCase{"NextBlockLittleEndian",
                                    [] {
                                      StfsPlan plan = NestedPlan(1);
                                      plan.next_block_little_endian = true;
                                      return plan;
                                    },
                                    [](const PackageReadings& r) { EXPECT_TRUE(r.next_block_little_endian); }},
                      RoundTripCase{"TreeDepthFromAllocatedPlusUnallocated",
                                    [] {
                                      StfsPlan plan = SmallPlan();
                                      plan.unallocated_blocks = 200;  // 4 used blocks, but the tree spans 204
                                      plan.allocation = StfsAllocation::kScattered;
                                      return plan;
                                    },
                                    [](const PackageReadings& r) {
                                      // 204 blocks are more than the 170 that one level-0 table
                                      // covers, so a level-1 table is needed. Counting only the 4
                                      // allocated blocks would give level 0 and the wrong top
                                      // table.
                                      EXPECT_EQ(r.top_level, 1);
                                      EXPECT_FALSE(r.top_level_from_allocated);
                                    }},
                      RoundTripCase{"TimeStampsStoredTimeFirst",
                                    [] {
                                      StfsPlan plan = SmallPlan();
                                      plan.time_stamp = 0x6DAF58B1;
                                      return plan;
                                    },
                                    [](const PackageReadings& r) { EXPECT_TRUE(r.time_halves_swapped); }}),
    [](const auto& info) { return info.param.name; });

// One package per layout spans more than one level-0 group (a level-1 tree).
class StfsLargeRoundTripTest : public ::testing::TestWithParam<uint8_t> {};

TEST_P(StfsLargeRoundTripTest, ReadsAcrossHashTableGroups) {
  const uint8_t copies = GetParam();
  // Bound by reference and never changed, so the large image need not be copied for this test.
  const StfsImage& image = LargeImage(copies);
  // The writer's placement agrees with the worked examples of the format.
  EXPECT_EQ(image.top_level, 1);
  // Block 0 follows the first level-0 table at 0xA000, which takes 0x1000 bytes with one copy and
  // 0x2000 with two.
  EXPECT_EQ(image.data_block_offsets.at(0), copies == 1 ? 0xB000u : 0xC000u);
  // With one copy, 170 blocks from 0xB000 end at 0xB5000. The level-1 table and the second level-0
  // table come next, which puts block 170 at 0xB7000. With two copies the data ends at 0xB6000 and
  // both tables take twice the room, which gives 0xBA000.
  EXPECT_EQ(image.data_block_offsets.at(170), copies == 1 ? 0xB7000u : 0xBA000u);
  EXPECT_EQ(image.table_offsets[1].at(0), copies == 1 ? 0xB5000u : 0xB6000u);
  if (copies == 1) {
    // The second group of 170 blocks ends at 0x161000, and only a level-0 table comes before the
    // third group.
    EXPECT_EQ(image.data_block_offsets.at(340), 0x162000u);
  }

  TempDir dir;
  auto package = OpenPackage(Write(image, dir));
  ASSERT_TRUE(package) << package.error().message;
  EXPECT_EQ(package->readings().top_level, 1);
  EXPECT_EQ(package->readings().tables_per_level, copies);
  const auto expected = Expected(LargePlan(copies), image);
  ExpectSameContents(*package, expected);

  ASSERT_TRUE(package->ExtractTo(dir / "out"));
  // Compares the extracted file byte for byte, since the helper above reads through the package
  // and not from disk.
  EXPECT_EQ(ReadAll(dir / "out" / "big" / "level.bin"), LargePlan(copies).files[0].data);
}

INSTANTIATE_TEST_SUITE_P(Stfs, StfsLargeRoundTripTest, ::testing::Values(1, 2),
                         [](const auto& info) { return info.param == 1 ? "OneCopy" : "TwoCopies"; });

// A tree of depth 2 (more than 28 900 blocks), mostly unallocated so the test stays small
// in work: only the used blocks are hashed and read. They are the last block numbers, past
// the level-2 table.
TEST(StfsLevelTwoTest, ReadsFilesPastTheLevelTwoTable) {
  StfsPlan plan;
  plan.allocation = StfsAllocation::kDescending;
  // The twelve files fill 47 blocks: three for f0 and four for each of the others, which are a few
  // bytes longer than 12288. Together with 29000 unallocated blocks this passes 170 * 170 = 28900,
  // the most that a level-1 table can cover.
  plan.unallocated_blocks = 29000;
  for (int i = 0; i < 12; ++i) plan.files.push_back({"f" + std::to_string(i), StfsTestBytes(4096 * 3 + i, 50 + i)});
  const StfsImage image = testkit::BuildStfs(plan);
  ASSERT_EQ(image.top_level, 2);
  // Guards the purpose of the test: if the plan placed all files below block 28900, the reads
  // would pass without ever crossing the level-2 table.
  bool past_level_two = false;
  for (const auto& e : image.entries) {
    for (uint32_t b : e.blocks) past_level_two |= b >= 28900;
  }
  ASSERT_TRUE(past_level_two);
  // Before the level-2 table lie 28900 data blocks, 170 level-0 tables and one level-1 table,
  // which makes 29071 blocks after 0xA000.
  EXPECT_EQ(image.table_offsets[2].at(0), 0xA000u + 29071u * 0x1000);
  EXPECT_EQ(image.table_offsets[1].at(1), 0x719A000u);  // worked examples of the format
  EXPECT_EQ(image.table_offsets[0].at(170), 0x719B000u);
  // 0x70E3 is block 28899, the last one before the level-2 table at 0x7199000. The next block,
  // 0x70E4, comes only after that table and the new level-1 and level-0 tables, so their numbers
  // are neighbours but their offsets are 0x4000 apart.
  EXPECT_EQ(image.data_block_offsets.at(0x70E3), 0x7198000u);
  EXPECT_EQ(image.data_block_offsets.at(0x70E4), 0x719C000u);

  TempDir dir;
  auto package = OpenPackage(Write(image, dir));
  ASSERT_TRUE(package) << package.error().message;
  EXPECT_EQ(package->readings().top_level, 2);
  ExpectSameContents(*package, Expected(plan, image));
}

TEST(StfsHeaderTest, ReturnsTheHeaderBytes) {
  const StfsImage image = testkit::BuildStfs(SmallPlan());
  TempDir dir;
  auto header = refhost::stfs::ReadPackageHeader(Write(image, dir));
  ASSERT_TRUE(header) << header.error().message;
  // The reader has to return exactly the 0x971A header bytes, without the padding up to the first
  // table.
  EXPECT_EQ(*header, std::vector<uint8_t>(image.bytes.begin(), image.bytes.begin() + 0x971A));
  auto metadata = refhost::stfs::ParsePackageMetadata(*header, "test");
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->display_names[0], "Small package");
  // A file that does not exist is reported differently from a damaged one, which gives kCorrupt.
  EXPECT_EQ(refhost::stfs::ReadPackageHeader(dir / "missing.bin").error().kind(), ErrorCode::kNotFound);
}

TEST(StfsMetadataTest, ReadsTheHeaderFields) {
  StfsPlan plan = SmallPlan();
  plan.magic = "CON ";
  plan.content_type = 0x00000001;
  plan.title_id = 0x4D5307E6;
  plan.display_names = {u"English name", u"", u"Deutscher Name"};
  // Fills the slots up to twelve with empty names, so that the last language can be set while the
  // ones between stay empty.
  plan.display_names.resize(12);
  plan.display_names[11] = u"Русское имя";
  plan.descriptions = {u"A description"};
  plan.publisher = u"Publisher";
  plan.title_name = u"Title";
  plan.transfer_flags = 0x40;
  plan.thumbnail = StfsTestBytes(0x3D00 + 50, 9);  // more than version 2 has room for
  plan.title_thumbnail = StfsTestBytes(300, 10);
  plan.licences = {{0xFFFFFFFFFFFFFFFFull, 1, 2}, {0x0009000000000001ull, 3, 4}};
  const StfsImage image = testkit::BuildStfs(plan);
  TempDir dir;
  auto package = OpenPackage(Write(image, dir));
  ASSERT_TRUE(package) << package.error().message;
  const auto& m = package->metadata();
  EXPECT_EQ(m.magic, "CON ");
  EXPECT_EQ(m.kind, refhost::stfs::PackageKind::kCon);
  EXPECT_EQ(m.content_type, 1u);
  EXPECT_EQ(m.title_id, 0x4D5307E6u);
  EXPECT_EQ(m.metadata_version, 2u);
  EXPECT_EQ(m.header_size, 0x971Au);
  EXPECT_EQ(m.display_names[0], "English name");
  EXPECT_EQ(m.display_names[1], "");
  EXPECT_EQ(m.display_names[2], "Deutscher Name");
  EXPECT_EQ(m.display_names[11], "Русское имя");
  EXPECT_EQ(m.display_descriptions[0], "A description");
  EXPECT_EQ(m.publisher_name, "Publisher");
  EXPECT_EQ(m.title_name, "Title");
  EXPECT_EQ(m.transfer_flags, 0x40);
  // The image is 50 bytes too long for its field, so the first 0x3D00 bytes are what can come
  // back.
  EXPECT_EQ(m.thumbnail, std::vector<uint8_t>(plan.thumbnail.begin(), plan.thumbnail.begin() + 0x3D00));
  EXPECT_EQ(m.title_thumbnail, plan.title_thumbnail);
  EXPECT_EQ(m.licences[0].id, 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(m.licences[1].bits, 3u);
  EXPECT_EQ(m.licences[1].flags, 4u);
  // One block for the file table, two for the 5000 bytes of dir/a.bin and one for b.txt.
  EXPECT_EQ(m.volume.allocated_blocks, 4u);
  EXPECT_EQ(m.volume.file_table_block_count, 1);
  EXPECT_EQ(package->file_count(), 2u);
  // 5000 bytes in dir/a.bin and 10 in b.txt; directories add nothing.
  EXPECT_EQ(package->total_file_size(), 5010u);

  // The time is copied out of the temporary result, so it stays valid after this statement.
  auto time = package->Stat("b.txt")->update_time;
  ASSERT_TRUE(time);
  EXPECT_EQ(time->year, 2024);
  EXPECT_EQ(time->month, 5);
  EXPECT_EQ(time->day, 17);
  EXPECT_EQ(time->hour, 13);
  EXPECT_EQ(time->minute, 45);
  EXPECT_EQ(time->second, 30);
}

TEST(StfsMetadataTest, VersionOneHasNoExtraLanguagesAndLargerImages) {
  StfsPlan plan = SmallPlan();
  plan.metadata_version = 1;
  // 0x3F00 bytes would be cut to 0x3D00 under version 2, so getting the full size back shows that
  // the version-1 field size was used.
  plan.thumbnail = StfsTestBytes(0x3F00, 9);  // fits version 1, not version 2
  const StfsImage image = testkit::BuildStfs(plan);
  StfsImage with_text = image;
  // Bytes where version 2 keeps language 10: a version-1 reader must not show them.
  with_text.bytes[0x541A] = 0x00;
  // Together with the zero byte before it this is a big-endian UTF-16 "X", which a reader that
  // ignored the version would show as display_names[9].
  with_text.bytes[0x541B] = 'X';
  // The header hash covers the changed bytes, so without this the package would be refused before
  // its names could be checked.
  with_text.Rehash();
  TempDir dir;
  auto package = OpenPackage(Write(with_text, dir));
  ASSERT_TRUE(package) << package.error().message;
  EXPECT_EQ(package->metadata().thumbnail.size(), 0x3F00u);
  EXPECT_EQ(package->metadata().display_names[9], "");
}

TEST(StfsLookupTest, PathsIgnoreCaseAndTakeEitherSeparator) {
  TempDir dir;
  auto package = OpenPackage(Write(testkit::BuildStfs(NestedPlan(1)), dir));
  ASSERT_TRUE(package) << package.error().message;
  const auto want = StfsTestBytes(3 * 4096 + 17, 2);
  // Mixes case, both separators, a leading slash, a doubled slash and a trailing slash; each form
  // has to reach the same file.
  for (const char* path : {"a\\b\\c\\deep.bin", "A/B/C/DEEP.BIN", "/a//b\\c/Deep.Bin", "a/b/c/deep.bin/"}) {
    auto bytes = package->ReadFile(path);
    ASSERT_TRUE(bytes) << path;
    EXPECT_EQ(*bytes, want) << path;
  }
  EXPECT_EQ(package->ReadFile("a/b/c/missing").error().kind(), ErrorCode::kNotFound);
  // Parent components are refused outright, even though this path would resolve to a place inside
  // the package.
  EXPECT_EQ(package->ReadFile("a/../a/top.txt").error().kind(), ErrorCode::kInvalidArgument);
  EXPECT_EQ(package->ReadFile("a/b").error().kind(), ErrorCode::kInvalidArgument);  // a directory

  auto stat = package->Stat("A\\b");
  ASSERT_TRUE(stat);
  EXPECT_TRUE(stat->is_directory);
  // The result carries the spelling stored in the package, not the one the caller used.
  EXPECT_EQ(stat->path, "a\\b");

  auto children = package->List("a/B");
  ASSERT_TRUE(children);
  std::vector<std::string> names;
  for (const auto& e : *children) names.push_back(e.path + (e.is_directory ? "\\" : ""));
  // Sorted so that the test does not depend on the order in which List returns the children.
  std::sort(names.begin(), names.end());
  // Only direct children are listed; deep.bin, one level further down, is absent.
  EXPECT_EQ(names, (std::vector<std::string>{"a\\b\\c\\", "a\\b\\zero.bin"}));
  // The empty path stands for the root of the package.
  auto root = package->List("");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->size(), 3u);  // empty, a, many
  EXPECT_EQ(package->List("a/top.txt").error().kind(), ErrorCode::kInvalidArgument);
}

TEST(StfsLookupTest, OpenFileOutlivesThePackageObject) {
  TempDir dir;
  const fs::path path = Write(testkit::BuildStfs(SmallPlan()), dir);
  // Declared outside the inner scope and filled there, so that it is still alive once the package
  // object has been destroyed.
  std::optional<refhost::stfs::PackageFile> file;
  {
    auto package = OpenPackage(path);
    ASSERT_TRUE(package);
    auto opened = package->OpenFile("dir/a.bin");
    ASSERT_TRUE(opened);
    // The file is moved out of the result, which ends together with the package at the closing
    // brace.
    file.emplace(std::move(*opened));
  }
  std::vector<uint8_t> out(5000);
  auto n = file->ReadAt(0, out);
  ASSERT_TRUE(n);
  // One call has to fill the whole buffer, although 5000 bytes cross the boundary between two
  // blocks.
  EXPECT_EQ(*n, 5000u);
  EXPECT_EQ(out, StfsTestBytes(5000, 1));
}

}  // namespace
}  // namespace orb::stfs_test
