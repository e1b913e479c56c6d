// The command line's dialogs as a person meets them: `run --ui terminal` in a terminal under
// tmux, typed into with send-keys, and `run --ui desktop` on an Xvfb display, answered with a
// key press; and the script `ui` table's refusals.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <signal.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/scope_guard.h"
#include "testkit/temp_dir.h"
#include "tools/host_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orb::testkit::TempDir;
using namespace orb::testkit::host_process;

// A message box (answered with its second button) and a keyboard, in Lua.
constexpr const char* kPrompts = R"(
local function wide(text)
  local address = mem.alloc(#text * 2 + 2)
  mem.set_wstr(address, text)
  return address
end
local labels = mem.alloc(8)
mem.set_u32(labels, wide("Yes"))
mem.set_u32(labels + 4, wide("No"))
local r = mem.alloc(4)
mem.set_u32(r, 7)
eq(xam.call("XamShowMessageBoxUI", 0, wide("Quest"), wide("Go on?"), 2, labels, 1, 0, r, 0), 0)
eq(mem.u32(r), EXPECTED_BUTTON, "the chosen button")
if WITH_KEYBOARD then
  local buffer = mem.alloc(64)
  eq(xam.call("XamShowKeyboardUI", 0, 0, wide("Bob"), wide("Name"), wide("Who are you?"), buffer, 16, 0), 0)
  eq(mem.wstr(buffer), "Alice")
end
)";

#if !defined(_WIN32)
bool Have(const char* program) {
  return std::system(fmt::format("command -v {} > /dev/null 2>&1", program).c_str()) == 0;
}

std::string Output(const std::string& command) {
  std::string text;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char chunk[4096];
    for (size_t got; (got = fread(chunk, 1, sizeof chunk, pipe)) > 0;) text.append(chunk, got);
    pclose(pipe);
  }
  return text;
}

// Asks `probe` until it answers, for at most `limit`; polls the condition itself.
template <class Probe>
auto PollFor(std::chrono::milliseconds limit, Probe probe) -> decltype(probe()) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto found = probe()) return found;
    if (std::chrono::steady_clock::now() > deadline) return {};
    std::this_thread::sleep_for(20ms);
  }
}

std::string WriteScript(const TempDir& dir, const std::string& name, int button, bool keyboard) {
  std::string text = kPrompts;
  text.replace(text.find("EXPECTED_BUTTON"), 15, std::to_string(button));
  text.replace(text.find("WITH_KEYBOARD"), 13, keyboard ? "true" : "false");
  const fs::path path = dir / name;
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

TEST(TerminalUiTest, AChoiceAndATextTypedIntoTheTerminalReachTheTitle) {
  if (!Have("tmux")) GTEST_SKIP() << "tmux is not installed (scripts/install-deps.sh installs it)";
  TempDir dir("orbxam-ui");
  const std::string script = WriteScript(dir, "terminal.lua", 1, true);
  const fs::path out = dir / "out", status = dir / "status";
  const std::string tmux = fmt::format("tmux -L orbxam-ui-{} ", getpid());
  orb::ScopeGuard server([&] { std::system((tmux + "kill-server > /dev/null 2>&1").c_str()); });
  const std::string command = fmt::format("{} run --ui terminal {} > {}; echo $? > {}", ORBXAM_HOST_PATH, script,
                                          out.string(), status.string());
  ASSERT_EQ(std::system((tmux + "new-session -d -x 120 -y 40 \"sh -c '" + command + "'\"").c_str()), 0);
  auto screen_shows = [&](const std::string& text) {
    return PollFor(10s, [&]() -> std::optional<std::string> {
      std::string screen = Output(tmux + "capture-pane -p");
      if (screen.find(text) == std::string::npos) return std::nullopt;
      return screen;
    });
  };

  const std::optional<std::string> box = screen_shows("Choose 1-2 (an empty line closes without a choice):");
  ASSERT_TRUE(box) << Output(tmux + "capture-pane -p");
  EXPECT_NE(box->find("== Quest =="), std::string::npos) << *box;
  EXPECT_NE(box->find("Go on?"), std::string::npos) << *box;
  EXPECT_NE(box->find("1) Yes"), std::string::npos) << *box;
  EXPECT_NE(box->find("2) No"), std::string::npos) << *box;
  std::system((tmux + "send-keys 2 Enter").c_str());

  const std::optional<std::string> keyboard = screen_shows("an empty line keeps \"Bob\"):");
  ASSERT_TRUE(keyboard) << Output(tmux + "capture-pane -p");
  EXPECT_NE(keyboard->find("== Name =="), std::string::npos) << *keyboard;
  EXPECT_NE(keyboard->find("at most 15 characters"), std::string::npos) << *keyboard;
  std::system((tmux + "send-keys Alice Enter").c_str());
  ASSERT_TRUE(screen_shows("Choose 1-2 (an empty line: 1):"));
  std::system((tmux + "send-keys Enter").c_str());

  const std::optional<std::string> exit_status = PollFor(20s, [&]() -> std::optional<std::string> {
    std::string text = ReadFile(status);
    if (text.empty()) return std::nullopt;
    return text;
  });
  ASSERT_TRUE(exit_status) << "the host did not end; screen:\n" << Output(tmux + "capture-pane -p");
  EXPECT_EQ(*exit_status, "0\n") << ReadFile(out);
  EXPECT_NE(ReadFile(out).find("terminal.lua: 4 passed, 0 failed"), std::string::npos) << ReadFile(out);
}

// An X display of its own for one test, ended with it.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    name_ = fmt::format(":{}", 100 + getpid() % 800);
    ProcessSpec spec;
    spec.args = {"Xvfb", name_, "-screen", "0", "800x600x24", "-nolisten", "tcp"};
    spec.inherit_stdin = true;
    spec.out = ProcessOutput::Discard();
    spec.err = ProcessOutput::Discard();
    server_ = ChildProcess::Start(spec);
  }
  ~VirtualDisplay() {
    // SIGTERM: the server removes its lock file as it ends.
    if (server_.started()) {
      kill(server_.id(), SIGTERM);
      server_.Wait(std::nullopt);
    }
  }
  // Whether the display answers within ten seconds.
  bool Ready() {
    if (!server_.started()) return false;
    return PollFor(10s, [&] { return Output(fmt::format("xwininfo -root -display {} 2>/dev/null", name_)).size() > 0; });
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  ChildProcess server_;
};

