// The command-line "package" command: info, ls and extract, and refusals.
#include "refhost/stfs/stfs_command.h"

#include <sstream>

#include "stfs_test_util.h"

namespace orb::stfs_test {
namespace {

// What a shell would see of one run: the exit status and both output streams, kept apart so tests
// can check that errors do not land in out.
struct CommandRun {
  int status;
  std::string out, err;
};

// Takes the words by value because the command wants mutable char pointers. They point into these
// strings, which stay alive until the command returns. The first word is the verb; no program name
// comes before it.
CommandRun RunPackage(std::vector<std::string> words) {
  std::vector<char*> args;
  for (std::string& w : words) args.push_back(w.data());
  std::ostringstream out, err;
  int status = refhost::stfs::RunPackageCommand(args, out, err);
  return {status, out.str(), err.str()};
}

// SmallPlan's files under metadata chosen for the info test. The position in display_names selects
// the language: the first entry is printed as language 1, the second as 2.
fs::path WriteSample(const TempDir& dir) {
  StfsPlan plan = SmallPlan();
  plan.content_type = 0x00000001;
  plan.title_id = 0x0000ABCD;
  plan.display_names = {u"Save slot", u"セーブ"};
  plan.descriptions = {u"Chapter 3"};
  plan.publisher = u"Some Publisher";
  plan.title_name = u"Some Title";
  return Write(testkit::BuildStfs(plan), dir);
}

TEST(StfsCommandTest, InfoPrintsTheMetadata) {
  TempDir dir;
  CommandRun run = RunPackage({"info", WriteSample(dir).string()});
  ASSERT_EQ(run.status, 0) << run.err;
  // Each line is searched for separately, so their order is left open. The title id is padded to
  // eight digits, and the totals count files only: 5000 + 10 = 5010 bytes, with the directory left
  // out.
  for (const char* line : {"magic: LIVE\n", "title id: 0000ABCD\n", "content type: 0x00000001 (saved game)\n",
                           "display name [1 English]: Save slot\n", "display name [2 Japanese]: セーブ\n",
                           "description [1 English]: Chapter 3\n", "publisher: Some Publisher\n",
                           "title name: Some Title\n", "files: 2, total size: 5010 bytes\n"}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\nin:\n" << run.out;
  }
}

// Uses SmallPlan's own content type, the second value whose readable name is checked.
TEST(StfsCommandTest, InfoNamesMarketplaceContent) {
  TempDir dir;
  CommandRun run = RunPackage({"info", Write(testkit::BuildStfs(SmallPlan()), dir).string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("content type: 0x00000002 (marketplace content)\n"), std::string::npos) << run.out;
}

TEST(StfsCommandTest, LsListsEntriesWithSizes) {
  TempDir dir;
  CommandRun run = RunPackage({"ls", WriteSample(dir).string()});
  ASSERT_EQ(run.status, 0) << run.err;
  // Sizes are right-aligned in 12 columns, followed by two spaces and the full inner path with
  // backslashes. A directory shows <dir> and ends in a backslash.
  EXPECT_EQ(run.out,
            "       <dir>  dir\\\n"
            "        5000  dir\\a.bin\n"
            "          10  b.txt\n");
}

TEST(StfsCommandTest, ExtractWritesTheFiles) {
  TempDir dir;
  const fs::path out = dir / "out";
  CommandRun run = RunPackage({"extract", WriteSample(dir).string(), out.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadAll(out / "b.txt"), Text("0123456789"));
  EXPECT_EQ(ReadAll(out / "dir" / "a.bin"), StfsTestBytes(5000, 1));
}

// A bad entry name refuses the whole package, even for info and ls, which write no files, and
// nothing may reach standard output before the refusal.
TEST(StfsCommandTest, RefusedPackageFailsAndLeavesTheDirectory) {
  TempDir dir;
  StfsImage image = testkit::BuildStfs(SmallPlan());
  image.SetEntryName(2, "..");
  // Brings the hashes in line with the edited name, so the name check is what refuses the package.
  image.Rehash();
  const fs::path path = Write(image, dir);
  fs::create_directory(dir / "out");
  std::ofstream(dir / "out" / "mine.txt") << "mine";
  const auto before = Snapshot(dir.path());
  for (const char* verb : {"info", "ls", "extract"}) {
    std::vector<std::string> words = {verb, path.string()};
    // Only extract takes a second operand; giving one to the other verbs would end in a usage
    // error with status 2.
    if (std::string_view(verb) == "extract") words.push_back((dir / "out").string());
    CommandRun run = RunPackage(words);
    EXPECT_EQ(run.status, 1) << verb;
    EXPECT_TRUE(run.out.empty()) << verb << ": " << run.out;
    EXPECT_NE(run.err.find(path.string()), std::string::npos) << verb << ": " << run.err;
    EXPECT_NE(run.err.find("relative path component"), std::string::npos) << verb << ": " << run.err;
  }
  EXPECT_EQ(Snapshot(dir.path()), before);
}

TEST(StfsCommandTest, ExtractFailureInDataExitsNonZero) {
  TempDir dir;
  StfsImage image = testkit::BuildStfs(SmallPlan());
  // No Rehash follows, so the block no longer fits its stored hash. The index used here is the
  // block number that the message must name.
  image.FlipByte(image.data_block_offsets[3]);  // b.txt, not covered by the open-time checks
  const fs::path path = Write(image, dir);
  CommandRun run = RunPackage({"extract", path.string(), (dir / "out").string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("data block 3"), std::string::npos) << run.err;
  // The destination did not exist before, so a failed extraction must not leave it behind.
  EXPECT_FALSE(fs::exists(dir / "out"));
}

// Status 2 is for a command that is malformed (no verb, an unknown verb, too few or too many
// operands); status 1 is for a well-formed one that fails, such as info on a missing file.
TEST(StfsCommandTest, UsageErrors) {
  for (const auto& words :
       std::vector<std::vector<std::string>>{{}, {"info"}, {"frobnicate", "x"}, {"extract", "x"}, {"ls", "a", "b"}}) {
    CommandRun run = RunPackage(words);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("usage:"), std::string::npos);
  }
  TempDir dir;
  CommandRun run = RunPackage({"info", (dir / "missing.bin").string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("missing.bin"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace orb::stfs_test
