// `orbxam-host content ...` as a player uses it: the host binary run on a content root with
// packages built by the test kit's writer; its output, exit status and what it leaves on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testkit/stfs_writer.h"
#include "testkit/temp_dir.h"
#include "tools/host_process.h"

namespace {

namespace fs = std::filesystem;
using namespace orb::testkit;
using namespace orb::testkit::host_process;

// Copies the characters without a terminator, so "hello" is 5 bytes, the size the list and the
// progress line report.
std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Packages are written straight into the temporary directory and installed into its "content"
// subdirectory, so a source file is never mistaken for an installed one.
class ContentCommandTest : public ::testing::Test {
 protected:
  // Writes a package under the given file name, which is also the name the content commands use
  // for it once installed. The display name and the licence value 0x5 are the same for every
  // package, and the info test reads them back. Calling it again with the same name puts a new
  // package at the same path.
  fs::path Package(std::string_view name, uint32_t title, std::vector<StfsFile> files) {
    StfsPlan plan;
    plan.title_id = title;
    plan.display_names = {u"Map pack"};
    plan.licences = {{1, 0x5, 1}};
    plan.files = std::move(files);
    const fs::path path = dir_.path() / std::string(name);
    BuildStfs(plan).WriteTo(path);
    return path;
  }
  // Wraps the words as "content ... --root DIR". Tests of info, help and usage errors call RunHost
  // directly and so pass no root.
  HostRun Content(std::vector<std::string> args) {
    args.insert(args.begin(), "content");
    args.insert(args.end(), {"--root", root().string()});
    return RunHost(args, dir_.path());
  }
  fs::path root() const { return dir_.path() / "content"; }
  // Where a title's packages land: the title id is eight upper-case hex digits, so 0x41424344
  // gives 0000000000000000/41424344/00000002 under the root.
  fs::path TypeDir(uint32_t title = 0x4F524258) const {
    return root() / "0000000000000000" / fmt::format("{:08X}", title) / "00000002";
  }

  TempDir dir_;
};

TEST_F(ContentCommandTest, InstallListDisableAndInfo) {
  const fs::path a = Package("a.pkg", 0x4F524258, {{"readme.txt", Bytes("hello")}});
  const fs::path b = Package("b.pkg", 0x4F524258, {{"x/y.bin", StfsTestBytes(10000, 1)}});
  // An empty directory is enough to be listed as a saved game, with 0 bytes and its directory name
  // in both name columns.
  fs::create_directories(root() / "B13EBABEBABEBABE" / "4F524258" / "00000001" / "SLOT1");

  const HostRun extracted = Content({"install", a.string(), "--extract"});
  EXPECT_EQ(extracted.status, 0) << extracted.err;
  EXPECT_TRUE(extracted.HasLine("installed a.pkg for title 4F524258 (extracted): Map pack")) << extracted.out;
  // Not a terminal: plain progress lines, the last one complete.
  EXPECT_NE(extracted.err.find("a.pkg: 100% (5 of 5 bytes, 1 of 1 files)"), std::string::npos) << extracted.err;
  const HostRun in_place = Content({"install", b.string()});
  EXPECT_EQ(in_place.status, 0) << in_place.err;
  // Extraction leaves a directory named after the package with its files inside. An in-place
  // install must not unpack, so x/y.bin has no directory of its own.
  EXPECT_TRUE(fs::exists(TypeDir() / "a.pkg" / "readme.txt"));
  EXPECT_FALSE(fs::exists(TypeDir() / "b.pkg" / "x"));

  const HostRun disabled = Content({"disable", "b.pkg"});
  EXPECT_EQ(disabled.status, 0) << disabled.err;
  const HostRun list = Content({"list"});
  EXPECT_EQ(list.status, 0) << list.err;
  // The checks below index up to lines[5], so a shorter list has to stop the test here.
  ASSERT_GE(list.lines.size(), 6u) << list.out;
  EXPECT_EQ(list.lines[1], "packages:");
  EXPECT_EQ(list.lines[2], fmt::format("  {:<42}  enabled   extracted       5 bytes  Map pack", "a.pkg"));
  // The name is padded to 42 columns. A package installed in place shows 0 bytes although its file
  // holds 10000.
  EXPECT_EQ(list.lines[3], fmt::format("  {:<42}  disabled  in place        0 bytes  Map pack", "b.pkg"));
  EXPECT_EQ(list.lines[4], "saved games:");
  EXPECT_EQ(list.lines[5], fmt::format("  {:<42}  B13EBABEBABEBABE       0 bytes  SLOT1", "SLOT1"));

  // No --title is given, and the message shows which title the command then works on.
  const HostRun missing = Content({"enable", "c.pkg"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("title 4F524258 has no content item 'c.pkg'"), std::string::npos) << missing.err;

  const HostRun info = RunHost({"content", "info", a.string()}, dir_.path());
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_TRUE(info.HasLine("title id: 4F524258")) << info.out;
  EXPECT_TRUE(info.HasLine("display name [1]: Map pack")) << info.out;
  EXPECT_TRUE(info.HasLine("license mask: 00000005")) << info.out;
}

TEST_F(ContentCommandTest, RefusalsAndUsageErrorsSayWhatToDo) {
  const fs::path other = Package("other.pkg", 0x41424344, {{"a", Bytes("a")}});
  const HostRun refused = Content({"install", other.string(), "--title", "4F524258"});
  // Status 1 means the command was understood but could not be carried out; the usage errors
  // further down give 2.
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("'other.pkg' is content for title 41424344, the running title is 4F524258"),
            std::string::npos)
      << refused.err;
  // This has to come before the install without --title, and it looks in the title that was asked
  // for: a refusal must not even create the directory.
  EXPECT_FALSE(fs::exists(TypeDir()));
  // Without --title it goes to its own title.
  EXPECT_EQ(Content({"install", other.string()}).status, 0);
  EXPECT_TRUE(fs::exists(TypeDir(0x41424344) / "other.pkg"));

  const fs::path junk = dir_.path() / "junk.pkg";
  std::ofstream(junk) << "not a package";
  const HostRun damaged = Content({"install", junk.string(), "--extract"});
  EXPECT_EQ(damaged.status, 1);
  EXPECT_NE(damaged.err.find("junk.pkg"), std::string::npos) << damaged.err;

  // In turn: a missing package, an unknown subcommand, a title id that is not hex, and no
  // subcommand at all.
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"install"}, {"frobnicate"}, {"list", "--title", "nothex"}, {}}) {
    std::vector<std::string> args{"content"};
    args.insert(args.end(), words.begin(), words.end());
    EXPECT_EQ(RunHost(args, dir_.path()).status, 2) << fmt::format("{}", fmt::join(words, " "));
  }
  const HostRun help = RunHost({"content", "--help"}, dir_.path());
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("install"), std::string::npos);
}

