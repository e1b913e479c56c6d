#include "refhost/sdl_input.h"

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <string_view>
#include <vector>

#include "refhost/sdl_library.h"
#include "refhost/pad_mapping.h"

namespace orb::refhost {
namespace {

// SDL's standard game-controller buttons and the console's bits for them. The guide button is
// the system's own and never reaches a title.
struct ButtonMap {
  SDL_GameControllerButton button;
  uint16_t bit;
};
constexpr ButtonMap kButtons[] = {
    {SDL_CONTROLLER_BUTTON_DPAD_UP, kPadDpadUp},
    {SDL_CONTROLLER_BUTTON_DPAD_DOWN, kPadDpadDown},
    {SDL_CONTROLLER_BUTTON_DPAD_LEFT, kPadDpadLeft},
    {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, kPadDpadRight},
    {SDL_CONTROLLER_BUTTON_START, kPadStart},
    {SDL_CONTROLLER_BUTTON_BACK, kPadBack},
    {SDL_CONTROLLER_BUTTON_LEFTSTICK, kPadLeftThumb},
    {SDL_CONTROLLER_BUTTON_RIGHTSTICK, kPadRightThumb},
    {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, kPadLeftShoulder},
    {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, kPadRightShoulder},
    {SDL_CONTROLLER_BUTTON_A, kPadA},  // SDL names the face buttons by position, as the console does
    {SDL_CONTROLLER_BUTTON_B, kPadB},
    {SDL_CONTROLLER_BUTTON_X, kPadX},
    {SDL_CONTROLLER_BUTTON_Y, kPadY},
};

// SDL ends a rumble after at most about 65 s; a vibration the title set lasts until it sets
// another, so the pump sends it again well before.
constexpr uint32_t kRumbleMs = 0xFFFF;
constexpr auto kRumbleRenewal = std::chrono::seconds(30);
// Keystrokes the title has not taken are dropped oldest first past this many.
constexpr size_t kKeystrokeQueueLimit = 64;
constexpr uint8_t kKeyboardUser = 0;

std::atomic<bool> g_running{false};

// Whether the session has a display to open a window on: a Windows desktop, or an X11 or
// Wayland display (without one SDL would try drivers that take over the console).
bool HasDisplay() {
  if (std::string_view(SDL_GetPlatform()) == "Windows") return true;
  const char* x11 = SDL_getenv("DISPLAY");
  const char* wayland = SDL_getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && *x11 != 0) || (wayland != nullptr && *wayland != 0);
}

// Short messages: an error of a missing pad allocates nothing.
Error NoPad() { return Error(ErrorCode::kNotConnected, "no pad"); }

input::HostGamepad ReadGamepad(SDL_GameController* controller) {
  input::HostGamepad pad;
  for (const ButtonMap& map : kButtons) {
    if (SDL_GameControllerGetButton(controller, map.button) != 0) pad.buttons |= map.bit;
  }
  pad.left_trigger = TriggerFromAxis(SDL_GameControllerGetAxis(controller, SDL_CONTROLLER_AXIS_TRIGGERLEFT));
  pad.right_trigger = TriggerFromAxis(SDL_GameControllerGetAxis(controller, SDL_CONTROLLER_AXIS_TRIGGERRIGHT));
  pad.thumb_lx = SDL_GameControllerGetAxis(controller, SDL_CONTROLLER_AXIS_LEFTX);
  pad.thumb_ly = StickUpFromDown(SDL_GameControllerGetAxis(controller, SDL_CONTROLLER_AXIS_LEFTY));
  pad.thumb_rx = SDL_GameControllerGetAxis(controller, SDL_CONTROLLER_AXIS_RIGHTX);
  pad.thumb_ry = StickUpFromDown(SDL_GameControllerGetAxis(controller, SDL_CONTROLLER_AXIS_RIGHTY));
  return pad;
}

// What the controller has: its mapped buttons, each trigger and stick at full resolution, and
// both motors when it can rumble.
input::HostPadCapabilities ReadCapabilities(SDL_GameController* controller) {
  input::HostPadCapabilities caps;
  caps.sub_type = 1;  // a gamepad
  for (const ButtonMap& map : kButtons) {
    if (SDL_GameControllerHasButton(controller, map.button) == SDL_TRUE) caps.gamepad.buttons |= map.bit;
  }
  auto has = [controller](SDL_GameControllerAxis axis) { return SDL_GameControllerHasAxis(controller, axis) == SDL_TRUE; };
  caps.gamepad.left_trigger = has(SDL_CONTROLLER_AXIS_TRIGGERLEFT) ? 0xFF : 0;
  caps.gamepad.right_trigger = has(SDL_CONTROLLER_AXIS_TRIGGERRIGHT) ? 0xFF : 0;
  const int16_t full = static_cast<int16_t>(0xFFFF);
  caps.gamepad.thumb_lx = has(SDL_CONTROLLER_AXIS_LEFTX) ? full : 0;
  caps.gamepad.thumb_ly = has(SDL_CONTROLLER_AXIS_LEFTY) ? full : 0;
  caps.gamepad.thumb_rx = has(SDL_CONTROLLER_AXIS_RIGHTX) ? full : 0;
  caps.gamepad.thumb_ry = has(SDL_CONTROLLER_AXIS_RIGHTY) ? full : 0;
  if (SDL_GameControllerHasRumble(controller) == SDL_TRUE) caps.vibration = {0xFFFF, 0xFFFF};
  return caps;
}

// The character a key types, from SDL's key code (the layout's unshifted character for a
// printable key) and the modifiers: letters follow shift and caps lock, other printable keys
// type their unshifted character, and a few control keys type their control character.
char16_t CharacterOf(const SDL_Keysym& key) {
  const SDL_Keycode code = key.sym;
  if (code == SDLK_RETURN || code == SDLK_KP_ENTER) return u'\r';
  if (code == SDLK_BACKSPACE) return u'\b';
  if (code == SDLK_TAB) return u'\t';
  if (code < 0x20 || code >= 0x7F) return 0;
  char16_t c = static_cast<char16_t>(code);
  const bool shift = (key.mod & KMOD_SHIFT) != 0;
  const bool caps = (key.mod & KMOD_CAPS) != 0;
  if (c >= u'a' && c <= u'z' && shift != caps) c = static_cast<char16_t>(c - u'a' + u'A');
  return c;
}

}  // namespace

