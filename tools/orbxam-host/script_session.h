#pragma once
// One script file's run: a reference host with the module attached, the script's guest thread,
// the running title, the work directory, the check counts and the guest recorders.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/scope_guard.h"
#include "base/log.h"
#include "base/scope_guard.h"
#include "refhost/reference_host.h"
#include "refhost/desktop_ui.h"
#include "refhost/headless_ui.h"
#include "refhost/scripted_input.h"
#include "refhost/scripted_ui.h"
#include "refhost/terminal_ui.h"
#include "tools/orbxam-host/script_watchdog.h"

namespace orbhost::script {

// What title.restart may change; the defaults are those of a script's first title.
struct TitleConfig {
  // kTerminal and kDesktop: the player's own terminal or desktop (the command line's --ui).
  enum class Ui { kHeadless, kScripted, kNone, kTerminal, kDesktop };

  orb::refhost::TitleModuleConfig module;  // title id 0x4F524258, game:\default.xex
  uint8_t language = 1;
  orb::xam::VideoMode video{};  // 1280 x 720 at 60
  Ui ui = Ui::kHeadless;
  bool input = false;
};

// What achievements.listen records: the ids its listener saw, in order.
struct AchievementRecord {
  std::mutex mutex;
  std::vector<uint32_t> ids;
};

// A guest function stand-in: records r3 of every call and returns 0.
class Recorder {
 public:
  void Record(uint64_t argument);
  std::vector<uint64_t> Calls();
  // Waits until at least `count` calls are recorded; false on timeout.
  bool WaitFor(size_t count, int64_t timeout_ms);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<uint64_t> calls_;
};

class ScriptSession {
 public:
  // `work_dir` exists and holds content/ and game/.
  ScriptSession(orb::refhost::LoadedModule& module, std::filesystem::path work_dir,
                std::optional<orb::log::Level> echo_level);
  ~ScriptSession();
  ScriptSession(const ScriptSession&) = delete;
  ScriptSession& operator=(const ScriptSession&) = delete;

  // Performs the handshake on a fresh reference host and adopts the calling thread as the
  // script's guest thread.
  orb::Expected<void> Open();
  // Stops the running title (if any) and starts one with `config`. Captured log lines and
  // recorded broadcasts start empty; settings stay as they are.
  orb::Expected<void> StartTitle(const TitleConfig& config);
  // What a title.restart field that is not given takes: the defaults with the run's language.
  TitleConfig DefaultTitleConfig() const {
    TitleConfig config;
    config.language = default_language_;
    config.ui = default_ui_;
    return config;
  }
  void set_default_language(uint8_t language) { default_language_ = language; }
  void set_default_ui(TitleConfig::Ui ui) { default_ui_ = ui; }
  // The running title's scripted UI system; null when it runs with another one.
  orb::refhost::ScriptedUISystem* scripted_ui() { return title_running() ? scripted_ui_.get() : nullptr; }
  // From the script's own setting.set of "kernel.headless" on, the runner leaves that setting
  // alone; until then each title start sets it to whether the title's UI shows nothing.
  void NoteHeadlessSetByScript() { headless_set_by_script_ = true; }
  // Whether each title start loads the title's own definitions, game/achievements.toml, when
  // the file is there (a player's run; a script loads definitions only when it asks).
  void set_load_title_achievements(bool load) { load_title_achievements_ = load; }
  // The input system of titles started without input = true (none unless the host has one,
  // such as real controllers); borrowed, it outlives the session.
  void set_host_input(orb::input::IInputSystem* input) { host_input_ = input; }
  // The scripted input system while the running title has it attached, else null.
  orb::refhost::ScriptedInputSystem* scripted_input() {
    return title_running() && scripted_input_attached_ ? &scripted_input_ : nullptr;
  }
  void StopTitle();
  bool title_running() const { return session_ != nullptr && session_->running(); }
  // After an export faulted on guest memory the title's state cannot be trusted (the faulting
  // frames were left without unwinding): it is abandoned, never stopped or restarted, and its
  // host is kept alive but unused until the process ends.
  void Abandon(uint32_t guest_address);
  std::optional<uint32_t> abandoned_at() const { return abandoned_at_; }
  // Stops the title, releases the script's thread, detaches the module and drops the host.
  void Close();

