// `orbxam-host saves ...` as a player uses it: saved games made by a title (a script run through
// the exports), exported, imported into another player data directory or brought from a console
// package, and then opened by the title again.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testkit/stfs_writer.h"
#include "testkit/temp_dir.h"
#include "tools/host_process.h"

namespace {

namespace fs = std::filesystem;
using namespace orb::testkit;
using namespace orb::testkit::host_process;

constexpr char kUserDir[] = "B13EBABEBABEBABE";

// A title that makes SLOT1 ("Slot one") with two files, one in a folder.
constexpr char kMakeSave[] = R"(
local X = require("lib.xresult")
local C = require("lib.content")
local save = C.data{file_name = "SLOT1", display_name = "Slot one"}
eq(C.create("save", save, C.CREATE_NEW), X.ERROR_SUCCESS, "create")
check(vfs.write("save:\\progress.dat", "level 9"))
eq(C.close("save"), X.ERROR_SUCCESS, "close")
fs.write(C.item_dir("SLOT1") .. "/maps/harbour.bin", string.rep("\1\2\3", 100))
)";

// A title that lists its saved games and opens NAME, expecting DISPLAY and the file's text.
std::string OpenSave(const std::string& name, const std::string& display, const std::string& file,
                     const std::string& text) {
  return fmt::format(R"(
local X = require("lib.xresult")
local C = require("lib.content")
local made, handle = C.enumerator(C.SAVED_GAME, 8)
eq(made, X.ERROR_SUCCESS)
local items = C.read_all(handle, 8 * C.DATA_SIZE)
eq(#items, 1, "one saved game")
eq(items[1] and items[1].file_name, "{0}")
eq(items[1] and items[1].display_name, "{1}")
local result = C.create("save", C.data{{file_name = "{0}"}}, C.OPEN_EXISTING)
eq(result, X.ERROR_SUCCESS, "opened")
eq(vfs.read("save:\\{2}"), "{3}", "its file")
eq(C.close("save"), X.ERROR_SUCCESS)
)",
                     name, display, file, text);
}

// Every file below a directory, by relative path.
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files[entry.path().lexically_relative(root).string()] = ReadFile(entry.path());
  }
  return files;
}

class SavesCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::copy(fs::path(ORBXAM_SOURCE_DIR) / "examples" / "lib", dir() / "lib", fs::copy_options::recursive); }

  const fs::path& dir() const { return dir_.path(); }

  // Runs a script as a title on the work directory `work` (its content root is work/content).
  void Title(const fs::path& work, const std::string& name, const std::string& text) {
    const fs::path script = dir() / name;
    std::ofstream(script) << text;
    const HostRun run = RunHost({"run", "--workdir", work.string(), script.string()}, dir());
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.Last(), run.Last().substr(0, run.Last().find(' ')) + " passed, 0 failed") << run.out;
  }
  HostRun Saves(std::vector<std::string> args, const fs::path& root) {
    args.insert(args.begin(), "saves");
    args.insert(args.end(), {"--root", root.string()});
    return RunHost(args, dir());
  }
  fs::path Package(const std::string& name, uint32_t type, std::vector<StfsFile> files) {
    StfsPlan plan;
    plan.content_type = type;
    plan.title_id = 0x4F524258;
    plan.display_names = {u"Harbour save"};
    plan.thumbnail = {0x89, 'P', 'N', 'G'};
    plan.files = std::move(files);
    const fs::path path = dir() / name;
    BuildStfs(plan).WriteTo(path);
    return path;
  }

  TempDir dir_;
};

TEST_F(SavesCommandTest, ExportThenImportIntoAFreshRootIsExactAndTheTitleOpensIt) {
  const fs::path first = dir() / "first", second = dir() / "second";
  Title(first, "make.lua", kMakeSave);
  const fs::path title_dir = first / "content" / kUserDir / "4F524258";

  const HostRun list = Saves({"list"}, first / "content");
  EXPECT_EQ(list.status, 0) << list.err;
  ASSERT_EQ(list.lines.size(), 3u) << list.out;
  EXPECT_EQ(list.lines[0], "player data: " + (first / "content").string());
  EXPECT_EQ(list.lines[1], "title 4F524258:");
  EXPECT_TRUE(list.lines[2].starts_with(fmt::format("  {:<42}  {}  {:>14}  ", "SLOT1", kUserDir, "307 bytes")))
      << list.lines[2];
  EXPECT_TRUE(list.lines[2].ends_with("  header     Slot one")) << list.lines[2];

  const fs::path out = dir() / "backup";
  const HostRun exported = Saves({"export", "4F524258", "slot1", out.string()}, first / "content");
  ASSERT_EQ(exported.status, 0) << exported.err;
  EXPECT_EQ(ReadFile(out / "SLOT1.header"), ReadFile(title_dir / "Headers" / "00000001" / "SLOT1.header"));
  EXPECT_EQ(Tree(out / "SLOT1"), Tree(title_dir / "00000001" / "SLOT1"));

  const HostRun imported = Saves({"import", (out / "SLOT1").string()}, second / "content");
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_TRUE(imported.HasLine("imported SLOT1 for title 4F524258, user B13EBABEBABEBABE: Slot one")) << imported.out;
  // Byte for byte: the item's files and its header, and nothing else beside them.
  EXPECT_EQ(Tree(second / "content" / kUserDir), Tree(first / "content" / kUserDir));
  Title(second, "open.lua", OpenSave("SLOT1", "Slot one", "progress.dat", "level 9"));

  // A saved game of that name stays unless --replace.
  std::ofstream(out / "SLOT1" / "progress.dat", std::ios::trunc) << "level 10";
  const HostRun again = Saves({"import", (out / "SLOT1").string()}, second / "content");
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("already has a saved game 'SLOT1' for user B13EBABEBABEBABE"), std::string::npos)
      << again.err;
  const fs::path kept = second / "content" / kUserDir / "4F524258" / "00000001" / "SLOT1" / "progress.dat";
  EXPECT_EQ(ReadFile(kept), "level 9");
  EXPECT_EQ(Saves({"import", (out / "SLOT1").string(), "--replace"}, second / "content").status, 0);
  EXPECT_EQ(ReadFile(kept), "level 10");
  // An export never writes over what is in the folder.
  EXPECT_EQ(Saves({"export", "4F524258", "SLOT1", out.string()}, first / "content").status, 1);
  EXPECT_EQ(ReadFile(out / "SLOT1" / "progress.dat"), "level 10");
}

