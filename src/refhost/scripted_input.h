#pragma once
// An input system whose pads, failures and keystrokes are set by tests and scripts: the host
// plays the player. Every operation is thread-safe.
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>

#include "host/input_system.h"
#include "refhost/device_change_listeners.h"
#include "refhost/keystroke_queue.h"

namespace orb::refhost {

class ScriptedInputSystem final : public input::IInputSystem {
 public:
  // What GetKeystroke was last asked.
  struct KeystrokeRequest {
    uint32_t user_index = 0;
    uint32_t flags = 0;
  };
  // How often each pad operation was called (GetState, GetCapabilities, SetState, GetKeystroke).
  struct CallCounts {
    uint64_t get_state = 0;
    uint64_t get_capabilities = 0;
    uint64_t set_state = 0;
    uint64_t get_keystroke = 0;
  };

  std::string_view GetName() override { return "scripted"; }
  uint32_t GetConnectedUsers() override;
  Expected<input::HostPadState> GetState(uint32_t user_index) override;
  Expected<input::HostPadCapabilities> GetCapabilities(uint32_t user_index) override;
  Expected<void> SetState(uint32_t user_index, const input::HostVibration* vibration) override;
  Expected<input::HostKeystroke> GetKeystroke(uint32_t user_index, uint32_t flags) override;
  void ClearKeystrokes(uint32_t user_index) override;
  ScopeGuard SubscribeDeviceChanges(std::move_only_function<void()> listener) override;
  void BeginSystemDialog() override;
  void EndSystemDialog() override;

  // The player's side. Users are 0..3; others are ignored (Connect, Disconnect: false).
  // Connecting (or reconnecting) gives the user a pad with these capabilities and an idle state,
  // and calls the device-change listeners.
  bool Connect(uint32_t user, const input::HostPadCapabilities& capabilities);
  bool Disconnect(uint32_t user);
  // The state the next GetState returns (whether or not a pad is connected).
  void SetPadState(uint32_t user, const input::HostPadState& state);
  // The motor speeds of the last SetState for the user; none before the first.
  std::optional<input::HostVibration> LastVibration(uint32_t user);
  // Pad queries of the user fail with this error kind until cleared (nullopt).
  void SetFailure(uint32_t user, std::optional<uint8_t> kind);
  // Queues a keystroke of the user (its user_index is set to `user`).
  void PushKeystroke(uint32_t user, input::HostKeystroke keystroke);
  // Forgets pads, states, failures, vibrations and keystrokes (subscriptions stay).
  void Reset();

  std::optional<KeystrokeRequest> LastKeystrokeRequest();
  CallCounts Calls();
  int open_dialogs();

 private:
  struct Pad {
    bool connected = false;
    input::HostPadCapabilities capabilities{};
    input::HostPadState state{};
    std::optional<input::HostVibration> vibration;
    std::optional<uint8_t> failure;
  };

  // The error of a pad query for `user`, or none when the pad answers. Under mutex_.
  std::optional<Error> PadError(uint32_t user) const;

  std::mutex mutex_;
  std::array<Pad, input::kUserCount> pads_{};
  KeystrokeQueue keystrokes_;
  std::optional<KeystrokeRequest> last_request_;
  CallCounts calls_;
  int open_dialogs_ = 0;
  DeviceChangeListeners listeners_;
};

}  // namespace orb::refhost
