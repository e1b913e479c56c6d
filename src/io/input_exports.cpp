// Controllers and keystrokes: pad capabilities, pad state, vibration and keystrokes answered
// from the host's input system, the user's device context and the inactivity controls. The
// module keeps no input state: each query is one call on the input system, converted into the
// console's big-endian records.
#include <atomic>
#include <cstring>

#include "host/input_system.h"
#include "module/family_toolkit.h"
#include "module/result_codes.h"
#include "module/thunk.h"
#include "module/xam_state.h"

namespace orb::xam {
namespace {

struct X_INPUT_GAMEPAD {
  be<uint16_t> buttons;
  uint8_t left_trigger;
  uint8_t right_trigger;
  be<int16_t> thumb_lx;
  be<int16_t> thumb_ly;
  be<int16_t> thumb_rx;
  be<int16_t> thumb_ry;
};
static_assert(sizeof(X_INPUT_GAMEPAD) == 12);
static_assert(offsetof(X_INPUT_GAMEPAD, left_trigger) == 2);
static_assert(offsetof(X_INPUT_GAMEPAD, thumb_lx) == 4);
static_assert(offsetof(X_INPUT_GAMEPAD, thumb_ry) == 10);

struct X_INPUT_VIBRATION {
  be<uint16_t> left_motor_speed;
  be<uint16_t> right_motor_speed;
};
static_assert(sizeof(X_INPUT_VIBRATION) == 4);

struct X_INPUT_STATE {
  be<uint32_t> packet_number;
  X_INPUT_GAMEPAD gamepad;
};
static_assert(sizeof(X_INPUT_STATE) == 16);
static_assert(offsetof(X_INPUT_STATE, gamepad) == 4);

struct X_INPUT_CAPABILITIES {
  uint8_t type;
  uint8_t sub_type;
  be<uint16_t> flags;
  X_INPUT_GAMEPAD gamepad;
  X_INPUT_VIBRATION vibration;
};
static_assert(sizeof(X_INPUT_CAPABILITIES) == 20);
static_assert(offsetof(X_INPUT_CAPABILITIES, flags) == 2);
static_assert(offsetof(X_INPUT_CAPABILITIES, gamepad) == 4);
static_assert(offsetof(X_INPUT_CAPABILITIES, vibration) == 16);

struct X_INPUT_KEYSTROKE {
  be<uint16_t> virtual_key;
  be<uint16_t> unicode;
  be<uint16_t> flags;
  uint8_t user_index;
  uint8_t hid_code;
};
static_assert(sizeof(X_INPUT_KEYSTROKE) == 8);
static_assert(offsetof(X_INPUT_KEYSTROKE, flags) == 4);
static_assert(offsetof(X_INPUT_KEYSTROKE, user_index) == 6);

constexpr uint32_t kFlagAnyUser = input::kFlagAnyUser;
// A title's flags with a non-zero low byte ask for a device class; only the gamepad is one.
constexpr uint32_t kFlagsDeviceClassMask = 0xFF;
constexpr uint32_t kFlagGamepad = input::kFlagGamepad;
// Bits 2 to 7 of a keystroke request are the title's own; the input system never sees them.
constexpr uint32_t kKeystrokeFlagsWithheld = 0xFC;
// How many XamInputGetState calls of a title are logged.
constexpr int32_t kGetStateLogLimit = 5;

constexpr bool IsAnyUserIndex(uint32_t user_index) { return (user_index & 0xFF) == 0xFF; }

uint32_t ErrorResult(const Error& error) {
  return error.kind() == ErrorCode::kNotConnected ? X_ERROR_DEVICE_NOT_CONNECTED : X_ERROR_FUNCTION_FAILED;
}

input::IInputSystem* AttachedInput() {
  XamState* state = CurrentState();
  return state != nullptr ? state->input_system : nullptr;
}

// The user check shared by the capability and state queries: the user slot to ask, or the
// result code that ends the call.
struct UserCheck {
  uint32_t user = 0;
  uint32_t refusal = X_ERROR_SUCCESS;
  input::IInputSystem* input = nullptr;
};

UserCheck CheckPadUser(uint32_t user_index, uint32_t flags) {
  if ((flags & kFlagsDeviceClassMask) != 0 && (flags & kFlagGamepad) == 0) return {0, X_ERROR_DEVICE_NOT_CONNECTED};
  if ((flags & kFlagAnyUser) != 0 || IsAnyUserIndex(user_index)) user_index = 0;
  input::IInputSystem* input = AttachedInput();
  if (user_index >= input::kUserCount || input == nullptr) return {0, X_ERROR_DEVICE_NOT_CONNECTED};
  return {user_index, X_ERROR_SUCCESS, input};
}

void StoreGamepad(X_INPUT_GAMEPAD& out, const input::HostGamepad& in) {
  out.buttons = in.buttons;
  out.left_trigger = in.left_trigger;
  out.right_trigger = in.right_trigger;
  out.thumb_lx = in.thumb_lx;
  out.thumb_ly = in.thumb_ly;
  out.thumb_rx = in.thumb_rx;
  out.thumb_ry = in.thumb_ry;
}

uint32_t GetCapabilities(uint32_t user_index, uint32_t flags, memory::MappedPtr<X_INPUT_CAPABILITIES> caps) {
  if (!caps || !GuestRangeUsable(caps, sizeof(X_INPUT_CAPABILITIES))) return X_ERROR_BAD_ARGUMENTS;
  const UserCheck check = CheckPadUser(user_index, flags);
  if (check.refusal != X_ERROR_SUCCESS) return check.refusal;
  const Expected<input::HostPadCapabilities> host = check.input->GetCapabilities(check.user);
  if (!host) return ErrorResult(host.error());
  X_INPUT_CAPABILITIES& out = *caps;
  std::memset(&out, 0, sizeof out);
  if (host->sub_type == 0) {
    // A device that is no pad: only its type is told.
    out.type = 2;
    return X_ERROR_SUCCESS;
  }
  out.type = 1;
  out.sub_type = host->sub_type;
  out.flags = host->flags;
  StoreGamepad(out.gamepad, host->gamepad);
  out.vibration.left_motor_speed = host->vibration.left_motor;
  out.vibration.right_motor_speed = host->vibration.right_motor;
  return X_ERROR_SUCCESS;
}

// Keystroke retrieval shared by both keystroke exports. `user_index` is updated to the
// keystroke's user in the any-user case.
uint32_t RetrieveKeystroke(input::IInputSystem& input, uint32_t& user_index, uint32_t flags,
                           X_INPUT_KEYSTROKE& out) {
  uint32_t ask = 0;
  uint32_t probe_first = 0;
  uint32_t probe_last = 0;
  const bool any_user = (flags & kFlagAnyUser) != 0;
  if (any_user) {
    ask = input::kAnyUser;
    probe_last = input::kUserCount - 1;
  } else {
    const uint32_t user = IsAnyUserIndex(user_index) ? 0 : user_index;
    if (user >= input::kUserCount) return X_ERROR_DEVICE_NOT_CONNECTED;
    ask = probe_first = probe_last = user;
  }
  const Expected<input::HostKeystroke> key = input.GetKeystroke(ask, flags & ~kKeystrokeFlagsWithheld);
  if (key) {
    out.virtual_key = key->virtual_key;
    out.unicode = static_cast<uint16_t>(key->unicode);
    out.flags = key->flags;
    out.user_index = key->user_index;
    out.hid_code = key->hid_code;
    if (any_user) user_index = key->user_index;
    return X_ERROR_SUCCESS;
  }
  // No keystroke: a pad that is there means "nothing pending", none means no device.
  for (uint32_t user = probe_first; user <= probe_last; ++user) {
    if (input.GetState(user)) return X_ERROR_EMPTY;
  }
  return X_ERROR_DEVICE_NOT_CONNECTED;
}

// The checks both keystroke exports make before retrieving.
uint32_t Keystroke(uint32_t& user_index, uint32_t flags, memory::MappedPtr<X_INPUT_KEYSTROKE> keystroke) {
  if (!keystroke || !GuestRangeUsable(keystroke, sizeof(X_INPUT_KEYSTROKE))) return X_ERROR_BAD_ARGUMENTS;
  std::memset(keystroke.get(), 0, sizeof(X_INPUT_KEYSTROKE));
  input::IInputSystem* input = AttachedInput();
  if (input == nullptr) return X_ERROR_DEVICE_NOT_CONNECTED;
  return RetrieveKeystroke(*input, user_index, flags, *keystroke);
}

}  // namespace

uint32_t XamInputGetCapabilities_entry(uint32_t user_index, uint32_t flags,
                                       memory::MappedPtr<X_INPUT_CAPABILITIES> caps) {
  ORB_LOG(XamLog(), Level::kTrace, "XAM XamInputGetCapabilities called: user={}, flags=0x{:X}", user_index, flags);
  return GetCapabilities(user_index, flags, caps);
}

uint32_t XamInputGetCapabilitiesEx_entry(uint32_t /*unknown*/, uint32_t user_index, uint32_t flags,
                                         memory::MappedPtr<X_INPUT_CAPABILITIES> caps) {
  return GetCapabilities(user_index, flags, caps);
}

// Called every frame: no allocation, one input-system call.
uint32_t XamInputGetState_entry(uint32_t user_index, uint32_t flags, memory::MappedPtr<X_INPUT_STATE> state_out) {
  if (XamState* state = CurrentState()) {
    // The counter stops at the limit, so it never wraps round to log again.
    std::atomic<int32_t>& count = state->get_state_log_count;
    if (count.load(std::memory_order_relaxed) < kGetStateLogLimit &&
        count.fetch_add(1, std::memory_order_relaxed) < kGetStateLogLimit) {
      ORB_LOG(XamLog(), Level::kTrace, "XAM XamInputGetState called: user={}, flags=0x{:X}", user_index, flags);
    }
  }
  const UserCheck check = CheckPadUser(user_index, flags);
  if (check.refusal != X_ERROR_SUCCESS) return check.refusal;
  if (state_out && !GuestRangeUsable(state_out, sizeof(X_INPUT_STATE))) return X_ERROR_BAD_ARGUMENTS;
  const Expected<input::HostPadState> host = check.input->GetState(check.user);
  if (!host) return ErrorResult(host.error());
  if (state_out) {
    state_out->packet_number = host->packet_number;
    StoreGamepad(state_out->gamepad, host->gamepad);
  }
  return X_ERROR_SUCCESS;
}

uint32_t XamInputSetState_entry(uint32_t user_index, uint32_t /*flags*/,
                                memory::MappedPtr<X_INPUT_VIBRATION> vibration) {
  if (!vibration || !GuestRangeUsable(vibration, sizeof(X_INPUT_VIBRATION))) return X_ERROR_BAD_ARGUMENTS;
  if (IsAnyUserIndex(user_index)) user_index = 0;
  input::IInputSystem* input = AttachedInput();
  if (user_index >= input::kUserCount || input == nullptr) return X_ERROR_DEVICE_NOT_CONNECTED;
  const input::HostVibration host{vibration->left_motor_speed, vibration->right_motor_speed};
  const Expected<void> set = input->SetState(user_index, &host);
  return set ? X_ERROR_SUCCESS : ErrorResult(set.error());
}

uint32_t XamInputGetKeystroke_entry(uint32_t user_index, uint32_t flags,
                                    memory::MappedPtr<X_INPUT_KEYSTROKE> keystroke) {
  uint32_t user = user_index;  // the any-user write-back stays here
  return Keystroke(user, flags, keystroke);
}

uint32_t XamInputGetKeystrokeEx_entry(memory::MappedPtr<be<uint32_t>> user_index_inout, uint32_t flags,
                                      memory::MappedPtr<X_INPUT_KEYSTROKE> keystroke) {
  // The user index is read and written back only where it can be.
  const bool user_usable = user_index_inout && GuestRangeUsable(user_index_inout, 4);
  if (!user_usable) return X_ERROR_BAD_ARGUMENTS;
  uint32_t user = *user_index_inout;
  const uint32_t result = Keystroke(user, flags, keystroke);
  if (result == X_ERROR_SUCCESS && (flags & kFlagAnyUser) != 0) *user_index_inout = user;
  return result;
}

int32_t XamUserGetDeviceContext_entry(uint32_t user_index, uint32_t /*unknown*/,
                                      memory::MappedPtr<be<uint32_t>> context) {
  if (context && GuestRangeUsable(context, 4)) *context = 0;
  if (user_index == 0 || IsAnyUserIndex(user_index)) return static_cast<int32_t>(X_ERROR_SUCCESS);
  return static_cast<int32_t>(X_E_DEVICE_NOT_CONNECTED);
}

ORB_XAM_EXPORT_FAMILY(Input) {
  ORB_XAM_EXPORT(XamInputGetCapabilities);
  ORB_XAM_EXPORT(XamInputGetCapabilitiesEx);
  ORB_XAM_EXPORT(XamInputGetState);
  ORB_XAM_EXPORT(XamInputSetState);
  ORB_XAM_EXPORT(XamInputGetKeystroke);
  ORB_XAM_EXPORT(XamInputGetKeystrokeEx);
  ORB_XAM_EXPORT_AS(XamUserGetDeviceContext, kHResult);
  RegisterExport<"__imp__XamResetInactivity", &AnswerUnchanged_entry>();
  RegisterExport<"__imp__XamEnableInactivityProcessing", &Answer0_entry>();
}

}  // namespace orb::xam
