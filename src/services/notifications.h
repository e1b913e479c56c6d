#pragma once
// Notifications the module broadcasts to the title's listeners (BroadcastNotification in the
// family toolkit sends them).
#include <cstdint>

namespace orb::xam {

inline constexpr uint32_t kXnSysUi = 0x9;
inline constexpr uint32_t kXnSysSignInChanged = 0xA;
inline constexpr uint32_t kXnSysInputDevicesChanged = 0x12;
inline constexpr uint32_t kXnXmpStateChanged = 0x0A000001;
inline constexpr uint32_t kXnXmpPlaybackBehaviorChanged = 0x0A000002;
inline constexpr uint32_t kXnXmpPlaybackControllerChanged = 0x0A000003;

inline constexpr uint32_t kMaxNotificationVersion = 10;

}  // namespace orb::xam
