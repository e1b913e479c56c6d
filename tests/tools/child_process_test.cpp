// Child processes as the tools start them: words that reach the program as they were, a time
// limit that ends a program which does not, and a program that cannot start.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/platform/process.h"
#include "base/platform/program_environment.h"
#include "base/string_util.h"
#include "testkit/temp_dir.h"

namespace {

using orb::platform::ChildProcess;
using orb::platform::ProcessOutput;
using orb::platform::ProcessSpec;

TEST(CommandLineQuoting, EachWordComesBackAsTheRuntimeSplitsALine) {
  const struct {
    std::vector<std::string> words;
    std::string line;
  } cases[] = {
      {{"prog", "plain"}, "prog plain"},
      {{"prog", ""}, "prog \"\""},
      {{"prog", "two words"}, "prog \"two words\""},
      {{"prog", "say \"hi\""}, "prog \"say \\\"hi\\\"\""},
      // Backslashes are literal unless a quote follows them.
      {{"C:\\dir\\file"}, "C:\\dir\\file"},
      {{"prog", "C:\\a dir\\"}, "prog \"C:\\a dir\\\\\""},
      {{"prog", "a\\\"b"}, "prog \"a\\\\\\\"b\""},
      {{"prog", "tab\there"}, "prog \"tab\there\""},
      {{"prog", "Zo\xC3\xAB"}, "prog Zo\xC3\xAB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(orb::platform::QuoteCommandLine(c.words), c.line);
  }
}

// The host serves as an echo: given a word that is no command, it exits with 2 and repeats the
// word in its error message, so any change made on the way shows up there.
TEST(ChildProcessTest, AWordWithSpacesQuotesBackslashesAndNonAsciiTextReachesTheProgramWhole) {
  const orb::testkit::TempDir dir;
  const std::string words[] = {"say \"hi\" C:\\a dir\\ a\\\"b",
                               "Zo\xC3\xAB \xE3\x83\x87\xE3\x83\xBC\xE3\x82\xBF \xF0\x9F\x8E\xAE"};
  for (const std::string& word : words) {
    SCOPED_TRACE(word);
    ProcessSpec spec;
    spec.args = {ORBXAM_HOST_PATH, word};
    spec.out = ProcessOutput::Discard();
    spec.err = ProcessOutput::ToPipe();
    ChildProcess child = ChildProcess::Start(spec);
    ASSERT_TRUE(child.started()) << child.error();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Reading until nothing more comes, before waiting for the end, keeps the child from blocking
    // on a full pipe. The deadline bounds the loop if the child hangs.
    while (child.ReadSome(deadline)) {
    }
    const auto end = child.WaitFor(std::chrono::seconds(30));
    ASSERT_TRUE(end);
    EXPECT_EQ(end->status, 2);
    EXPECT_NE(child.piped_err().find("unknown command '" + word + "'"), std::string::npos) << child.piped_err();
  }
}

// A variable this process sets, spelled beyond ASCII, reads back as it was set and reaches a
// program started after it (the host names the player data directory from ORBXAM_ROOT).
TEST(ChildProcessTest, AVariableSetHereReachesTheProgramWhole) {
  const orb::testkit::TempDir dir;
  const std::string root = orb::string::PathToUTF8(dir.path() / orb::string::to_path("Zo\xC3\xAB \xE3\x83\x87"));
  // The caller's own value is kept so that it can be put back for later tests in this process.
  const std::optional<std::string> saved = orb::platform::EnvironmentText("ORBXAM_ROOT");
  ASSERT_TRUE(orb::platform::SetEnvironmentText("ORBXAM_ROOT", root));
  EXPECT_EQ(orb::platform::EnvironmentText("ORBXAM_ROOT"), root);
  ProcessSpec spec;
  spec.args = {ORBXAM_HOST_PATH, "saves", "list"};
  spec.out = ProcessOutput::ToPipe();
  spec.err = ProcessOutput::Discard();
  ChildProcess child = ChildProcess::Start(spec);
  // The child got its environment when it started, so removing the variable here does not change
  // what it sees. The next line checks that nullopt really unsets it.
  orb::platform::SetEnvironmentText("ORBXAM_ROOT", std::nullopt);
  EXPECT_EQ(orb::platform::EnvironmentText("ORBXAM_ROOT"), std::nullopt);
  ASSERT_TRUE(child.started()) << child.error();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (child.ReadSome(deadline)) {
  }
  ASSERT_TRUE(child.WaitFor(std::chrono::seconds(30)));
  if (saved) orb::platform::SetEnvironmentText("ORBXAM_ROOT", *saved);
  EXPECT_NE(child.piped_out().find("player data: " + root), std::string::npos) << child.piped_out();
}

TEST(ChildProcessTest, AProgramPastItsTimeLimitIsEnded) {
  const orb::testkit::TempDir dir;
  const auto script = dir.path() / "forever.lua";
  // The temporary stream closes at the end of this statement, so the whole script is on disk
  // before the child opens it.
  std::ofstream(script) << "while true do end\n";
  ProcessSpec spec;
  spec.args = {ORBXAM_HOST_PATH, "run", script.string()};
  spec.out = ProcessOutput::ToFile(dir.path() / "out");
  spec.err = ProcessOutput::ToFile(dir.path() / "err");
  ChildProcess child = ChildProcess::Start(spec);
  ASSERT_TRUE(child.started()) << child.error();
  // The script never finishes, so a wait of 300 ms has to come back empty. That wait leaves the
  // child running, and Terminate is what ends it.
  EXPECT_FALSE(child.WaitFor(std::chrono::milliseconds(300)));
  child.Terminate();
  const auto end = child.WaitFor(std::chrono::seconds(30));
  ASSERT_TRUE(end) << "still running after it was ended";
#if defined(_WIN32)
  // The two systems report a forced end differently: as an exit status on Windows, as the signal
  // that killed the process elsewhere.
  EXPECT_EQ(end->status, 1);
#else
  EXPECT_EQ(end->signal, SIGKILL);
#endif
  // Its end stays what it was.
  EXPECT_EQ(child.Wait(std::nullopt)->status, end->status);
}

TEST(ChildProcessTest, AProgramThatIsNotThereDoesNotStartAndSaysWhy) {
  const orb::testkit::TempDir dir;
  ProcessSpec spec;
  spec.args = {(dir.path() / "no-such-program").string()};
  const ChildProcess child = ChildProcess::Start(spec);
  EXPECT_FALSE(child.started());
  // The message must name the program, so that a user can tell which one failed to start.
  EXPECT_NE(child.error().find("no-such-program"), std::string::npos) << child.error();
}

}  // namespace