struct SdlInputSystem::Slot {
  SDL_GameController* controller = nullptr;
  SDL_JoystickID instance = -1;
  input::HostPadState state{};
  input::HostPadCapabilities capabilities{};
  std::optional<input::HostVibration> vibration;
  std::chrono::steady_clock::time_point rumble_sent{};
};

// The pump thread's work: SDL is started, driven and stopped here only (the system's slot
// operations add rumble calls, which SDL serialises with its own joystick lock).
class SdlInputSystem::Pump {
 public:
  explicit Pump(SdlInputSystem& system) : system_(system) {}

  Expected<void> Start(const SdlInputOptions& options) {
    // Controllers are read whether or not a window has the focus, and the host's own signal
    // handling stays as it is.
    SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    subsystems_ = SDL_INIT_GAMECONTROLLER | SDL_INIT_EVENTS;
    if (SDL_InitSubSystem(subsystems_) != 0) {
      Error error(ErrorCode::kNotSupported, std::string("SDL game controllers: ") + SDL_GetError());
      ReleaseSdl(0);
      return std::unexpected(std::move(error));
    }
    if (options.keyboard_window && HasDisplay() && SDL_InitSubSystem(SDL_INIT_VIDEO) == 0) {
      // A driver that draws nowhere gives no keyboard focus.
      const std::string_view driver = SDL_GetCurrentVideoDriver() ? SDL_GetCurrentVideoDriver() : "";
      if (driver != "offscreen" && driver != "dummy") {
        window_ = SDL_CreateWindow(options.window_title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 360,
                                   120, 0);
      }
      if (window_ != nullptr) {
        subsystems_ |= SDL_INIT_VIDEO;
      } else {
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
      }
    }
    system_.keyboard_ = window_ != nullptr;
    return {};
  }

  void Run(std::chrono::milliseconds interval) {
    for (;;) {
      const bool changed = TakeEvents();
      RefreshStates();
      if (changed) system_.listeners_.Notify();
      std::unique_lock lock(system_.pump_mutex_);
      ++system_.cycles_;
      system_.pump_changed_.notify_all();
      if (system_.pump_changed_.wait_for(lock, interval, [this] { return system_.stop_; })) break;
    }
    Stop();
  }