TEST(DesktopUiTest, AMessageBoxOnTheDisplayIsAnsweredWithAKeyPress) {
  for (const char* program : {"Xvfb", "xdotool", "xwininfo"}) {
    if (!Have(program)) GTEST_SKIP() << program << " is not installed (scripts/install-deps.sh installs it)";
  }
  VirtualDisplay display;
  ASSERT_TRUE(display.Ready()) << "Xvfb did not start on " << display.name();
  setenv("DISPLAY", display.name().c_str(), 1);
  // The virtual display's session has no message bus; without an address libdbus in the host's
  // SDL would try to start one for it, which can hold the box back for many seconds.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
  TempDir dir("orbxam-ui");
  // Return picks the first button.
  PipedHost host({"run", "--ui", "desktop", WriteScript(dir, "desktop.lua", 0, false)});
  // Generous: under a sanitizer on two busy cores the host may take seconds to show the box.
  const std::optional<std::string> window = PollFor(30s, [&]() -> std::optional<std::string> {
    const std::string tree = Output(fmt::format("xwininfo -root -tree -display {}", display.name()));
    const size_t at = tree.find("\"Quest\"");
    if (at == std::string::npos) return std::nullopt;
    const size_t line = tree.rfind('\n', at) + 1;
    return tree.substr(line, tree.find_first_of(" \"", tree.find_first_not_of(' ', line)) - line);
  });
  ASSERT_TRUE(window) << "no message box on the display";
  EXPECT_EQ(std::system(fmt::format("xdotool mousemove --window {} 20 20 key Return", *window).c_str()), 0);
  const HostRun run = host.Finish();
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // The box's focused button is the second: only the key press makes the first the answer.
  EXPECT_EQ(run.Last(), "2 passed, 0 failed") << run.out << run.err;
}

#else
TEST(TerminalUiTest, AChoiceAndATextTypedIntoTheTerminalReachTheTitle) {
  GTEST_SKIP() << "needs tmux, a POSIX terminal multiplexer";
}
TEST(DesktopUiTest, AMessageBoxOnTheDisplayIsAnsweredWithAKeyPress) { GTEST_SKIP() << "needs Xvfb and xdotool"; }
#endif

TEST(ScriptUiTableTest, TheTableNeedsTheScriptedUIAndNamedFields) {
  TempDir dir("orbxam-ui");
  struct Case {
    const char* script;
    const char* message;
  };
  const Case cases[] = {
      {"ui.answer{}", "ui.answer: the title has no scripted UI (title.restart{ui = \"scripted\"})"},
      {"title.restart{ui = 'scripted'} ui.answer{buton = 1}", "ui.answer: unknown field 'buton'"},
      {"title.restart{ui = 'scripted'} ui.available(1)", "ui.available: expected true or false"},
  };
  for (const Case& c : cases) {
    const fs::path path = dir / "ui.lua";
    std::ofstream(path, std::ios::binary) << c.script;
    const HostRun run = RunHost({"run", path.string()}, dir.path());
    EXPECT_EQ(run.status, 2) << c.script;
    EXPECT_NE(run.out.find(c.message), std::string::npos) << c.script << "\n" << run.out;
  }
}

}  // namespace
