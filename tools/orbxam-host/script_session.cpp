#include "tools/orbxam-host/script_session.h"

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "base/host_file.h"
#include "host/achievement_manager.h"
#include "base/string_util.h"

namespace orbhost::script {
namespace {

// What abandoned titles leave: never destroyed (a lock a faulting export held may still be
// taken), and kept reachable until the process ends.
struct AbandonedObjects {
  std::mutex mutex;
  std::vector<std::unique_ptr<orb::ui::IUISystem>> uis;
  std::vector<std::unique_ptr<orb::refhost::TitleSession>> sessions;
  std::vector<std::unique_ptr<orb::refhost::ReferenceHost>> hosts;
};

AbandonedObjects& Abandoned() {
  static auto* kept = new AbandonedObjects;  // never destroyed, like what it holds
  return *kept;
}

}  // namespace

void Recorder::Record(uint64_t argument) {
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(argument);
  }
  changed_.notify_all();
}

std::vector<uint64_t> Recorder::Calls() {
  std::lock_guard lock(mutex_);
  return calls_;
}

bool Recorder::WaitFor(size_t count, int64_t timeout_ms) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return calls_.size() >= count; });
}

ScriptSession::ScriptSession(orb::refhost::LoadedModule& module, std::filesystem::path work_dir,
                             std::optional<orb::log::Level> echo_level)
    : module_(module), work_dir_(std::move(work_dir)), echo_level_(echo_level) {}

ScriptSession::~ScriptSession() { Close(); }

orb::Expected<void> ScriptSession::Open() {
  host_ = std::make_unique<orb::refhost::ReferenceHost>();
  // Captured whatever the echo level: the script's log.* reads them.
  host_->logger.SetCapture(true);
  host_->logger.SetEchoLevel(echo_level_);
  if (auto handshake = module_.Handshake(host_->factory); !handshake) {
    return orb::MakeError(handshake.error().kind(), "handshake refused: " + handshake.error().message);
  }
  attached_ = true;
  {
    std::lock_guard lock(stop_mutex_);
    thread_ = &host_->threads.AdoptCurrentThread("script");
  }
  session_ = std::make_unique<orb::refhost::TitleSession>(*host_, module_);
  return {};
}

orb::Expected<void> ScriptSession::StartTitle(const TitleConfig& config) {
  unlock_listener_ = orb::ScopeGuard();
  unlock_toast_ = orb::ScopeGuard();
  {
    std::lock_guard lock(unlock_record_->mutex);
    unlock_record_->ids.clear();
  }
  session_->Stop();
  scripted_ui_.reset();  // after the stop: the module no longer holds it
  host_->logger.ClearCaptured();
  host_->notifier.ClearBroadcasts();

  orb::refhost::TitleOptions options;
  options.module = config.module;
  options.content_root = work_dir_ / "content";
  options.language = config.language;
  options.video = config.video;
  switch (config.ui) {
    case TitleConfig::Ui::kHeadless:
      // A UI system is attached and is never available, so dialogs answer at once.
      options.ui = &headless_ui_;
      break;
    case TitleConfig::Ui::kScripted:
      scripted_ui_ = std::make_unique<orb::refhost::ScriptedUISystem>();
      options.ui = scripted_ui_.get();
      break;
    case TitleConfig::Ui::kTerminal:
      if (!terminal_ui_) terminal_ui_ = std::make_unique<orb::refhost::TerminalUISystem>(0, 2);
      options.ui = terminal_ui_.get();
      break;
    case TitleConfig::Ui::kDesktop:
      if (!desktop_ui_) desktop_ui_ = std::make_unique<orb::refhost::DesktopUISystem>(0, 2);
      options.ui = desktop_ui_.get();
      break;
    case TitleConfig::Ui::kNone:
      options.ui = nullptr;
      break;
  }
  if (!headless_set_by_script_) {
    const bool shows = config.ui != TitleConfig::Ui::kHeadless && config.ui != TitleConfig::Ui::kNone;
    if (auto set = host_->settings.Set("kernel.headless", !shows); !set) return std::unexpected(set.error());
  }
  // input = true: the scripted pads, starting with none and nothing queued.
  scripted_input_attached_ = config.input;
  scripted_input_.Reset();
  options.input = config.input ? &scripted_input_ : host_input_;
  // The work directory's game/ is the title's game: device.
  options.game_directory = work_dir_ / "game";
  if (auto started = session_->Start(options); !started) return started;
  OpenAchievements();
  return {};
}

