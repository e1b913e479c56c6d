// --input sdl: the titles of a run get real controllers, and input = true still the scripted pads.
#include <gtest/gtest.h>

#include <fstream>

#include "testkit/temp_dir.h"
#include "tools/host_process.h"

namespace orb::testkit {
namespace {

using host_process::HostRun;
using host_process::RunHost;
namespace fs = std::filesystem;

// EXPECT_NONE is no Lua name: RunScript puts true or false in its place before the script is
// written.
constexpr const char* kScript = R"(
check(log.contains("no input system is attached") == EXPECT_NONE, "input system of the default title")
title.restart{input = true}
pad.connect(0)
eq(xam.call("XamInputGetState", 0, 0, 0), 0, "scripted pads after input = true")
)";

HostRun RunScript(const TempDir& dir, bool sdl) {
  std::string text = kScript;
  // The 11 is the length of "EXPECT_NONE". With SDL the log line must be absent (false), without
  // it present (true).
  text.replace(text.find("EXPECT_NONE"), 11, sdl ? "false" : "true");
  const fs::path script = dir.path() / (sdl ? "sdl.lua" : "none.lua");
  std::ofstream(script) << text;
  std::vector<std::string> args;
  if (sdl) args = {"--input", "sdl"};
  args.push_back("run");
  args.push_back(script.string());
  return RunHost(args, dir.path());
}

TEST(InputOption, SdlGivesTheDefaultTitleAnInputSystem) {
  TempDir dir;
  const HostRun plain = RunScript(dir, false);
  EXPECT_EQ(plain.status, 0) << plain.out << plain.err;
  const HostRun sdl = RunScript(dir, true);
  // Status 2 with this message means that SDL could not start on this machine, so the test skips;
  // other failures go on to the checks below.
  if (sdl.status == 2 && sdl.err.find("--input sdl:") != std::string::npos) GTEST_SKIP() << "SDL cannot start: " << sdl.err;
  EXPECT_EQ(sdl.status, 0) << sdl.out << sdl.err;
  EXPECT_EQ(sdl.Last(), "2 passed, 0 failed");
}

// x.lua is not created, so the text on stderr, and not the status alone, shows that the option's
// value was refused.
TEST(InputOption, OnlySdlIsKnown) {
  TempDir dir;
  const HostRun run = RunHost({"--input", "keyboard", "run", "x.lua"}, dir.path());
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("--input takes sdl"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace orb::testkit
