#pragma once
// An input system on SDL2's game-controller API: up to four controllers in the user slots,
// plugged in and out while the title runs, read through SDL's standard mapping, with rumble for
// vibration; and keyboard keystrokes for user 0 while a window of this process has the focus.
//
// SDL is driven by one pump thread of this system: it owns SDL's joystick, event and (with a
// keyboard window) video subsystems, takes arrivals and departures, and keeps a snapshot of each
// slot that GetState reads without calling SDL. One system per process at a time.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "host/input_system.h"
#include "refhost/device_change_listeners.h"
#include "refhost/keystroke_queue.h"

namespace orb::refhost {

struct SdlInputOptions {
  // Opens a small window titled `window_title` whose keyboard focus gives keystrokes. Without
  // a display the system runs without it (pads only).
  bool keyboard_window = false;
  std::string window_title = "orbxam";
  // How often the pump thread looks at SDL.
  std::chrono::milliseconds poll_interval{4};
};

class SdlInputSystem final : public input::IInputSystem {
 public:
  // Initialises SDL on the pump thread; an error when SDL cannot start or another system runs.
  static Expected<std::unique_ptr<SdlInputSystem>> Create(const SdlInputOptions& options = {});
  ~SdlInputSystem() override;
  SdlInputSystem(const SdlInputSystem&) = delete;
  SdlInputSystem& operator=(const SdlInputSystem&) = delete;

  std::string_view GetName() override { return "sdl"; }
  uint32_t GetConnectedUsers() override;
  Expected<input::HostPadState> GetState(uint32_t user_index) override;
  Expected<input::HostPadCapabilities> GetCapabilities(uint32_t user_index) override;
  Expected<void> SetState(uint32_t user_index, const input::HostVibration* vibration) override;
  Expected<input::HostKeystroke> GetKeystroke(uint32_t user_index, uint32_t flags) override;
  void ClearKeystrokes(uint32_t user_index) override;
  ScopeGuard SubscribeDeviceChanges(std::move_only_function<void()> listener) override;
  // While a system dialog is open the pads read as idle: the player's input is the dialog's.
  void BeginSystemDialog() override;
  void EndSystemDialog() override;

  // Waits until the pump thread has completed `cycles` more looks at SDL (arrivals, departures
  // and states taken); false on timeout.
  bool WaitForPump(int cycles, std::chrono::milliseconds timeout);
  // Whether the keyboard window is open.
  bool has_keyboard() const { return keyboard_; }

 private:
  struct Slot;
  class Pump;
  SdlInputSystem();

  std::mutex mutex_;  // the slots, the keystrokes and the dialog depth
  std::unique_ptr<std::array<Slot, input::kUserCount>> slots_;
  KeystrokeQueue keystrokes_;
  int open_dialogs_ = 0;
  bool keyboard_ = false;
  DeviceChangeListeners listeners_;

  std::mutex pump_mutex_;  // the cycle count and the stop request
  std::condition_variable pump_changed_;
  uint64_t cycles_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace orb::refhost
