#pragma once
// What a host controller or keyboard reports, in the console's terms: the pad's button bits,
// trigger and stick ranges, and keyboard keys as virtual keys. No device library here: the
// SDL input system feeds these with its readings.
#include <cstdint>

#include "host/input_system.h"

namespace orb::refhost {

// The console pad's button bits.
inline constexpr uint16_t kPadDpadUp = 0x0001;
inline constexpr uint16_t kPadDpadDown = 0x0002;
inline constexpr uint16_t kPadDpadLeft = 0x0004;
inline constexpr uint16_t kPadDpadRight = 0x0008;
inline constexpr uint16_t kPadStart = 0x0010;
inline constexpr uint16_t kPadBack = 0x0020;
inline constexpr uint16_t kPadLeftThumb = 0x0040;
inline constexpr uint16_t kPadRightThumb = 0x0080;
inline constexpr uint16_t kPadLeftShoulder = 0x0100;
inline constexpr uint16_t kPadRightShoulder = 0x0200;
inline constexpr uint16_t kPadA = 0x1000;
inline constexpr uint16_t kPadB = 0x2000;
inline constexpr uint16_t kPadX = 0x4000;
inline constexpr uint16_t kPadY = 0x8000;

// A trigger read as 0..32767 (negative readings count as released) in the console's 0..255.
constexpr uint8_t TriggerFromAxis(int16_t value) { return value <= 0 ? 0 : static_cast<uint8_t>(value >> 7); }

// Sticks keep their raw positions: the console applies no dead zone of its own (titles compare
// against theirs, 7849 for the left stick, 8689 for the right and 30 for the triggers), so the
// host applies none either. A vertical axis read with down positive turns round to the
// console's up positive; full up read as -32768 becomes 32767.
constexpr int16_t StickUpFromDown(int16_t down_positive) {
  return down_positive == INT16_MIN ? INT16_MAX : static_cast<int16_t>(-down_positive);
}

// The console's virtual key for a USB HID keyboard usage (page 7), 0 for keys it has none for.
uint16_t VirtualKeyFromHidUsage(uint8_t usage);

// A keyboard event as a console keystroke of `user`. `character` is the UTF-16 unit typed (0
// for none).
input::HostKeystroke KeystrokeFromKey(uint8_t hid_usage, char16_t character, bool down, bool repeat, uint8_t user);

}  // namespace orb::refhost
