// The command-line host's info command and its failures, run as a user runs it.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "testkit/temp_dir.h"
#include "tools/host_process.h"

namespace {

namespace host_process = orb::testkit::host_process;

// Both streams are joined, so a test can look for a message without caring which stream carried
// it.
struct InfoRun {
  int status;
  std::string output;  // stdout, then stderr
};

// `args` and `environment` are words separated by spaces; "NAME=" in the environment unsets NAME.
InfoRun RunInfo(const std::string& args, const std::string& environment = {}) {
  const orb::testkit::TempDir dir;
  std::vector<std::string> words;
  std::istringstream arg_words(args);
  // Splitting is on whitespace alone and quotes have no effect, so an argument cannot contain a
  // space.
  for (std::string word; arg_words >> word;) words.push_back(word);
  host_process::Environment changes;
  std::istringstream assignments(environment);
  for (std::string assignment; assignments >> assignment;) {
    // Splits at the first equals sign: "LC_ALL=de_AT.UTF-8" gives LC_ALL and de_AT.UTF-8, while
    // "LANGUAGE=" gives an empty value, which stands for unsetting. Each assignment needs the
    // sign.
    const size_t equals = assignment.find('=');
    changes.emplace_back(assignment.substr(0, equals), assignment.substr(equals + 1));
  }
  const host_process::HostRun run = host_process::RunHost(words, dir.path(), changes);
  return {run.status, run.out + run.err};
}

TEST(HostInfo, ListsTheFiveInterfacesInOrderWithVersionsAndFlags) {
  const InfoRun run = RunInfo("info");
  ASSERT_EQ(run.status, 0) << run.output;
  const char* lines[] = {
      "orb::IModule                   version 2  flags 0",
      "orb::xam::IXAMTitleLifecycle   version 2  flags 0",
      "orb::xam::IXAMTitleServices    version 2  flags 0",
      "orb::xam::IXAMLanguage         version 2  flags 0",
      "orb::xam::IXAMExports          version 1  flags 1",
  };
  size_t at = 0;
  for (const char* line : lines) {
    // Each search starts where the previous line was found, so the lines must appear in this
    // order; other text may stand between them.
    const size_t found = run.output.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << run.output;
    at = found;
  }
  EXPECT_NE(run.output.find("module: orbxam\n"), std::string::npos);
  EXPECT_NE(run.output.find("  __imp__XamAvatarInitialize\n"), std::string::npos);
}

TEST(HostInfo, ShowsTheLanguageDetectedFromTheHostLocale) {
  // LANGUAGE is unset so that a setting on the machine running the test cannot influence the
  // result. The Austrian locale shows that the language part decides, not only de_DE.
  const InfoRun german = RunInfo("info", "LANGUAGE= LC_ALL=de_AT.UTF-8");
  ASSERT_EQ(german.status, 0) << german.output;
  EXPECT_NE(german.output.find("language: 3 (detected from the host's locale settings)\n"), std::string::npos)
      << german.output;
  // The POSIX locale names no language, and the host then reports 1.
  const InfoRun none = RunInfo("info", "LANGUAGE= LC_ALL=POSIX");
  EXPECT_NE(none.output.find("language: 1 (detected"), std::string::npos) << none.output;
}

TEST(HostInfo, FailuresExitNonZeroWithAClearMessage) {
  // A path that does not exist fails at loading, while the libraries below do load and fail only
  // when the entry point is looked up. The two cases need different messages but share status 2.
  const InfoRun missing = RunInfo("--module /nonexistent/liborbxam.so info");
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.output.find("cannot load the module '/nonexistent/liborbxam.so'"), std::string::npos)
      << missing.output;
  // A library without the entry points: one of the system's own (on Windows by a path and by a bare name
  // that the loader searches for).
#if defined(_WIN32)
  const std::vector<std::string> others = {
      (std::filesystem::path(ORBXAM_HOST_PATH).parent_path() / "libwinpthread-1.dll").string(), "kernel32.dll"};
#else
  const std::vector<std::string> others = {"libm.so.6"};
#endif
  for (const std::string& other : others) {
    const InfoRun wrong = RunInfo("--module " + other + " info");
    EXPECT_EQ(wrong.status, 2) << other;
    EXPECT_NE(wrong.output.find("has no entry point OrbCreateInterface"), std::string::npos) << wrong.output;
  }
  // An unknown command counts as a failure with status 2, whereas asking for help is a success
  // with status 0.
  const InfoRun unknown = RunInfo("frobnicate");
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.output.find("unknown command 'frobnicate'"), std::string::npos);
  const InfoRun help = RunInfo("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("usage: orbxam-host"), std::string::npos);
}

}  // namespace
