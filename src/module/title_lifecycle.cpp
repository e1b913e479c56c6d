/*
 * Builds, connects and dismantles the state of one running title. StartTitle constructs a complete
 * XamState aside, publishes it through the global pointer and then takes ownership of it.
 * AttachHostSystems lends it the UI, the input system and the video mode, and DetachHostSystems
 * takes the first two back. ShutdownSockets and ReleaseApps let parts of the title go ahead of
 * StopTitle, which destroys the rest. The stopping methods and GetLaunchPath accept that no title
 * runs; AttachHostSystems, SetLanguage and the other getters dereference the state, so they need a
 * successful StartTitle first.
 */
#include "module/title_lifecycle.h"

#include <fmt/format.h>

#include <exception>
#include <new>

#include "apps/xam_app.h"
#include "apps/xgi_app.h"
#include "apps/xlive_base_app.h"
#include "apps/xmp_app.h"
#include "content/content_manager.h"
#include "host/input_system.h"
#include "host/package_services.h"
#include "io/ui_prompt.h"
#include "module/log_categories.h"
#include "net/socket_object.h"
#include "services/app_manager.h"
#include "services/notifications.h"
#include "users/achievement_manager.h"
#include "users/user_profile.h"

namespace orb::xam {

XAMTitleLifecycle::~XAMTitleLifecycle() { state_.reset(); }

Expected<void> XAMTitleLifecycle::StartTitle(const XAMKernelInterfaces& kernel) {
  // A failure while building unwinds what was built and comes back as the error; the previous
  // state stays installed.
  std::unique_ptr<XamState> state;
  // std::bad_alloc has to be caught ahead of its base std::exception, or running out of memory
  // would be reported as a configuration error. A host that lacks a kernel interface ends in the
  // second handler, because the XamState constructor throws std::runtime_error for it.
  try {
    state = BuildState(kernel);
  } catch (const std::bad_alloc&) {
    return MakeError(ErrorCode::kOutOfMemory, "the title state could not be built, out of host memory");
  } catch (const std::exception& e) {
    return MakeError(ErrorCode::kInvalidConfiguration, fmt::format("the title state could not be built, {}", e.what()));
  }
  // Publishing before the old state is destroyed takes CurrentState() straight from the old state
  // to the new one, with no null in between.
  PublishState(state.get());
  std::unique_ptr<XamState> previous = std::exchange(state_, std::move(state));
  previous.reset();  // its teardown leaves the newer state published
  return {};
}

std::unique_ptr<XamState> XAMTitleLifecycle::BuildState(const XAMKernelInterfaces& kernel) {
  auto state = std::make_unique<XamState>(kernel);
  state->app_manager = std::make_unique<AppManager>();

  state->user_profile = std::make_unique<UserProfile>();
  // The content manager takes the profile by reference, so the profile has to exist first.
  state->content_manager = std::make_unique<ContentManager>(*state, *state->user_profile);
  {
    // The profile needs the content manager in turn, so it gets its storage through callbacks once
    // both exist. They hold a bare pointer and must not run after the content manager is gone,
    // which by member order is destroyed before the profile.
    ContentManager* content = state->content_manager.get();
    state->user_profile->AttachStorage([content] { return content->GetProfileDirectory(); },
                                       [content] { return content->GetRunningTitleId(); });
  }

  state->achievement_manager = std::make_unique<AchievementManager>();

  // The system apps: the media player, the game interface, the online base, the XAM app last.
  state->app_manager->RegisterApp(std::make_unique<apps::XMPApp>(state->kernel));
  state->app_manager->RegisterApp(std::make_unique<apps::XGIApp>(state->kernel, state->achievement_manager.get()));
  state->app_manager->RegisterApp(std::make_unique<apps::XLiveBaseApp>(state->kernel));
  state->app_manager->RegisterApp(std::make_unique<apps::XAMApp>(state->kernel, state->content_manager.get()));
  return state;
}

void XAMTitleLifecycle::AttachHostSystems(ui::IUISystem* ui, input::IInputSystem* input, const VideoMode& mode) {
  XamState& state = *state_;
  state.input_system = input;
  if (input != nullptr) {
    // The callback captures the notifier alone, so a device change does not reach into the
    // XamState.
    kernel::INotificationBroadcaster* notifier = state.notifier;
    state.input_subscription = input->SubscribeDeviceChanges([notifier] { notifier->Broadcast(kXnSysInputDevicesChanged, 0); });
  } else {
    ORB_LOG(HidLog(), Level::kWarning, "no input system is attached, the title sees no pads");
  }
  state.video_mode.width = mode.width;
  state.video_mode.height = mode.height;
  state.video_mode.refresh_rate = mode.refresh_rate;
  state.ui_system = ui;
  state.prompts->Reopen();
}

void XAMTitleLifecycle::SetLanguage(uint8_t language) { state_->language = language; }

void XAMTitleLifecycle::DetachHostSystems() {
  if (!state_) return;
  // No prompt may outlive the systems it was shown on.
  state_->prompts->Close();
  state_->input_subscription = ScopeGuard();
  state_->input_system = nullptr;
  state_->ui_system = nullptr;
}

void XAMTitleLifecycle::ShutdownSockets() {
  if (!state_ || state_->object_table == nullptr) return;
  ShutdownAllSockets(*state_->object_table);
}

void XAMTitleLifecycle::ReleaseApps() {
  if (!state_) return;
  // Two of the apps were given pointers to the content and achievement managers. Releasing the
  // apps here destroys them while those managers still exist, whereas member order in ~XamState
  // would destroy app_manager after them. The move leaves state_->app_manager null before the
  // first app destructor runs.
  std::unique_ptr<AppManager> apps = std::move(state_->app_manager);
  apps.reset();
}

void XAMTitleLifecycle::StopTitle() { state_.reset(); }

IContentManager* XAMTitleLifecycle::GetContentManager() { return state_->content_manager.get(); }

IAchievementManager* XAMTitleLifecycle::GetAchievementManager() { return state_->achievement_manager.get(); }

uint32_t XAMTitleLifecycle::GetTitleId() { return state_->content_manager->GetRunningTitleId(); }

std::string XAMTitleLifecycle::GetLaunchPath() {
  if (!state_) return {};
  // The returned string is copied while the lock is still held, so a guest call cannot change the
  // path halfway through the copy.
  std::lock_guard lock(state_->system_info_lock);
  return state_->launch_path;
}

Expected<void> XAMTitleLifecycle::GetTitleResource(std::unique_ptr<kernel::ITitleData>& out) {
  return state_->content_manager->GetTitleResource(out);
}

}  // namespace orb::xam
