// Damaged and hostile packages: each is refused with an error that names the package and
// the fault, and nothing is written.
#include <cstring>
#include <functional>

#include "refhost/stfs/stfs_package.h"
#include "stfs_test_util.h"

namespace orb::stfs_test {
namespace {

using refhost::stfs::OpenPackage;

// Selects the undamaged package that a case starts from; the two large ones differ in how many
// copies of each hash table they store.
enum class Base { kSmall, kNested, kLargeOneCopy, kLargeTwoCopies };

StfsImage Build(Base base) {
  switch (base) {
    case Base::kSmall:
      return testkit::BuildStfs(SmallPlan());
    case Base::kNested:
      return testkit::BuildStfs(NestedPlan(1));
    case Base::kLargeOneCopy:
      return LargeImage(1);
    case Base::kLargeTwoCopies:
      return LargeImage(2);
  }
  // Reached only by a value that is not an enumerator, since each case above returns.
  return {};
}

struct HostileCase {
  std::string name;
  Base base;
  // Edits the image in place, before the optional rehash and before anything is written to disk.
  std::function<void(StfsImage&)> damage;
  bool rehash;          // keep every hash valid after the damage
  std::string message;  // a component of the error
  // Cases that leave this out expect kCorrupt; only the SVOD case names another code, because that
  // volume type is unsupported rather than damaged.
  ErrorCode code = ErrorCode::kCorrupt;
};

// Small package slots: 0 "dir", 1 "dir\a.bin" (blocks 1-2), 2 "b.txt" (block 3).
constexpr uint32_t kDir = 0, kA = 1, kB = 2;

// The string_view carries its own length, so a name with a NUL inside, such as the four characters
// of "ab\0c", arrives whole.
void Rename(StfsImage& image, std::string_view name) { image.SetEntryName(kB, name); }

std::vector<HostileCase> Cases() {
  // Fixed offsets refer to the small package: its top hash table is at 0xA000 and data block n is
  // at 0xB000 + n * 0x1000, so block 2 is at 0xD000 and block 3 at 0xE000. A change to the layout
  // of SmallPlan breaks these cases. The padding case flips a byte 0x800 into block 3, far behind
  // the ten bytes of b.txt, because a hash covers the whole block and not just the used part. The
  // large packages take their offsets from the image instead.
  std::vector<HostileCase> cases = {
      // Names that would leave or confuse the extraction directory.
      {"NameWithSlash", Base::kSmall, [](StfsImage& i) { Rename(i, "x/y"); }, true, "path separator"},
      {"NameWithBackslash", Base::kSmall, [](StfsImage& i) { Rename(i, "x\\y"); }, true, "path separator"},
      {"NameAbsolute", Base::kSmall, [](StfsImage& i) { Rename(i, "/etc"); }, true, "path separator"},
      {"NameDot", Base::kSmall, [](StfsImage& i) { Rename(i, "."); }, true, "relative path component"},
      {"NameDotDot", Base::kSmall, [](StfsImage& i) { Rename(i, ".."); }, true, "relative path component"},
      {"NameDriveLike", Base::kSmall, [](StfsImage& i) { Rename(i, "C:"); }, true, "':'"},
      {"NameControlCharacter", Base::kSmall, [](StfsImage& i) { Rename(i, "a\x01z"); }, true, "control character 0x01"},
      {"NameDelete", Base::kSmall, [](StfsImage& i) { Rename(i, "a\x7F"); }, true, "control character 0x7F"},
      {"NameNulInsideLength", Base::kSmall, [](StfsImage& i) { Rename(i, std::string("ab\0c", 4)); }, true, "NUL"},
      {"NameLongerThanField", Base::kSmall, [](StfsImage& i) { i.SetEntryNameLength(kB, 0x29); }, true,
       "name length 41"},
      {"NameTwiceIgnoringCase", Base::kSmall, [](StfsImage& i) { Rename(i, "DIR"); }, true, "appears twice"},
      // Block numbers and chains.
      {"StartBlockPastEnd", Base::kSmall, [](StfsImage& i) { i.SetEntryStartBlock(kA, 0xFFFFF0); }, true,
       "past the last block"},
      {"ConsecutiveRunPastEnd", Base::kSmall, [](StfsImage& i) { i.SetEntryStartBlock(kA, 3); }, true,
       "blocks 3..4 are past the last block 3"},
      {"ChainStartPastEnd", Base::kNested, [](StfsImage& i) { i.SetEntryStartBlock(i.Slot("a/b/c/deep.bin"), 5000); },
       true, "block 5000 is past"},
      {"ChainLeavesPackage", Base::kNested,
       [](StfsImage& i) { i.SetNextBlock(i.EntryAt(i.Slot("a/b/c/deep.bin")).blocks[1], 0x7FFFFF); }, true,
       "is past the last block"},
      {"ChainLoops", Base::kNested, [](StfsImage& i) { i.MakeChainLoop(i.Slot("a/b/c/deep.bin")); }, true,
       "loops back"},
      {"ChainLoopsOnItself", Base::kSmall, [](StfsImage& i) { i.MakeChainLoop(kA); }, true, "loops back to block 1"},
      {"FileTableChainLoops", Base::kNested,
       [](StfsImage& i) { i.SetNextBlock(i.file_table_blocks[0], i.file_table_blocks[0]); }, true,
       "file table: the block chain loops"},
      {"ChainLinkChangedWithoutRehash", Base::kNested,
       [](StfsImage& i) { i.SetNextBlock(i.file_table_blocks[0], i.file_table_blocks[0]); }, false,
       "no hash table matches the top hash"},
      {"SizeLargerThanBlocks", Base::kSmall, [](StfsImage& i) { i.SetEntrySize(kB, 4097); }, true,
       "needs 2 blocks but it has 1"},
      {"SizeLargerThanPackage", Base::kSmall,
       [](StfsImage& i) {
         // The size and the block count have to agree, or the check for too few blocks would
         // answer first: 0xFFFFFFF0 bytes round up to 0x100000 blocks of 4096. That leaves the
         // range check to refuse the entry.
         i.SetEntrySize(kA, 0xFFFFFFF0);
         i.SetEntryBlockCounts(kA, 0x100000);
       },
       true, "past the last block"},
      // Parent indexes.
      {"ParentForward", Base::kSmall, [](StfsImage& i) { i.SetEntryParent(kA, kB); }, true, "not an earlier entry"},
      {"ParentSelf", Base::kSmall, [](StfsImage& i) { i.SetEntryParent(kA, kA); }, true, "not an earlier entry"},
      {"ParentOutOfRange", Base::kSmall, [](StfsImage& i) { i.SetEntryParent(kA, 0xFFF0); }, true,
       "parent index 65520"},
      {"DirectoryParentForward", Base::kSmall, [](StfsImage& i) { i.SetEntryParent(kDir, kB); }, true,
       "not an earlier entry"},
      {"ParentIsAFile", Base::kSmall, [](StfsImage& i) { i.SetEntryParent(kB, kA); }, true,
       "parent entry 1 is not a directory (flags 0x45)"},
      {"ParentIsAnUnusedSlot", Base::kSmall, [](StfsImage& i) { i.SetEntryNameLength(kDir, 0); }, true,
       "parent entry 0 is unused"},
      // The volume descriptor.
      {"FileTablePastEnd", Base::kSmall, [](StfsImage& i) { i.bytes[0x37E] = i.bytes[0x37F] = i.bytes[0x380] = 0xFF; },
       true, "outside the 4 allocated blocks"},
      {"FileTableOfNoBlocks", Base::kSmall, [](StfsImage& i) { i.bytes[0x37C] = i.bytes[0x37D] = 0; }, true,
       "lies outside"},
      {"FileTableLongerThanPackage", Base::kSmall, [](StfsImage& i) { i.bytes[0x37C] = i.bytes[0x37D] = 0xFF; }, true,
       "lies outside"},
      {"AllocatedCountShrunk", Base::kSmall, [](StfsImage& i) { i.SetU32(0x395, 1); }, true, "past the last block 0"},
      {"BlockCountsBeyondLargestPackage", Base::kSmall, [](StfsImage& i) { i.SetU32(0x399, 0xFFFFFFF0); }, true,
       "exceed the largest package"},
      {"DescriptorSize", Base::kSmall, [](StfsImage& i) { i.bytes[0x379] = 0x10; }, true, "descriptor size 0x10"},
      {"SvodVolume", Base::kSmall, [](StfsImage& i) { i.SetU32(0x3A9, 1); }, true, "SVOD", ErrorCode::kNotSupported},
      // Hash mismatches.
      {"HeaderChanged", Base::kSmall, [](StfsImage& i) { i.FlipByte(0x412); }, false, "header hash"},
      {"TopTableChanged", Base::kSmall, [](StfsImage& i) { i.FlipByte(0xA000 + 0xFF8); }, false,
       "no hash table matches the top hash"},
      {"FileTableChanged", Base::kSmall, [](StfsImage& i) { i.FlipByte(0xB000 + 5 * 0x40); }, false,
       "data block 0 (at 0xB000) does not match its hash"},
      {"FileDataChanged", Base::kSmall, [](StfsImage& i) { i.FlipByte(0xD000 + 7); }, false,
       "data block 2 (at 0xD000) does not match its hash"},
      {"PaddingAfterFileChanged", Base::kSmall, [](StfsImage& i) { i.FlipByte(0xE000 + 0x800); }, false,
       "data block 3"},
      {"ScatteredDataChanged", Base::kNested,
       [](StfsImage& i) { i.FlipByte(i.data_block_offsets[i.EntryAt(i.Slot("a/b/c/deep.bin")).blocks[3]] + 4000); },
       false, "does not match its hash"},
      {"LevelZeroTableChanged", Base::kLargeOneCopy, [](StfsImage& i) { i.FlipByte(i.table_offsets[0][1] + 30); },
       false, "level-0 hash table 1"},
      {"LevelOneTableChanged", Base::kLargeOneCopy, [](StfsImage& i) { i.FlipByte(i.table_offsets[1][0] + 0xFF5); },
       false, "no hash table matches the top hash"},
      {"CurrentCopyChanged", Base::kLargeTwoCopies,
       [](StfsImage& i) { i.FlipByte(i.table_offsets[0][1] + 0x1000 * i.current_copy + 30); }, false,
       "level-0 hash table 1"},
      // Truncation at every section boundary.
      {"TruncatedEmpty", Base::kSmall, [](StfsImage& i) { i.Truncate(0); }, false, "shorter than a package header"},
      {"TruncatedInMagic", Base::kSmall, [](StfsImage& i) { i.Truncate(3); }, false, "shorter than a package header"},
      {"TruncatedBeforeHeaderSize", Base::kSmall, [](StfsImage& i) { i.Truncate(0x340); }, false, "shorter than"},
      {"TruncatedInsideMetadata", Base::kSmall, [](StfsImage& i) { i.Truncate(0x9719); }, false, "shorter than"},
      {"TruncatedAfterMetadata", Base::kSmall, [](StfsImage& i) { i.Truncate(0x971A); }, false,
       "ends inside the header"},
      {"TruncatedBeforeTables", Base::kSmall, [](StfsImage& i) { i.Truncate(0xA000); }, false,
       "before its top hash table"},
      {"TruncatedInsideTopTable", Base::kSmall, [](StfsImage& i) { i.Truncate(0xA800); }, false,
       "before its top hash table"},
      {"TruncatedBeforeFileTable", Base::kSmall, [](StfsImage& i) { i.Truncate(0xB000); }, false,
       "data block 0 (at 0xB000) lies past the end"},
      {"TruncatedInsideFileTable", Base::kSmall, [](StfsImage& i) { i.Truncate(0xB040); }, false, "lies past the end"},
      {"TruncatedInsideFile", Base::kSmall, [](StfsImage& i) { i.Truncate(0xC800); }, false, "truncated"},
      {"TruncatedLastByte", Base::kSmall, [](StfsImage& i) { i.Truncate(i.bytes.size() - 1); }, false, "truncated"},
      {"TruncatedBeforeSecondGroup", Base::kLargeOneCopy, [](StfsImage& i) { i.Truncate(i.table_offsets[0][1]); },
       false, "truncated"},
      {"TruncatedInsideSecondGroupTwoCopies", Base::kLargeTwoCopies,
       [](StfsImage& i) { i.Truncate(i.table_offsets[0][1] + 0x1000 * i.current_copy + 0x800); }, false,
       "past the end of the file"},
  };
  return cases;
}

// Puts the case name into failure output in place of a byte dump.
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class StfsHostileTest : public ::testing::TestWithParam<HostileCase> {};

// A fault may show up when the package is opened or only when data is read, and the test accepts
// either. The checks on the error text, the code and the directory are the same for both.
TEST_P(StfsHostileTest, IsRefusedWithoutWriting) {
  const HostileCase& c = GetParam();
  // Each test damages an image of its own, so no case sees the damage of another.
  StfsImage image = Build(c.base);
  c.damage(image);
  // Has to follow the damage; hashes computed earlier would not cover the changed bytes, and the
  // case would end in a hash mismatch instead of its own message.
  if (c.rehash) image.Rehash();
  TempDir dir;
  const fs::path path = Write(image, dir);

  // Filled by whichever stage refuses the package, so that the checks at the end need not know
  // which one it was.
  std::optional<Error> error;
  auto package = OpenPackage(path);
  if (!package) {
    error = package.error();
  } else {
    // A fault that only data reads meet: extraction and a direct read both meet it.
    auto extracted = package->ExtractTo(dir / "out");
    // Has to stop the test here, because a successful result holds no error to read on the next
    // line.
    ASSERT_FALSE(extracted) << "a damaged package was extracted";
    error = extracted.error();
    // One failing file is enough, since the damage may sit in a single block and leave the other
    // files readable. Directories are skipped because they have no data to read.
    bool read_failed = false;
    for (const auto& e : package->entries()) {
      if (!e.is_directory) read_failed |= !package->ReadFile(e.path).has_value();
    }
    EXPECT_TRUE(read_failed);
  }
  // The package path has to be in the message, so that a user with many packages can tell which
  // one was refused.
  EXPECT_NE(error->message.find(path.string()), std::string::npos) << error->message;
  EXPECT_NE(error->message.find(c.message), std::string::npos) << error->message;
  EXPECT_EQ(error->kind(), c.code) << error->message;
  // The package is the single entry expected here. An empty out directory would raise the count to
  // 2, so even that counts as something written.
  EXPECT_EQ(Snapshot(dir.path()).size(), 1u) << "only the package itself is left";
}

INSTANTIATE_TEST_SUITE_P(Stfs, StfsHostileTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

// The stale copy of a table is not read: damage there changes nothing.
TEST(StfsStaleCopyTest, DamageToTheStaleCopyIsHarmless) {
  StfsImage image = LargeImage(2);
  // The two copies of a table lie 0x1000 apart, so the index 1 - current_copy picks the other one:
  // with copy 0 current the stale copy is at +0x1000, with copy 1 current it is at +0.
  const uint64_t stale = 0x1000 * (1 - image.current_copy);
  // Covers the tables of every level, so a reader that took the wrong copy at just one level would
  // still meet damage.
  for (const auto& tables : image.table_offsets) {
    for (uint64_t table : tables) image.FlipByte(table + stale + 100, 0xFF);
  }
  TempDir dir;
  auto package = OpenPackage(Write(image, dir));
  ASSERT_TRUE(package) << package.error().message;
  // Opening alone might not touch every table. This file has more than 200 blocks and a level-0
  // table covers 170, so reading it needs more than one of them.
  auto bytes = package->ReadFile("big/level.bin");
  ASSERT_TRUE(bytes) << bytes.error().message;
  EXPECT_EQ(*bytes, LargePlan(2).files[0].data);
}

// Refusal by the header alone.
struct HeaderCase {
  std::string name;
  // No rehash follows this damage, unlike in the hostile cases, because these faults have to be
  // found before any hash is looked at.
  std::function<void(StfsImage&)> damage;
  std::string message;
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

// Kept apart from the hostile cases because these call ReadPackageHeader directly, without opening
// the volume.
class StfsHeaderRefusalTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(StfsHeaderRefusalTest, RefusesWhatIsNotAPackage) {
  StfsImage image = testkit::BuildStfs(SmallPlan());
  GetParam().damage(image);
  TempDir dir;
  const fs::path path = Write(image, dir);
  auto header = refhost::stfs::ReadPackageHeader(path);
  ASSERT_FALSE(header);
  // Even an empty file or an unknown magic counts as corrupt here; there is no separate code for a
  // file of some other type.
  EXPECT_EQ(header.error().kind(), ErrorCode::kCorrupt);
  EXPECT_NE(header.error().message.find(path.string()), std::string::npos) << header.error().message;
  EXPECT_NE(header.error().message.find(GetParam().message), std::string::npos) << header.error().message;
  // Opening has to refuse the same file, so the header checks cannot be passed by going straight
  // to OpenPackage.
  EXPECT_FALSE(OpenPackage(path));
}

// The expected magic text is the four bytes in hex, so "ABCD" reads 41424344. The sizes lie around
// the accepted range: 0, 0x9000, 0x10001 and all ones are refused for their value alone. 0x9719
// bytes is one short of the 0x971A that a header needs.
INSTANTIATE_TEST_SUITE_P(
    Stfs, StfsHeaderRefusalTest,
    ::testing::Values(
        HeaderCase{"UnknownMagic", [](StfsImage& i) { std::memcpy(i.bytes.data(), "ABCD", 4); }, "magic 41424344"},
        HeaderCase{"LowerCaseMagic", [](StfsImage& i) { std::memcpy(i.bytes.data(), "con ", 4); },
                   "not a content package"},
        HeaderCase{"Empty", [](StfsImage& i) { i.Truncate(0); }, "0 bytes is shorter than a package header"},
        HeaderCase{"OneByteShort", [](StfsImage& i) { i.Truncate(0x9719); }, "shorter than a package header"},
        HeaderCase{"HeaderSizeZero", [](StfsImage& i) { i.SetU32(0x340, 0); }, "header size 0x0 is out of range"},
        HeaderCase{"HeaderSizeTooSmall", [](StfsImage& i) { i.SetU32(0x340, 0x9000); }, "out of range"},
        HeaderCase{"HeaderSizeTooLarge", [](StfsImage& i) { i.SetU32(0x340, 0x10001); }, "out of range"},
        HeaderCase{"HeaderSizeAllOnes", [](StfsImage& i) { i.SetU32(0x340, 0xFFFFFFFF); }, "out of range"},
        HeaderCase{"HeaderSizePastFile",
                   [](StfsImage& i) {
                     // 0xFF00 is inside the accepted range, so the value itself passes, and the
                     // refusal has to come from comparing it with the length of the file.
                     i.SetU32(0x340, 0xFF00);
                     i.Truncate(0xFE00);
                   },
                   "shorter than its header size 0xFF00"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orb::stfs_test