 private:
  // Takes SDL's queued events; whether a slot changed hands.
  bool TakeEvents() {
    bool changed = false;
    SDL_Event event;
    while (SDL_PollEvent(&event) != 0) {
      switch (event.type) {
        case SDL_CONTROLLERDEVICEADDED: changed |= Open(event.cdevice.which); break;
        case SDL_CONTROLLERDEVICEREMOVED:
          if (Close(event.cdevice.which)) {
            changed = true;
            changed |= FillFreeSlots();
          }
          break;
        case SDL_KEYDOWN:
        case SDL_KEYUP:
          if (window_ != nullptr && SDL_GetKeyboardFocus() == window_) TakeKey(event.key);
          break;
        default: break;
      }
    }
    return changed;
  }

  // Opens the controller at a device index into the lowest free slot; false when it is no
  // game controller, is open already or every slot is taken (it waits for a free one).
  bool Open(int device_index) {
    if (SDL_IsGameController(device_index) != SDL_TRUE) return false;
    const SDL_JoystickID instance = SDL_JoystickGetDeviceInstanceID(device_index);
    std::lock_guard lock(system_.mutex_);
    auto& slots = *system_.slots_;
    if (std::any_of(slots.begin(), slots.end(), [&](const Slot& s) { return s.controller && s.instance == instance; })) {
      return false;
    }
    const auto free = std::find_if(slots.begin(), slots.end(), [](const Slot& s) { return s.controller == nullptr; });
    if (free == slots.end()) return false;
    SDL_GameController* controller = SDL_GameControllerOpen(device_index);
    if (controller == nullptr) return false;
    const int user = static_cast<int>(free - slots.begin());
    SDL_GameControllerSetPlayerIndex(controller, user);
    *free = Slot{};
    free->controller = controller;
    free->instance = instance;
    free->capabilities = ReadCapabilities(controller);
    free->state.gamepad = ReadGamepad(controller);
    return true;
  }

  bool Close(SDL_JoystickID instance) {
    std::lock_guard lock(system_.mutex_);
    for (Slot& slot : *system_.slots_) {
      if (slot.controller != nullptr && slot.instance == instance) {
        SDL_GameControllerClose(slot.controller);
        slot = Slot{};
        return true;
      }
    }
    return false;
  }

  // After a departure: controllers that found every slot taken get the freed one.
  bool FillFreeSlots() {
    bool filled = false;
    const int count = SDL_NumJoysticks();
    for (int index = 0; index < count; ++index) filled |= Open(index);
    return filled;
  }

  void RefreshStates() {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(system_.mutex_);
    for (Slot& slot : *system_.slots_) {
      if (slot.controller == nullptr) continue;
      const input::HostGamepad pad = ReadGamepad(slot.controller);
      if (std::memcmp(&pad, &slot.state.gamepad, sizeof pad) != 0) {
        slot.state.gamepad = pad;
        ++slot.state.packet_number;
      }
      if (slot.vibration && (slot.vibration->left_motor != 0 || slot.vibration->right_motor != 0) &&
          now - slot.rumble_sent > kRumbleRenewal) {
        SDL_GameControllerRumble(slot.controller, slot.vibration->left_motor, slot.vibration->right_motor, kRumbleMs);
        slot.rumble_sent = now;
      }
    }
  }

  void TakeKey(const SDL_KeyboardEvent& event) {
    const auto usage = static_cast<uint8_t>(event.keysym.scancode <= 0xFF ? event.keysym.scancode : 0);
    const input::HostKeystroke key = KeystrokeFromKey(usage, CharacterOf(event.keysym), event.type == SDL_KEYDOWN,
                                                      event.repeat != 0, kKeyboardUser);
    if (key.virtual_key == 0 && key.unicode == 0) return;
    std::lock_guard lock(system_.mutex_);
    system_.keystrokes_.Push(key, kKeystrokeQueueLimit);
  }

  void Stop() {
    {
      std::lock_guard lock(system_.mutex_);
      for (Slot& slot : *system_.slots_) {
        if (slot.controller != nullptr) SDL_GameControllerClose(slot.controller);
        slot = Slot{};
      }
    }
    if (window_ != nullptr) SDL_DestroyWindow(window_);
    window_ = nullptr;
    ReleaseSdl(subsystems_);
  }

  SdlInputSystem& system_;
  uint32_t subsystems_ = 0;
  SDL_Window* window_ = nullptr;
};

SdlInputSystem::SdlInputSystem() : slots_(std::make_unique<std::array<Slot, input::kUserCount>>()) {}

