#include "content/content_export_support.h"

#include "module/log_categories.h"
#include "module/xam_state.h"
#include "users/user_profile.h"

namespace orb::xam {

ContentManager* CurrentContentManager() {
  XamState* state = CurrentState();
  return state != nullptr ? state->content_manager.get() : nullptr;
}

uint64_t SignedInXuid() {
  XamState* state = CurrentState();
  return state != nullptr && state->user_profile ? state->user_profile->xuid() : 0;
}

void LogContentDiskFailure(const char* export_name, const char* what) {
  ORB_LOG(SystemLog(), Level::kError, "{}: the content storage failed, {}", export_name, what);
}

}  // namespace orb::xam