void ScriptSession::OpenAchievements() {
  orb::xam::IAchievementManager* manager = achievements();
  if (manager == nullptr) return;
  // Unlocks persist in the work directory's achievements/ folder (in whatever case it exists).
  std::error_code ec;
  std::filesystem::create_directories(orb::platform::ResolveEntryCase(work_dir_, "achievements"), ec);
  manager->OpenUnlockSave(work_dir_, module_.title_services()->GetTitleId());
  if (load_title_achievements_) {
    const std::filesystem::path game = orb::platform::ResolveEntryCase(work_dir_, "game");
    const std::filesystem::path file = orb::platform::ResolveEntryCase(game, "achievements.toml");
    if (std::filesystem::is_regular_file(file, ec)) {
      if (auto loaded = manager->LoadDefinitions(file); !loaded) {
        fmt::print(stderr, "orbxam-host: {} not loaded: {}\n", orb::string::PathToUTF8(file), loaded.error().message);
      }
    }
  }
  // What a player sees when an achievement unlocks.
  unlock_toast_ = manager->AddUnlockListener([](const orb::xam::AchievementDefinition& unlocked) {
    fmt::print(stderr, "Achievement unlocked: {} ({} G)\n", unlocked.label, unlocked.gamerscore);
    std::fflush(stderr);
  });
}

orb::xam::IAchievementManager* ScriptSession::achievements() {
  if (!title_running() || module_.title_services() == nullptr) return nullptr;
  return module_.title_services()->GetAchievementManager();
}

void ScriptSession::ListenForUnlocks() {
  orb::xam::IAchievementManager* manager = achievements();
  if (manager == nullptr) return;
  unlock_listener_ = manager->AddUnlockListener([record = unlock_record_](const orb::xam::AchievementDefinition& d) {
    std::lock_guard lock(record->mutex);
    record->ids.push_back(d.id);
  });
}

std::vector<uint32_t> ScriptSession::NotifiedUnlocks() {
  std::lock_guard lock(unlock_record_->mutex);
  return unlock_record_->ids;
}

void ScriptSession::StopTitle() {
  unlock_listener_ = orb::ScopeGuard();
  unlock_toast_ = orb::ScopeGuard();
  if (session_) session_->Stop();
}

void ScriptSession::RequestStop(std::string reason) {
  std::lock_guard lock(stop_mutex_);
  if (!stop_requested_.load(std::memory_order_relaxed)) {
    stop_reason_ = std::move(reason);
    stop_requested_.store(true, std::memory_order_release);
  }
  // Teardown runs on the script's thread and must not be stopped itself.
  if (thread_ != nullptr && !closing_) thread_->RequestStop();
}

void ScriptSession::Abandon(uint32_t guest_address) { abandoned_at_ = guest_address; }

void ScriptSession::Close() {
  if (!host_) return;
  {
    std::lock_guard lock(stop_mutex_);
    closing_ = true;
  }
  if (abandoned_at_) {
    // Nothing of the title is torn down: a lock the faulting export held may still be taken.
    {
      std::lock_guard lock(stop_mutex_);
      if (thread_ != nullptr) host_->threads.ReleaseCurrentThread();
      thread_ = nullptr;
    }
    if (attached_) module_.Shutdown();
    attached_ = false;
    AbandonedObjects& abandoned = Abandoned();
    std::lock_guard lock(abandoned.mutex);
    abandoned.sessions.push_back(std::move(session_));
    // The abandoned title may still reach its UI system.
    if (scripted_ui_) abandoned.uis.push_back(std::move(scripted_ui_));
    if (terminal_ui_) abandoned.uis.push_back(std::move(terminal_ui_));
    if (desktop_ui_) abandoned.uis.push_back(std::move(desktop_ui_));
    abandoned.hosts.push_back(std::move(host_));
    return;
  }
  // A script may end with its thread's stop flag set; the teardown runs on that thread.
  if (thread_ != nullptr) thread_->ClearStop();
  unlock_listener_ = orb::ScopeGuard();
  unlock_toast_ = orb::ScopeGuard();
  if (session_) session_->Stop();
  session_.reset();
  {
    std::lock_guard lock(stop_mutex_);
    if (thread_ != nullptr) host_->threads.ReleaseCurrentThread();
    thread_ = nullptr;
  }
  if (attached_) module_.Shutdown();
  attached_ = false;
  host_.reset();
  std::lock_guard lock(recorders_mutex_);
  recorders_.clear();
}

void ScriptSession::RecordFailure(std::string_view position, std::string_view message) {
  ++failed_;
  fmt::print("{}: {}\n", position, message);
  std::fflush(stdout);
}

uint32_t ScriptSession::AddRecorder() {
  auto recorder = std::make_shared<Recorder>();
  const uint32_t address = host_->threads.RegisterGuestFunction(
      [recorder](orb::xam::GuestContext& context, uint8_t*) -> uint32_t {
        recorder->Record(context.r3);
        return 0;
      });
  std::lock_guard lock(recorders_mutex_);
  recorders_[address] = recorder;
  return address;
}

std::shared_ptr<Recorder> ScriptSession::FindRecorder(uint32_t address) {
  std::lock_guard lock(recorders_mutex_);
  auto it = recorders_.find(address);
  return it == recorders_.end() ? nullptr : it->second;
}

}  // namespace orbhost::script
