// Where the command-line host keeps a player's data, and what runs leave behind: the player data
// directory from --root, ORBXAM_ROOT, then on Windows the Local AppData folder, elsewhere
// XDG_DATA_HOME or HOME; the demo naming its files; a run
// leaving the temporary directory as it found it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/platform/program_environment.h"
#include "base/string_util.h"
#include "testkit/temp_dir.h"
#include "tools/host_process.h"

namespace {

namespace fs = std::filesystem;
using namespace orb::testkit;
using namespace orb::testkit::host_process;

class PlayerDataTest : public ::testing::Test {
 protected:
  const fs::path& dir() const { return dir_.path(); }
  TempDir dir_;
};

TEST_F(PlayerDataTest, TheDirectoryComesFromRootThenOrbxamRootThenXdgThenHome) {
  using orb::string::PathToUTF8;
  const fs::path home = dir() / "home", xdg = dir() / "xdg", named = dir() / "named", given = dir() / "given";
  // Names beyond ASCII reach the host as they are spelled.
  const fs::path spelled = dir() / orb::string::to_path("Zo\xC3\xAB \xE3\x83\x87\xE3\x83\xBC\xE3\x82\xBF");
  struct Case {
    Environment environment;
    std::vector<std::string> args;
    fs::path expected;
  };
  std::vector<Case> cases = {
      {{{"ORBXAM_ROOT", PathToUTF8(named)}, {"XDG_DATA_HOME", PathToUTF8(xdg)}}, {}, named},
      {{{"ORBXAM_ROOT", PathToUTF8(named)}}, {"--root", PathToUTF8(given)}, given},
      {{{"ORBXAM_ROOT", PathToUTF8(spelled)}}, {}, spelled},
      {{{"ORBXAM_ROOT", PathToUTF8(named)}}, {"--root", PathToUTF8(spelled)}, spelled},
  };
#if defined(_WIN32)
  // Then the system's folder for local program data; XDG_DATA_HOME and HOME are no places here.
  const fs::path local = orb::platform::LocalAppDataFolder().value() / "orbxam";
  cases.push_back({{{"XDG_DATA_HOME", PathToUTF8(xdg)}, {"HOME", PathToUTF8(home)}}, {}, local});
#else
  cases.insert(cases.end(), {
      {{{"XDG_DATA_HOME", PathToUTF8(xdg)}, {"HOME", PathToUTF8(home)}}, {}, xdg / "orbxam"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", PathToUTF8(home)}}, {}, home / ".local" / "share" / "orbxam"},
      // A relative XDG_DATA_HOME is no base directory.
      {{{"XDG_DATA_HOME", "relative/data"}, {"HOME", PathToUTF8(home)}}, {}, home / ".local" / "share" / "orbxam"},
      {{{"XDG_DATA_HOME", PathToUTF8(spelled)}}, {}, spelled / "orbxam"},
  });
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(PathToUTF8(c.expected));
    std::vector<std::string> args = {"saves", "list"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const HostRun saves = RunHost(args, dir(), c.environment);
    EXPECT_EQ(saves.status, 0) << saves.err;
    EXPECT_EQ(saves.lines.at(0), "player data: " + PathToUTF8(c.expected));
    args[0] = "content";
    const HostRun content = RunHost(args, dir(), c.environment);
    EXPECT_EQ(content.status, 0) << content.err;
    EXPECT_EQ(content.lines.at(0), "title 4F524258 on " + PathToUTF8(c.expected)) << content.out;
  }
#if !defined(_WIN32)
  // No home and nothing else named: a usage error that says how to name one.
  const HostRun nowhere = RunHost({"saves", "list"}, dir(), {{"XDG_DATA_HOME", ""}, {"HOME", ""}});
  EXPECT_EQ(nowhere.status, 2);
  EXPECT_NE(nowhere.err.find("--root DIR or ORBXAM_ROOT"), std::string::npos) << nowhere.err;
#endif
  EXPECT_FALSE(fs::exists(home));
}

TEST_F(PlayerDataTest, TheDemoNamesItsFilesAndARunLeavesTheTemporaryDirectoryEmpty) {
  const fs::path temporary = dir() / "tmp";
  fs::create_directories(temporary);
  // Where a host makes temporary directories: TMPDIR, on Windows TMP and TEMP.
  const host_process::Environment in_temporary = {
      {"TMPDIR", temporary.string()}, {"TMP", temporary.string()}, {"TEMP", temporary.string()}};
  const HostRun demo = RunHost({"demo"}, dir(), in_temporary);
  EXPECT_EQ(demo.status, 0) << demo.out << demo.err;
  const std::string marker = ": work directory ";
  const size_t at = demo.err.find(marker);
  ASSERT_NE(at, std::string::npos) << demo.err;
  const std::string named = demo.err.substr(at + marker.size(), demo.err.find(' ', at + marker.size()) - at - marker.size());
  EXPECT_EQ(fs::path(named).parent_path(), fs::canonical(temporary));
  EXPECT_TRUE(fs::is_directory(fs::path(named) / "content" / "B13EBABEBABEBABE")) << named;
  fs::remove_all(named);

  const fs::path script = dir() / "save.lua";
  std::ofstream(script) << "fs.write('content/x.bin', 'x')\ncheck(true)\n";
  const HostRun run = RunHost({"run", script.string(), (fs::path(ORBXAM_SOURCE_DIR) / "examples" / "savegame.lua").string()},
                              dir(), in_temporary);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(fs::is_empty(temporary));
}

}  // namespace
