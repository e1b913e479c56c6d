// The documentation against what it documents: every command it names is in the host's help,
// the minimal host it shows is the one the install test builds, and its example scripts run.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "testkit/temp_dir.h"
#include "tools/host_process.h"

namespace {

namespace fs = std::filesystem;
using namespace orb::testkit;
using namespace orb::testkit::host_process;

const fs::path kSource = ORBXAM_SOURCE_DIR;

// Takes the README and the .md files directly in docs; subdirectories are not searched.
std::vector<fs::path> Documents() {
  std::vector<fs::path> documents = {kSource / "README.md"};
  for (const auto& entry : fs::directory_iterator(kSource / "docs")) {
    if (entry.path().extension() == ".md") documents.push_back(entry.path());
  }
  return documents;
}

// The pattern's second group is the command and its third an optional next word, which may join
// alternatives with bars: "orbxam-host content list|info" gives "content" and "list|info". Global
// options with their values fall into the first group and are ignored.
TEST(DocsTest, EveryCommandTheDocsNameIsInTheHelp) {
  TempDir dir;
  const HostRun help = RunHost({"--help"}, dir.path());
  ASSERT_EQ(help.status, 0);
  // "orbxam-host [--module PATH] COMMAND [SUBCOMMAND]": the words after the global options.
  const std::regex named(R"(orbxam-host((?: --[a-z]+ [^ `]+)*) ([a-z][a-z-]*)(?: ([a-z][a-z|-]*))?)");
  std::set<std::string> commands;
  for (const fs::path& document : Documents()) {
    const std::string text = ReadFile(document);
    for (std::sregex_iterator it(text.begin(), text.end(), named), end; it != end; ++it) {
      const std::string command = (*it)[2];
      const std::string sub = (*it)[3];
      SCOPED_TRACE(document.filename().string() + ": " + it->str());
      // Only these three have subcommands. After any other command the next word may be an
      // argument or plain prose, so it is left out of the lookup.
      const bool takes_words = command == "package" || command == "content" || command == "saves";
      const std::string shown = takes_words && !sub.empty() ? command + " " + sub : command;
      // The spaces around the name keep it from matching inside a longer word.
      EXPECT_NE(help.out.find("  " + shown + " "), std::string::npos) << "not in orbxam-host --help";
      commands.insert(command);
      if ((command == "content" || command == "saves") && !sub.empty()) {
        const HostRun own = RunHost({command, "--help"}, dir.path());
        // Checks each alternative by itself. For "list|info" the bar is at 4, giving "list"; the
        // next start is 5, the end is 9, giving "info"; start then becomes 10 and the loop ends.
        for (size_t start = 0; start <= sub.size();) {
          const size_t bar = std::min(sub.find('|', start), sub.size());
          EXPECT_NE(own.out.find(sub.substr(start, bar - start)), std::string::npos)
              << "not in orbxam-host " << command << " --help";
          start = bar + 1;
        }
      }
    }
  }
  // The reverse check, which also fails if the pattern stops matching the documents.
  for (const char* command : {"info", "run", "demo", "package", "content", "saves"}) {
    EXPECT_TRUE(commands.contains(command)) << command << " is in the help but in no document";
  }
}

TEST(DocsTest, TheIntegratorsGuideShowsTheHostTheInstallTestBuilds) {
  const std::string guide = ReadFile(kSource / "docs" / "host-integration.md");
  const std::string host = ReadFile(kSource / "tests" / "install" / "host" / "minimal_host.cpp");
  // An empty file would reduce the comparison to an empty code block.
  ASSERT_FALSE(host.empty());
  // With both fences in the search, the block must hold the complete file and nothing else.
  EXPECT_NE(guide.find("```cpp\n" + host + "```"), std::string::npos);
}

TEST(DocsTest, TheScriptGuidesExamplesRunClean) {
  TempDir dir;
  // The examples are run from the temporary directory, so the library goes beside them.
  fs::copy(kSource / "examples" / "lib", dir / "lib", fs::copy_options::recursive);
  const std::string guide = ReadFile(kSource / "docs" / "scripting.md");
  const std::string open = "```lua\n";
  int blocks = 0;
  for (size_t at = guide.find(open); at != std::string::npos; at = guide.find(open, at + 1)) {
    const size_t start = at + open.size();
    const size_t end = guide.find("```", start);
    ASSERT_NE(end, std::string::npos);
    const fs::path script = dir / fmt::format("example{}.lua", ++blocks);
    std::ofstream(script) << guide.substr(start, end - start);
    const HostRun run = RunHost({"run", script.string()}, dir.path());
    EXPECT_EQ(run.status, 0) << script.filename() << "\n" << run.out << run.err;
    // The comma before the 0 matters: a count such as "10 failed" does not match.
    EXPECT_TRUE(run.Last().ends_with(" passed, 0 failed")) << run.out;
  }
  // Without this, a guide with no Lua blocks would pass without running anything.
  EXPECT_GE(blocks, 1);
}

}  // namespace
