// The video mode the title renders for, from the display the host reported.
#include <cstring>

#include "module/family_toolkit.h"
#include "module/thunk.h"
#include "module/xam_state.h"

namespace orb::xam {
namespace {

// The layout is fixed: nine 4-byte fields fill offsets 0 to 35 and the 12 reserved bytes bring the
// size to 48. The asserts below stop a changed or moved field from shifting the others.
struct X_VIDEO_MODE {
  be<uint32_t> display_width;
  be<uint32_t> display_height;
  be<uint32_t> is_interlaced;
  be<uint32_t> is_widescreen;
  be<uint32_t> is_hi_def;
  be<float> refresh_rate;
  be<uint32_t> video_standard;
  be<uint32_t> reserved_4a;
  be<uint32_t> reserved_1;
  uint8_t reserved[12];
};
static_assert(sizeof(X_VIDEO_MODE) == 48);
static_assert(offsetof(X_VIDEO_MODE, is_widescreen) == 12);
static_assert(offsetof(X_VIDEO_MODE, refresh_rate) == 20);
static_assert(offsetof(X_VIDEO_MODE, reserved) == 36);

// Wider than 4:3 counts as widescreen; exactly 4:3 (640 x 480, 1024 x 768) does not.
constexpr bool IsWidescreen(uint32_t width, uint32_t height) { return width * 3 > height * 4; }
// One dimension is enough: 1024 x 768 is hi-def through its height although IsWidescreen refuses
// it.
constexpr bool IsHiDef(uint32_t width, uint32_t height) { return width >= 1280 || height >= 720; }

}  // namespace

void XGetVideoMode_entry(memory::MappedPtr<X_VIDEO_MODE> mode) {
  if (!mode) return;
  const XamState* state = CurrentState();
  // Without a current state the title gets the values of a default VideoMode, not an error.
  const VideoMode current = state ? state->video_mode : VideoMode{};
  // Clears the trailing reserved bytes too, which no assignment below writes.
  std::memset(mode.get(), 0, sizeof(X_VIDEO_MODE));
  mode->display_width = current.width;
  mode->display_height = current.height;
  mode->is_interlaced = 0;
  // For 1280 x 720 the test is 3840 > 2880, so the field becomes 1.
  mode->is_widescreen = IsWidescreen(current.width, current.height) ? 1 : 0;
  mode->is_hi_def = IsHiDef(current.width, current.height) ? 1 : 0;
  mode->refresh_rate = current.refresh_rate;
  mode->video_standard = 1;
  mode->reserved_4a = 0x4A;
  mode->reserved_1 = 1;
}

ORB_XAM_EXPORT_FAMILY(Video) {
  ORB_XAM_EXPORT(XGetVideoMode);
  RegisterExport<"__imp__XGetVideoCapabilities", &Answer0_entry>();
}

}  // namespace orb::xam