  orb::refhost::ReferenceHost& host() { return *host_; }
  orb::refhost::LoadedModule& module() { return module_; }
  orb::refhost::GuestThread& thread() { return *thread_; }
  CallWatchdog& watchdog() { return watchdog_; }
  const std::filesystem::path& work_dir() const { return work_dir_; }
  // The title's file system: the work directory's game/ mounted as game:.

  // Asks the script to end: from now on its Lua code raises an error with `reason`, and the
  // guest call in progress, if any, unwinds with the stop exception. The first reason stays.
  // Callable from any thread.
  void RequestStop(std::string reason);
  // The reason of a requested stop, or null while none was requested.
  const char* stop_reason() const {
    return stop_requested_.load(std::memory_order_acquire) ? stop_reason_.c_str() : nullptr;
  }

  // Checks; the counts may be read from any thread.
  void RecordPass() { ++passed_; }
  // Prints "POSITION: message" and counts a failure.
  void RecordFailure(std::string_view position, std::string_view message);
  int passed() const { return passed_.load(); }
  int failed() const { return failed_.load(); }

  // The script's content change listener (content.listen) and the calls it counted.
  struct ContentWatch {
    std::optional<orb::ScopeGuard> listener;
    std::shared_ptr<std::atomic<int>> changes = std::make_shared<std::atomic<int>>(0);
  };
  ContentWatch& content_watch() { return content_watch_; }
  // The running title's achievement manager (null while no title runs).
  orb::xam::IAchievementManager* achievements();
  // achievements.listen / unlisten / notified. The listener belongs to the running title's
  // manager: a new title starts without one and with nothing recorded.
  void ListenForUnlocks();
  void StopListeningForUnlocks() { unlock_listener_ = orb::ScopeGuard(); }
  std::vector<uint32_t> NotifiedUnlocks();

  // Guest recorders: registered in the thread registry's guest function table.
  uint32_t AddRecorder();
  std::shared_ptr<Recorder> FindRecorder(uint32_t address);

 private:
  // At every title start: the unlock save in the work directory, and the unlock toast.
  void OpenAchievements();

  orb::refhost::LoadedModule& module_;
  const std::filesystem::path work_dir_;
  const std::optional<orb::log::Level> echo_level_;
  std::unique_ptr<orb::refhost::ReferenceHost> host_;
  std::unique_ptr<orb::refhost::TitleSession> session_;
  orb::refhost::GuestThread* thread_ = nullptr;
  // A guest call that blocks longer than this is stopped and reported.
  CallWatchdog watchdog_{std::chrono::seconds(10)};
  std::optional<uint32_t> abandoned_at_;
  orb::refhost::HeadlessUISystem headless_ui_;
  orb::refhost::ScriptedInputSystem scripted_input_;
  bool scripted_input_attached_ = false;
  orb::input::IInputSystem* host_input_ = nullptr;
  // A new one for every title that asks for it: queued answers do not carry over.
  std::unique_ptr<orb::refhost::ScriptedUISystem> scripted_ui_;
  // Made when first asked for, kept for the session.
  std::unique_ptr<orb::refhost::TerminalUISystem> terminal_ui_;
  std::unique_ptr<orb::refhost::DesktopUISystem> desktop_ui_;
  TitleConfig::Ui default_ui_ = TitleConfig::Ui::kHeadless;
  bool headless_set_by_script_ = false;
  uint8_t default_language_ = 1;
  bool load_title_achievements_ = false;
  bool attached_ = false;
  std::atomic<int> passed_{0};
  std::atomic<int> failed_{0};
  std::mutex stop_mutex_;  // guards thread_ against RequestStop, and the stop reason's writing
  std::atomic<bool> stop_requested_{false};
  std::string stop_reason_;
  bool closing_ = false;
  std::mutex recorders_mutex_;
  std::map<uint32_t, std::shared_ptr<Recorder>> recorders_;
  ContentWatch content_watch_;
  // The toast the host shows for every unlock, and the script's own listener.
  orb::ScopeGuard unlock_toast_;
  orb::ScopeGuard unlock_listener_;
  std::shared_ptr<AchievementRecord> unlock_record_ = std::make_shared<AchievementRecord>();
};

}  // namespace orbhost::script