TEST_F(SavesCommandTest, AConsoleSavePackageImportsAndTheTitleOpensIt) {
  const fs::path work = dir() / "work";
  const fs::path root = work / "content";
  const fs::path package = Package("SAVE01", 0x00000001, {{"progress.dat", {'l', 'e', 'v', 'e', 'l', ' ', '3'}}});
  const HostRun imported = Saves({"import-package", package.string()}, root);
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_TRUE(imported.HasLine("imported SAVE01 for title 4F524258, user B13EBABEBABEBABE: Harbour save"))
      << imported.out;
  const fs::path item = root / kUserDir / "4F524258" / "00000001" / "SAVE01";
  EXPECT_EQ(ReadFile(item / "__thumbnail.png"), "\x89PNG");
  Title(work, "open.lua", OpenSave("SAVE01", "Harbour save", "progress.dat", "level 3"));

  EXPECT_EQ(Saves({"import-package", package.string()}, root).status, 1) << "refused without --replace";
  EXPECT_EQ(Saves({"import-package", package.string(), "--replace"}, root).status, 0);

  // Downloadable content is not a saved game.
  const fs::path dlc = Package("DLC01", 0x00000002, {{"map.bin", {1, 2, 3}}});
  const HostRun refused = Saves({"import-package", dlc.string()}, root);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("'DLC01' is not a saved game but 00000002"), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(item.parent_path() / "DLC01"));
}

// Names from a header or a package file become host path components only when they are one
// plain name; an import that fails midway leaves the saved game there before, and no trace.
TEST_F(SavesCommandTest, UnsafeNamesAndFailedImportsLeaveNothingBehind) {
  const fs::path first = dir() / "first";
  Title(first, "make.lua", kMakeSave);
  const fs::path out = dir() / "backup";
  ASSERT_EQ(Saves({"export", "4F524258", "SLOT1", out.string()}, first / "content").status, 0);
  const fs::path root = dir() / "second";
  ASSERT_EQ(Saves({"import", (out / "SLOT1").string()}, root).status, 0);
  const fs::path type_dir = root / kUserDir / "4F524258" / "00000001";
  const std::string header = ReadFile(out / "SLOT1.header");

  for (const std::string& name : std::vector<std::string>{"../../../escape", "a/b", "..", "C:", ".orbxam-tmp.x"}) {
    SCOPED_TRACE(name);
    std::string hostile = header;
    hostile.replace(264, 42, std::string(42, '\0'));
    hostile.replace(264, name.size(), name);
    const fs::path folder = dir() / "hostile";
    fs::create_directories(folder);
    std::ofstream(dir() / "hostile.header", std::ios::binary) << hostile;
    const HostRun run = Saves({"import", folder.string(), "--replace"}, root);
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.err.find("cannot name a saved game"), std::string::npos) << run.err;
    const HostRun package = Saves(
        {"import-package", Package("p", 1, {{"a", {1}}}).string(), "--name", name, "--replace"}, root);
    EXPECT_EQ(package.status, 1) << package.out;
  }
  // A package whose own file names climb out is refused by the package reader.
  const fs::path climbing = Package("CLIMB", 1, {{"../../../../escape", {1}}});
  const HostRun climbed = Saves({"import-package", climbing.string()}, root);
  EXPECT_EQ(climbed.status, 1);
  EXPECT_NE(climbed.err.find("relative path component"), std::string::npos) << climbed.err;
  EXPECT_FALSE(fs::exists(dir() / "escape"));
  EXPECT_FALSE(fs::exists(root / "escape"));
  EXPECT_FALSE(fs::exists(root / kUserDir / "escape"));

  // Something in the folder that is no file stops the import: the saved game stays as it was.
  std::ofstream(out / "SLOT1" / "progress.dat", std::ios::trunc) << "level 10";
  std::error_code no_link;
  fs::create_symlink("/etc/passwd", out / "SLOT1" / "passwords", no_link);
  if (no_link) GTEST_SKIP() << "this host lets the test make no symbolic link (" << no_link.message() << ")";
  const HostRun failed = Saves({"import", (out / "SLOT1").string(), "--replace"}, root);
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find("is neither a file nor a folder"), std::string::npos) << failed.err;
  EXPECT_EQ(ReadFile(type_dir / "SLOT1" / "progress.dat"), "level 9");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(type_dir)) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"SLOT1"});
}

TEST_F(SavesCommandTest, UsageErrorsAndHelp) {
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {}, {"frobnicate"}, {"export", "4F524258"}, {"export", "nothex", "A", "B"}, {"list", "--title", "xyz"},
           {"import", "a", "--user", "0"}, {"list", "--bogus"}}) {
    std::vector<std::string> args{"saves"};
    args.insert(args.end(), words.begin(), words.end());
    EXPECT_EQ(RunHost(args, dir()).status, 2) << fmt::format("{}", fmt::join(words, " "));
  }
  const HostRun help = RunHost({"saves", "--help"}, dir());
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("import-package FILE"), std::string::npos) << help.out;
}

}  // namespace
