#pragma once
// The host's input system: the four user slots' pads, their vibration motors and keystrokes.
//
// Records are in host byte order and follow the field order of the console's input records.
// Failures are orb::Error values; their kind says why:
//   ErrorCode::kNotConnected (10)  no device for that user (also: no keystroke device)
//   ErrorCode::kNotFound           GetKeystroke: the device is there, no keystroke is pending
//   ErrorCode::kNotSupported       the device lacks what was asked (a pad without motors)
//   ErrorCode::kInvalidArgument    a user index outside 0..3 (0xFF for GetKeystroke)
//   any other kind                 the device failed
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "base/scope_guard.h"

namespace orb::input {

inline constexpr uint32_t kUserCount = 4;
// The user index that asks GetKeystroke for a keystroke of any user.
inline constexpr uint32_t kAnyUser = 0xFF;

// Bits of HostKeystroke::flags.
inline constexpr uint16_t kKeystrokeKeyDown = 0x0001;
inline constexpr uint16_t kKeystrokeKeyUp = 0x0002;
inline constexpr uint16_t kKeystrokeRepeat = 0x0004;

// Bits of the flags argument of GetKeystroke. The title's flags arrive with bits 2 to 7
// cleared; other bits are passed through as the title gave them.
inline constexpr uint32_t kFlagGamepad = 0x00000001;  // keystrokes made from pad buttons
inline constexpr uint32_t kFlagAnyUser = 0x40000000;  // set together with user kAnyUser

// The controls of a pad.
struct HostGamepad {
  uint16_t buttons = 0;
  uint8_t left_trigger = 0;
  uint8_t right_trigger = 0;
  int16_t thumb_lx = 0;
  int16_t thumb_ly = 0;
  int16_t thumb_rx = 0;
  int16_t thumb_ry = 0;
};
static_assert(sizeof(HostGamepad) == 12);

struct HostVibration {
  uint16_t left_motor = 0;   // speed 0..65535
  uint16_t right_motor = 0;
};
static_assert(sizeof(HostVibration) == 4);

// A pad's state. The packet number changes whenever the state does.
struct HostPadState {
  uint32_t packet_number = 0;
  HostGamepad gamepad;
};
static_assert(sizeof(HostPadState) == 16);
static_assert(offsetof(HostPadState, gamepad) == 4);

// What a pad has: the controls it reports (a button bit, trigger or axis set to non-zero is
// present) and its motors (non-zero: the motor is present).
struct HostPadCapabilities {
  uint8_t sub_type = 0;  // device sub-type (1 gamepad, 2 wheel, ...); 0 for a device that is no pad
  uint8_t reserved = 0;  // 0
  uint16_t flags = 0;
  HostGamepad gamepad;
  HostVibration vibration;
};
static_assert(sizeof(HostPadCapabilities) == 20);
static_assert(offsetof(HostPadCapabilities, gamepad) == 4);
static_assert(offsetof(HostPadCapabilities, vibration) == 16);

// One key event of a keyboard, or of a pad button read as a key.
struct HostKeystroke {
  uint16_t virtual_key = 0;
  char16_t unicode = 0;  // the character typed, 0 for none
  uint16_t flags = 0;    // kKeystroke* bits
  uint8_t user_index = 0;
  uint8_t hid_code = 0;
};
static_assert(sizeof(HostKeystroke) == 8);

// The host's input system, handed to the module when host systems are attached. Every
// operation may be called from any thread, concurrently.
class IInputSystem {
 public:
  virtual ~IInputSystem() = default;
  // slot 1: name of the back end for logs ("scripted", "sdl", ...).
  virtual std::string_view GetName() = 0;
  // slot 2: the users with a device, bit n for user n.
  virtual uint32_t GetConnectedUsers() = 0;
  // slot 3: the state of a user's pad; succeeds exactly when the user has a pad.
  virtual Expected<HostPadState> GetState(uint32_t user_index) = 0;
  // slot 4
  virtual Expected<HostPadCapabilities> GetCapabilities(uint32_t user_index) = 0;
  // slot 5: sets a pad's motor speeds; `vibration` is read during the call.
  virtual Expected<void> SetState(uint32_t user_index, const HostVibration* vibration) = 0;
  // slot 6: takes the oldest pending keystroke of a user, or of any user with kAnyUser (then
  // the oldest of all; its user_index names the user). Every keystroke carries its user index.
  virtual Expected<HostKeystroke> GetKeystroke(uint32_t user_index, uint32_t flags) = 0;
  // slot 7: drops the pending keystrokes of a user (kAnyUser: of every user).
  virtual void ClearKeystrokes(uint32_t user_index) = 0;
  // slot 8: calls `listener` (on any thread) whenever a device arrives or leaves, until the
  // guard ends the subscription.
  virtual ScopeGuard SubscribeDeviceChanges(std::move_only_function<void()> listener) = 0;
  // slots 9, 10: bracket a system dialog. While one is open the input system may hold back
  // title input (pad states then read as idle). Calls nest: each BeginSystemDialog is followed
  // by exactly one EndSystemDialog on the same thread.
  virtual void BeginSystemDialog() = 0;
  virtual void EndSystemDialog() = 0;
};

}  // namespace orb::input
