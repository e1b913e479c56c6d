// Keyboard keystrokes of the SDL input system, typed into its window on a virtual X display
// (Xvfb) with xdotool; skipped where either program is missing, and on Windows, which has
// neither.
#include <gtest/gtest.h>

#if defined(_WIN32)

TEST(SdlKeyboardTest, KeysTypedIntoTheFocusedWindowReachUserZero) {
  GTEST_SKIP() << "keys are typed by xdotool on an X display (Xvfb), which a Windows program cannot reach";
}

#else

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "refhost/sdl_input.h"
#include "testkit/title_fixture.h"

extern char** environ;

namespace orb::testkit {
namespace {

namespace fs = std::filesystem;

constexpr const char* kWindowTitle = "orbxam keyboard test";

std::optional<fs::path> FindProgram(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const size_t colon = dirs.find(':');
    const fs::path candidate = fs::path(std::string(dirs.substr(0, colon))) / std::string(name);
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec) && access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

pid_t Spawn(std::vector<std::string> words, posix_spawn_file_actions_t* actions) {
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  return posix_spawn(&pid, argv[0], actions, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

// Runs a program to its end (at most ten seconds); its exit status, or -1.
int RunToEnd(std::vector<std::string> words) {
  const pid_t pid = Spawn(std::move(words), nullptr);
  if (pid < 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    usleep(2000);  // polling a child's end: waitpid has no timeout
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SdlKeyboardTest : public TitleFixture {
 protected:
  void SetUp() override {
    TitleFixture::SetUp();
    const auto xvfb = FindProgram("Xvfb");
    xdotool_ = FindProgram("xdotool");
    if (!xvfb || !xdotool_) GTEST_SKIP() << "Xvfb or xdotool is not installed (scripts/install-deps.sh installs them)";
    // Xvfb picks a free display and writes its number to the pipe.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    xvfb_ = Spawn({xvfb->string(), "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "640x480x24"}, &actions);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    ASSERT_GT(xvfb_, 0) << "cannot start Xvfb";
    std::string display;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') display += c;  // ends when Xvfb is ready or gone
    close(fds[0]);
    if (display.empty()) GTEST_SKIP() << "Xvfb did not start";
    setenv("DISPLAY", (":" + display).c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("SDL_VIDEODRIVER");
    // The virtual display's session has no message bus; without an address libdbus would try
    // to start one for it.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    auto created = refhost::SdlInputSystem::Create({.keyboard_window = true, .window_title = kWindowTitle});
    ASSERT_TRUE(created) << created.error().message;
    sdl_ = std::move(*created);
    ASSERT_TRUE(sdl_->has_keyboard()) << "no window on the virtual display";
    refhost::TitleOptions options = DefaultOptions();
    options.input = sdl_.get();
    RestartTitle(options);
  }

  void TearDown() override {
    TitleFixture::TearDown();
    sdl_.reset();
    if (xvfb_ > 0) {
      kill(xvfb_, SIGTERM);
      waitpid(xvfb_, nullptr, 0);
    }
    unsetenv("DISPLAY");
  }

  // Gives the window the focus and types the keys (xdotool key names).
  int Type(const std::vector<std::string>& keys) {
    std::vector<std::string> words = {xdotool_->string(), "search", "--sync", "--name", kWindowTitle,
                                      "windowfocus", "--sync", "key", "--delay", "0"};
    words.insert(words.end(), keys.begin(), keys.end());
    return RunToEnd(words);
  }

  // The next keystroke the title gets, waiting pump cycle by pump cycle (at most two seconds).
  uint64_t NextKeystroke(uint32_t out) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
      const uint64_t result = Call("__imp__XamInputGetKeystroke", 0, 0, out);
      if (result == 0 || std::chrono::steady_clock::now() > deadline) return result;
      sdl_->WaitForPump(1, std::chrono::milliseconds(200));
    }
  }

  std::optional<fs::path> xdotool_;
  pid_t xvfb_ = -1;
  std::unique_ptr<refhost::SdlInputSystem> sdl_;
};

TEST_F(SdlKeyboardTest, KeysTypedIntoTheFocusedWindowReachUserZero) {
  ASSERT_EQ(Type({"a", "shift+b"}), 0);
  const uint32_t key = Alloc(8);
  struct Expected {
    uint16_t virtual_key, unicode, flags;
    uint8_t hid;
  };
  // a down and up; shift down, b down (typed upper case), shift up, b up (as xdotool lets go).
  const Expected strokes[] = {{'A', u'a', 1, 0x04}, {'A', 0, 2, 0x04},   {0xA0, 0, 1, 0xE1},
                              {'B', u'B', 1, 0x05}, {0xA0, 0, 2, 0xE1},  {'B', 0, 2, 0x05}};
  for (const Expected& e : strokes) {
    ASSERT_EQ(NextKeystroke(key), 0u);
    EXPECT_EQ(Read16(key), e.virtual_key);
    EXPECT_EQ(Read16(key + 2), e.unicode);
    EXPECT_EQ(Read16(key + 4), e.flags);
    EXPECT_EQ(Host(key)[6], 0);
    EXPECT_EQ(Host(key)[7], e.hid);
  }
  // Nothing pending and no pad: not connected.
  EXPECT_EQ(Call("__imp__XamInputGetKeystroke", 0, 0, key), 0x48Fu);
}

}  // namespace
}  // namespace orb::testkit

#endif
