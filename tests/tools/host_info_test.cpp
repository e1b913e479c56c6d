// The command-line host's info command and its failures, run as a user runs it.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace {

struct HostRun {
  int status;
  std::string output;
};

HostRun RunHost(const std::string& args, const std::string& environment = {}) {
  const std::string prefix = environment.empty() ? std::string() : "env " + environment + " ";
  const std::string command = prefix + std::string(ORBXAM_HOST_PATH) + " " + args + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  HostRun run{-1, {}};
  if (pipe == nullptr) return run;
  std::array<char, 4096> chunk;
  size_t n;
  while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) run.output.append(chunk.data(), n);
  const int raw = pclose(pipe);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return run;
}

TEST(HostInfo, ListsTheFiveInterfacesInOrderWithVersionsAndFlags) {
  const HostRun run = RunHost("info");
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
    const size_t found = run.output.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << run.output;
    at = found;
  }
  EXPECT_NE(run.output.find("module: orbxam\n"), std::string::npos);
  EXPECT_NE(run.output.find("  __imp__XamAvatarInitialize\n"), std::string::npos);
}

TEST(HostInfo, ShowsTheLanguageDetectedFromTheHostLocale) {
  const HostRun german = RunHost("info", "LANGUAGE= LC_ALL=de_AT.UTF-8");
  ASSERT_EQ(german.status, 0) << german.output;
  EXPECT_NE(german.output.find("language: 3 (detected from the host's locale settings)\n"), std::string::npos)
      << german.output;
  const HostRun none = RunHost("info", "LANGUAGE= LC_ALL=POSIX");
  EXPECT_NE(none.output.find("language: 1 (detected"), std::string::npos) << none.output;
}

TEST(HostInfo, FailuresExitNonZeroWithAClearMessage) {
  const HostRun missing = RunHost("--module /nonexistent/liborbxam.so info");
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.output.find("cannot load the module '/nonexistent/liborbxam.so'"), std::string::npos)
      << missing.output;
  // A library without the entry points: the C library itself.
  const HostRun wrong = RunHost("--module libm.so.6 info");
  EXPECT_EQ(wrong.status, 2);
  EXPECT_NE(wrong.output.find("has no entry point OrbCreateInterface"), std::string::npos) << wrong.output;
  const HostRun unknown = RunHost("frobnicate");
  EXPECT_EQ(unknown.status, 2);
  EXPECT_NE(unknown.output.find("unknown command 'frobnicate'"), std::string::npos);
  const HostRun help = RunHost("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("usage: orbxam-host"), std::string::npos);
}

}  // namespace