TEST_F(ContentCommandTest, AnInterruptedInstallLeavesThePreviousOne) {
#if defined(_WIN32)
  GTEST_SKIP() << "sends a POSIX signal";
#else
  const fs::path package = Package("big.pkg", 0x4F524258, {{"old.txt", Bytes("old")}});
  ASSERT_EQ(Content({"install", package.string(), "--extract"}).status, 0);
  // The same name again, now large enough to be stopped while it is extracted.
  std::vector<StfsFile> files;
  // Eight files of 8 MiB each, 64 MiB in total, give the signal time to arrive before extraction
  // is done.
  for (int i = 0; i < 8; ++i) files.push_back({fmt::format("data{}.bin", i), StfsTestBytes(8 << 20, i)});
  Package("big.pkg", 0x4F524258, std::move(files));

  PipedHost host({"content", "install", package.string(), "--extract", "--root", root().string()});
  // Waiting for the first progress line makes sure the install is under way when the signal is
  // sent.
  ASSERT_TRUE(host.WaitFor(1, "big.pkg: 0%")) << host.err();
  kill(host.pid(), SIGTERM);
  const HostRun run = host.Finish();
  // The process must end by the signal itself, not by an ordinary exit, and still print its
  // message first.
  EXPECT_EQ(run.signal, SIGTERM) << run.out << run.err;
  EXPECT_NE(run.err.find("interrupted; 'big.pkg' was not installed"), std::string::npos) << run.err;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(TypeDir())) names.push_back(entry.path().filename().string());
  // Comparing the whole listing also catches leftovers, such as a partly extracted directory
  // beside the package.
  EXPECT_EQ(names, std::vector<std::string>{"big.pkg"});
  std::vector<std::string> inside;
  for (const auto& entry : fs::directory_iterator(TypeDir() / "big.pkg")) inside.push_back(entry.path().filename().string());
  // Only the first install's file may be here; any data file would mean the new package had
  // replaced or mixed with the old one.
  EXPECT_EQ(inside, std::vector<std::string>{"old.txt"});
#endif
}

}  // namespace
