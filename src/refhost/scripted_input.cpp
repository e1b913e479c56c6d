/*
 * Simulates pads in memory: the script's setters write a user's entry in pads_, and the input
 * queries read it back under the same mutex. State, capability and vibration requests go through
 * PadError, which turns a scripted failure or an absent pad into an error. Keystrokes come from
 * their own queue and need no connected pad. Device-change listeners run once the mutex is
 * released, so they can query the pads that changed.
 */
#include "refhost/scripted_input.h"

#include <algorithm>

namespace orb::refhost {
namespace {

// Short messages: building the error of a missing pad allocates nothing.
constexpr const char* kNoPad = "no pad";
constexpr const char* kPadFailed = "pad failed";

}  // namespace

// The order decides which error wins: a scripted failure is reported even when the pad is also
// disconnected. The range check comes first because the index is then used on pads_.
std::optional<Error> ScriptedInputSystem::PadError(uint32_t user) const {
  if (user >= input::kUserCount) return Error(ErrorCode::kInvalidArgument, "bad user");
  const Pad& pad = pads_[user];
  if (pad.failure) return Error(*pad.failure, kPadFailed);
  if (!pad.connected) return Error(ErrorCode::kNotConnected, kNoPad);
  return std::nullopt;
}

// Bit n stands for user n, so pads 0 and 2 give 1 | 4 = 5. A scripted failure does not clear the
// bit.
uint32_t ScriptedInputSystem::GetConnectedUsers() {
  std::lock_guard lock(mutex_);
  uint32_t users = 0;
  for (uint32_t user = 0; user < input::kUserCount; ++user) {
    if (pads_[user].connected) users |= 1u << user;
  }
  return users;
}

Expected<input::HostPadState> ScriptedInputSystem::GetState(uint32_t user_index) {
  std::lock_guard lock(mutex_);
  // Counted before the checks, here and in the other counted operations, so failed calls are
  // included.
  ++calls_.get_state;
  if (auto error = PadError(user_index)) return std::unexpected(std::move(*error));
  return pads_[user_index].state;
}

Expected<input::HostPadCapabilities> ScriptedInputSystem::GetCapabilities(uint32_t user_index) {
  std::lock_guard lock(mutex_);
  ++calls_.get_capabilities;
  if (auto error = PadError(user_index)) return std::unexpected(std::move(*error));
  return pads_[user_index].capabilities;
}

Expected<void> ScriptedInputSystem::SetState(uint32_t user_index, const input::HostVibration* vibration) {
  std::lock_guard lock(mutex_);
  ++calls_.set_state;
  if (vibration == nullptr) return MakeError(ErrorCode::kInvalidArgument, "no vibration");
  if (auto error = PadError(user_index)) return std::unexpected(std::move(*error));
  // Reached only when the pad answers, so a failed call leaves the previous vibration in place.
  pads_[user_index].vibration = *vibration;
  return {};
}

Expected<input::HostKeystroke> ScriptedInputSystem::GetKeystroke(uint32_t user_index, uint32_t flags) {
  std::lock_guard lock(mutex_);
  ++calls_.get_keystroke;
  // Stored before the index is checked, so a rejected request can be inspected too.
  last_request_ = KeystrokeRequest{user_index, flags};
  if (user_index >= input::kUserCount && user_index != input::kAnyUser) {
    return MakeError(ErrorCode::kInvalidArgument, "bad user");
  }
  return keystrokes_.Take(user_index);
}

void ScriptedInputSystem::ClearKeystrokes(uint32_t user_index) {
  std::lock_guard lock(mutex_);
  keystrokes_.Clear(user_index);
}

ScopeGuard ScriptedInputSystem::SubscribeDeviceChanges(std::move_only_function<void()> listener) {
  return listeners_.Subscribe(std::move(listener));
}

void ScriptedInputSystem::BeginSystemDialog() {
  std::lock_guard lock(mutex_);
  ++open_dialogs_;
}

void ScriptedInputSystem::EndSystemDialog() {
  std::lock_guard lock(mutex_);
  --open_dialogs_;
}

bool ScriptedInputSystem::Connect(uint32_t user, const input::HostPadCapabilities& capabilities) {
  if (user >= input::kUserCount) return false;
  {
    std::lock_guard lock(mutex_);
    Pad& pad = pads_[user];
    pad.connected = true;
    pad.capabilities = capabilities;
    // A state set before Connect is lost, so a script sets it afterwards. The last vibration and a
    // scripted failure survive a reconnect.
    pad.state = {};
  }
  // Also runs when the pad was connected already, since its capabilities may have changed.
  listeners_.Notify();
  return true;
}

bool ScriptedInputSystem::Disconnect(uint32_t user) {
  if (user >= input::kUserCount) return false;
  {
    std::lock_guard lock(mutex_);
    // Only the flag changes: LastVibration still answers, and the old state stays hidden behind
    // the not-connected error until Connect resets it.
    pads_[user].connected = false;
  }
  listeners_.Notify();
  return true;
}

void ScriptedInputSystem::SetPadState(uint32_t user, const input::HostPadState& state) {
  if (user >= input::kUserCount) return;
  std::lock_guard lock(mutex_);
  pads_[user].state = state;
}

std::optional<input::HostVibration> ScriptedInputSystem::LastVibration(uint32_t user) {
  if (user >= input::kUserCount) return std::nullopt;
  std::lock_guard lock(mutex_);
  return pads_[user].vibration;
}

void ScriptedInputSystem::SetFailure(uint32_t user, std::optional<uint8_t> kind) {
  if (user >= input::kUserCount) return;
  std::lock_guard lock(mutex_);
  pads_[user].failure = kind;
}

void ScriptedInputSystem::PushKeystroke(uint32_t user, input::HostKeystroke keystroke) {
  if (user >= input::kUserCount) return;
  keystroke.user_index = static_cast<uint8_t>(user);
  std::lock_guard lock(mutex_);
  keystrokes_.Push(keystroke);
}

// The dialog count is kept, so a dialog open across the reset still balances with its
// EndSystemDialog. Listeners are not called.
void ScriptedInputSystem::Reset() {
  std::lock_guard lock(mutex_);
  pads_ = {};
  keystrokes_.Clear();
  last_request_.reset();
  calls_ = {};
}

std::optional<ScriptedInputSystem::KeystrokeRequest> ScriptedInputSystem::LastKeystrokeRequest() {
  std::lock_guard lock(mutex_);
  return last_request_;
}

ScriptedInputSystem::CallCounts ScriptedInputSystem::Calls() {
  std::lock_guard lock(mutex_);
  return calls_;
}

int ScriptedInputSystem::open_dialogs() {
  std::lock_guard lock(mutex_);
  return open_dialogs_;
}

}  // namespace orb::refhost
