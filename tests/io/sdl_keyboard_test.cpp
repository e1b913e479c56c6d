// Keyboard keystrokes of the SDL input system, typed into its focused window: on an X display
// of the test's own (Xvfb) with xdotool, skipped where either program is missing; on Windows
// with SendInput, skipped where there is no desktop to open the window on (Wine without an X
// display: run the tests under xvfb-run to have one).
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "refhost/sdl_input.h"
#include "testkit/title_fixture.h"

#if !defined(_WIN32)
extern char** environ;
#endif

namespace orb::testkit {
namespace {

namespace fs = std::filesystem;

constexpr const char* kWindowTitle = "orbxam keyboard test";

// A key as each typist names it: xdotool's key name, and the Windows virtual key and scan code.
struct Key {
  const char* x_name;
  uint16_t virtual_key;
  uint16_t scan_code;
};
constexpr Key kKeyA{"a", 'A', 0x1E};
constexpr Key kKeyB{"b", 'B', 0x30};
constexpr Key kLeftShift{"shift", 0xA0, 0x2A};

struct KeyEvent {
  Key key;
  bool down;
};

#if defined(_WIN32)

// Sends keys to the window as the keyboard does, once it is the foreground window.
class Typist {
 public:
  // Empty when the keys can be typed, else why not.
  std::string Prepare() {
    // A Windows desktop names no X display. Wine passes the variable on to the program, which is
    // cleared here (Wine's own display driver keeps its copy).
    SetEnvironmentVariableW(L"DISPLAY", nullptr);
    HWND probe = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    if (probe == nullptr) return "no desktop to open a window on (Wine without an X display)";
    DestroyWindow(probe);
    return {};
  }

  // Whether the window has the focus and took every key.
  bool Type(const std::vector<KeyEvent>& events, refhost::SdlInputSystem& sdl) {
    const std::wstring title(kWindowTitle, kWindowTitle + std::char_traits<char>::length(kWindowTitle));
    HWND window = FindWindowW(nullptr, title.c_str());
    if (window == nullptr) return false;
    SetForegroundWindow(window);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (GetForegroundWindow() != window) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      sdl.WaitForPump(1, std::chrono::milliseconds(200));
    }
    sdl.WaitForPump(1, std::chrono::milliseconds(200));  // the window takes its focus in the pump
    std::vector<INPUT> inputs;
    for (const KeyEvent& event : events) {
      INPUT input{};
      input.type = INPUT_KEYBOARD;
      input.ki.wVk = event.key.virtual_key;
      input.ki.wScan = event.key.scan_code;
      input.ki.dwFlags = event.down ? 0 : KEYEVENTF_KEYUP;
      inputs.push_back(input);
    }
    return SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT)) == inputs.size();
  }

  void Finish() {}
};

#else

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

// Types with xdotool on a virtual X display started for the test.
class Typist {
 public:
  std::string Prepare() {
    const auto xvfb = FindProgram("Xvfb");
    xdotool_ = FindProgram("xdotool");
    if (!xvfb || !xdotool_) return "Xvfb or xdotool is not installed (scripts/install-deps.sh installs them)";
    // Xvfb picks a free display and writes its number to the pipe.
    int fds[2];
    if (pipe(fds) != 0) {
      ADD_FAILURE() << "no pipe";
      return "no pipe";
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    xvfb_ = Spawn({xvfb->string(), "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "640x480x24"}, &actions);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (xvfb_ <= 0) {
      close(fds[0]);
      ADD_FAILURE() << "cannot start Xvfb";
      return "cannot start Xvfb";
    }
    std::string display;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') display += c;  // ends when Xvfb is ready or gone
    close(fds[0]);
    if (display.empty()) return "Xvfb did not start";
    setenv("DISPLAY", (":" + display).c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("SDL_VIDEODRIVER");
    // The virtual display's session has no message bus; without an address libdbus would try
    // to start one for it.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    return {};
  }

  // Gives the window the focus and types the keys.
  bool Type(const std::vector<KeyEvent>& events, refhost::SdlInputSystem& /*sdl*/) {
    std::vector<std::string> words = {xdotool_->string(), "search", "--sync", "--name", kWindowTitle,
                                      "windowfocus", "--sync"};
    for (const KeyEvent& event : events) {
      words.insert(words.end(), {event.down ? "keydown" : "keyup", "--delay", "0", event.key.x_name});
    }
    return RunToEnd(words) == 0;
  }

  void Finish() {
    if (xvfb_ > 0) {
      kill(xvfb_, SIGTERM);
      waitpid(xvfb_, nullptr, 0);
    }
    unsetenv("DISPLAY");
  }

 private:
  std::optional<fs::path> xdotool_;
  pid_t xvfb_ = -1;
};

#endif

class SdlKeyboardTest : public TitleFixture {
 protected:
  void SetUp() override {
    TitleFixture::SetUp();
    const std::string unavailable = typist_.Prepare();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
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
    typist_.Finish();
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

  Typist typist_;
  std::unique_ptr<refhost::SdlInputSystem> sdl_;
};

TEST_F(SdlKeyboardTest, KeysTypedIntoTheFocusedWindowReachUserZero) {
  // a; then B typed with shift held, shift let go first.
  ASSERT_TRUE(typist_.Type({{kKeyA, true}, {kKeyA, false}, {kLeftShift, true}, {kKeyB, true}, {kLeftShift, false},
                            {kKeyB, false}},
                           *sdl_));
  const uint32_t key = Alloc(8);
  struct Expected {
    uint16_t virtual_key, unicode, flags;
    uint8_t hid;
  };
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