Expected<std::unique_ptr<SdlInputSystem>> SdlInputSystem::Create(const SdlInputOptions& options) {
  if (g_running.exchange(true)) return MakeError(ErrorCode::kBusy, "another SDL input system is running");
  std::unique_ptr<SdlInputSystem> system(new SdlInputSystem());
  std::promise<Expected<void>> started;
  std::future<Expected<void>> ready = started.get_future();
  SdlInputSystem* raw = system.get();
  system->thread_ = std::thread([raw, options, started = std::move(started)]() mutable {
    Pump pump(*raw);
    Expected<void> start = pump.Start(options);
    const bool ok = start.has_value();
    started.set_value(std::move(start));
    if (ok) pump.Run(options.poll_interval);
  });
  Expected<void> start = ready.get();
  if (!start) {
    system->thread_.join();
    system.reset();
    g_running = false;
    return std::unexpected(start.error());
  }
  return system;
}

SdlInputSystem::~SdlInputSystem() {
  {
    std::lock_guard lock(pump_mutex_);
    stop_ = true;
  }
  pump_changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  g_running = false;
}

bool SdlInputSystem::WaitForPump(int cycles, std::chrono::milliseconds timeout) {
  std::unique_lock lock(pump_mutex_);
  const uint64_t target = cycles_ + static_cast<uint64_t>(cycles);
  return pump_changed_.wait_for(lock, timeout, [&] { return cycles_ >= target; });
}

uint32_t SdlInputSystem::GetConnectedUsers() {
  std::lock_guard lock(mutex_);
  uint32_t users = 0;
  for (uint32_t user = 0; user < input::kUserCount; ++user) {
    if ((*slots_)[user].controller != nullptr) users |= 1u << user;
  }
  return users;
}

Expected<input::HostPadState> SdlInputSystem::GetState(uint32_t user_index) {
  if (user_index >= input::kUserCount) return MakeError(ErrorCode::kInvalidArgument, "bad user");
  std::lock_guard lock(mutex_);
  const Slot& slot = (*slots_)[user_index];
  if (slot.controller == nullptr) return std::unexpected(NoPad());
  if (open_dialogs_ > 0) return input::HostPadState{slot.state.packet_number, {}};
  return slot.state;
}

Expected<input::HostPadCapabilities> SdlInputSystem::GetCapabilities(uint32_t user_index) {
  if (user_index >= input::kUserCount) return MakeError(ErrorCode::kInvalidArgument, "bad user");
  std::lock_guard lock(mutex_);
  const Slot& slot = (*slots_)[user_index];
  if (slot.controller == nullptr) return std::unexpected(NoPad());
  return slot.capabilities;
}

Expected<void> SdlInputSystem::SetState(uint32_t user_index, const input::HostVibration* vibration) {
  if (user_index >= input::kUserCount || vibration == nullptr) {
    return MakeError(ErrorCode::kInvalidArgument, "bad request");
  }
  std::lock_guard lock(mutex_);
  Slot& slot = (*slots_)[user_index];
  if (slot.controller == nullptr) return std::unexpected(NoPad());
  if (SDL_GameControllerRumble(slot.controller, vibration->left_motor, vibration->right_motor, kRumbleMs) != 0) {
    return MakeError(ErrorCode::kNotSupported, "no rumble");
  }
  slot.vibration = *vibration;
  slot.rumble_sent = std::chrono::steady_clock::now();
  return {};
}

Expected<input::HostKeystroke> SdlInputSystem::GetKeystroke(uint32_t user_index, uint32_t /*flags*/) {
  if (user_index >= input::kUserCount && user_index != input::kAnyUser) {
    return MakeError(ErrorCode::kInvalidArgument, "bad user");
  }
  std::lock_guard lock(mutex_);
  if (!keyboard_) return MakeError(ErrorCode::kNotConnected, "no keyboard");
  return keystrokes_.Take(user_index);
}

void SdlInputSystem::ClearKeystrokes(uint32_t user_index) {
  std::lock_guard lock(mutex_);
  keystrokes_.Clear(user_index);
}

ScopeGuard SdlInputSystem::SubscribeDeviceChanges(std::move_only_function<void()> listener) {
  return listeners_.Subscribe(std::move(listener));
}

void SdlInputSystem::BeginSystemDialog() {
  std::lock_guard lock(mutex_);
  ++open_dialogs_;
}

void SdlInputSystem::EndSystemDialog() {
  std::lock_guard lock(mutex_);
  --open_dialogs_;
}

}  // namespace orb::refhost
