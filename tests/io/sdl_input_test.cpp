// Real controllers through SDL's game-controller API, played by SDL's virtual joysticks so that
// no hardware is needed: hot-plug, the standard mapping and rumble, as the title sees them.
#include <gtest/gtest.h>

#include <SDL.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "refhost/sdl_input.h"
#include "testkit/title_fixture.h"

namespace orb::testkit {
namespace {

// Virtual SDL joysticks stand in for pads while the title's XamInput exports are called and their
// results read from guest memory. SetUp creates the input system and restarts the title on it, so
// that the exports and the SDL calls meet in the same object. The tests change a pad through SDL
// and then poll with WaitFor, because a change shows only after the input system has pumped.
// Opened joysticks are kept in opened_, which lets TearDown unplug what a test left behind while
// SDL is still running.
constexpr uint64_t kNotConnected = 0x48F;
constexpr uint32_t kDevicesChanged = 0x12;

// What a virtual controller's rumble callback saw.
struct Rumble {
  std::mutex mutex;
  std::vector<std::pair<uint16_t, uint16_t>> calls;
};

// The lock is needed because SDL may call this from another thread than the one that reads calls.
// Returning 0 tells SDL that the rumble succeeded.
int SDLCALL RecordRumble(void* userdata, Uint16 low, Uint16 high) {
  auto* rumble = static_cast<Rumble*>(userdata);
  std::lock_guard lock(rumble->mutex);
  rumble->calls.emplace_back(low, high);
  return 0;
}

class SdlInputTest : public TitleFixture {
 protected:
  void SetUp() override {
    TitleFixture::SetUp();
#if !SDL_VERSION_ATLEAST(2, 24, 0)
    GTEST_SKIP() << "this SDL has no virtual joysticks with controller mappings (SDL_JoystickAttachVirtualEx, 2.24)";
#else
    // SDL reads the driver names when it starts, so they are set before Create. The last argument
    // 0 keeps a value that is already in the environment.
    SDL_setenv("SDL_VIDEODRIVER", "dummy", 0);
    SDL_setenv("SDL_AUDIODRIVER", "dummy", 0);
    auto created = refhost::SdlInputSystem::Create();
    if (!created) GTEST_SKIP() << "SDL cannot start here: " << created.error().message;
    sdl_ = std::move(*created);
    refhost::TitleOptions options = DefaultOptions();
    options.input = sdl_.get();
    RestartTitle(options);
    // Broadcasts made while the title restarted are dropped, so DeviceChanges counts from 0 in
    // each test.
    host().notifier.ClearBroadcasts();
#endif
  }

  // Unplug takes its joystick out of opened_, which is what ends the loop. After a skipped SetUp
  // the list is empty and sdl_ is null, so both steps do nothing.
  void TearDown() override {
    while (!opened_.empty()) Unplug(opened_.back());
    TitleFixture::TearDown();  // the title lets go of the input system first
    sdl_.reset();
  }

  // Plugs in a virtual game controller with every standard button and axis, numbered as SDL
  // numbers them; returns its joystick (null after a reported failure).
  SDL_Joystick* Plug(Rumble* rumble) {
    SDL_VirtualJoystickDesc desc;
    SDL_zero(desc);
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = SDL_CONTROLLER_AXIS_MAX;
    // The right d-pad button has index 14 and is the last standard one used, which gives 15
    // buttons and the button mask 0x7FFF.
    desc.nbuttons = SDL_CONTROLLER_BUTTON_DPAD_RIGHT + 1;
    desc.button_mask = (1u << desc.nbuttons) - 1;
    desc.axis_mask = (1u << SDL_CONTROLLER_AXIS_MAX) - 1;
    desc.name = "orbxam virtual pad";
    desc.userdata = rumble;
    // Without a record the callback stays null, so SDL never calls RecordRumble with null
    // userdata.
    desc.Rumble = rumble != nullptr ? &RecordRumble : nullptr;
    const int index = SDL_JoystickAttachVirtualEx(&desc);
    if (index < 0) {
      ADD_FAILURE() << "no virtual joystick: " << SDL_GetError();
      return nullptr;
    }
    // The index is only a position in SDL's device list and can shift when devices come or go, so
    // it is used at once and not kept.
    SDL_Joystick* joystick = SDL_JoystickOpen(index);
    if (joystick == nullptr) ADD_FAILURE() << "cannot open the virtual joystick: " << SDL_GetError();
    if (joystick != nullptr) opened_.push_back(joystick);
    return joystick;
  }

  void Unplug(SDL_Joystick* joystick) {
    // The instance id is read first, since the joystick pointer is invalid after the close.
    // Detaching needs a device index, which the loop finds again by this id.
    const SDL_JoystickID instance = SDL_JoystickInstanceID(joystick);
    // Erased before anything can fail, so a failed detach cannot make TearDown try the same
    // joystick for ever.
    std::erase(opened_, joystick);
    SDL_JoystickClose(joystick);
    for (int index = 0; index < SDL_NumJoysticks(); ++index) {
      if (SDL_JoystickGetDeviceInstanceID(index) == instance) {
        ASSERT_EQ(SDL_JoystickDetachVirtual(index), 0) << SDL_GetError();
        return;
      }
    }
    ADD_FAILURE() << "the virtual joystick is gone already";
  }

  // Waits, pump cycle by pump cycle, until `done` holds (at most two seconds).
  bool WaitFor(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // The condition is tested before the clock, so one that already holds returns without a pump.
    // The last wait may run past the deadline.
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      sdl_->WaitForPump(1, std::chrono::milliseconds(200));
    }
    return true;
  }

  // Each comparison adds 0 or 1; a broadcast with the right id but another parameter is not
  // counted.
  size_t DeviceChanges() {
    size_t count = 0;
    for (const auto& [id, parameter] : host().notifier.Broadcasts()) count += id == kDevicesChanged && parameter == 0;
    return count;
  }

  uint64_t State(uint32_t user, uint32_t out) { return Call("__imp__XamInputGetState", user, 0, out); }

  Rumble rumble_;  // outlives every virtual controller: closing one stops its rumble
  std::unique_ptr<refhost::SdlInputSystem> sdl_;
  std::vector<SDL_Joystick*> opened_;
};

TEST_F(SdlInputTest, APluggedControllerReachesTheTitleMappedAndLeavesAgain) {
  // Layout of the 16 bytes: packet number at 0, buttons at 4, left and right trigger at 6 and 7,
  // then the left and right stick's x and y from 8 on.
  const uint32_t state = Alloc(16);
  EXPECT_EQ(State(0, state), kNotConnected);
  SDL_Joystick* joystick = Plug(nullptr);
  ASSERT_NE(joystick, nullptr);
  ASSERT_TRUE(WaitFor([&] { return DeviceChanges() == 1; }));
  ASSERT_EQ(State(0, state), 0u);

  SDL_JoystickSetVirtualButton(joystick, SDL_CONTROLLER_BUTTON_A, 1);
  SDL_JoystickSetVirtualButton(joystick, SDL_CONTROLLER_BUTTON_Y, 1);
  SDL_JoystickSetVirtualButton(joystick, SDL_CONTROLLER_BUTTON_START, 1);
  SDL_JoystickSetVirtualButton(joystick, SDL_CONTROLLER_BUTTON_LEFTSHOULDER, 1);
  SDL_JoystickSetVirtualButton(joystick, SDL_CONTROLLER_BUTTON_DPAD_LEFT, 1);
  SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_LEFTX, -32768);
  SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_LEFTY, -32768);  // full up
  SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_RIGHTX, 1000);
  SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_RIGHTY, 32767);  // full down
  SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_TRIGGERLEFT, 32767);
  SDL_JoystickSetVirtualAxis(joystick, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, -32768);
  const uint16_t buttons = 0x1000 | 0x8000 | 0x0010 | 0x0100 | 0x0004;  // A, Y, START, LB, left
  // The whole mask, 0x9114, must match, so a state that holds only some of the presses keeps the
  // wait going.
  ASSERT_TRUE(WaitFor([&] { return State(0, state) == 0 && Read16(state + 4) == buttons; }))
      << std::hex << Read16(state + 4);
  EXPECT_GT(Read32(state), 0u) << "the packet number moves with the state";
  // A trigger's SDL axis is scaled to one byte: 32767 becomes 0xFF and -32768 becomes 0.
  EXPECT_EQ(Host(state)[6], 0xFF);
  EXPECT_EQ(Host(state)[7], 0x00);
  EXPECT_EQ(static_cast<int16_t>(Read16(state + 8)), -32768);
  // SDL's y axis grows downwards and the title's upwards, so the sign flips. Full up, -32768, must
  // become 32767, because 32768 does not fit in 16 signed bits.
  EXPECT_EQ(static_cast<int16_t>(Read16(state + 10)), 32767);
  EXPECT_EQ(static_cast<int16_t>(Read16(state + 12)), 1000);
  // Full down is 32767 in SDL and gives -32767, one short of the lowest value.
  EXPECT_EQ(static_cast<int16_t>(Read16(state + 14)), -32767);

  const uint32_t caps = Alloc(20);
  ASSERT_EQ(Call("__imp__XamInputGetCapabilities", 0, 1, caps), 0u);
  EXPECT_EQ(Host(caps)[0], 1);
  EXPECT_EQ(Host(caps)[1], 1);
  // 0xF3FF has each of the 16 bits set except 0x0400 and 0x0800.
  EXPECT_EQ(Read16(caps + 4), 0xF3FFu) << "every console button";

  // This closes the joystick, so the pointer must not be used afterwards.
  Unplug(joystick);
  ASSERT_TRUE(WaitFor([&] { return DeviceChanges() == 2; }));
  EXPECT_EQ(State(0, state), kNotConnected);
}

TEST_F(SdlInputTest, VibrationReachesTheControllersRumble) {
  Rumble& rumble = rumble_;
  SDL_Joystick* joystick = Plug(&rumble);
  ASSERT_NE(joystick, nullptr);
  // The result is a mask with one bit per user: 1 means that user 0 alone is connected.
  ASSERT_TRUE(WaitFor([&] { return sdl_->GetConnectedUsers() == 1; }));
  const uint32_t vibration = Alloc(4);
  Write16(vibration, 0x1234);
  Write16(vibration + 2, 0xABCD);
  ASSERT_EQ(Call("__imp__XamInputSetState", 0, 0, vibration), 0u);
  // Taken after the export has returned, so the callback is not blocked by the test's own lock.
  std::lock_guard lock(rumble.mutex);
  ASSERT_FALSE(rumble.calls.empty());
  EXPECT_EQ(rumble.calls.back(), std::make_pair(uint16_t{0x1234}, uint16_t{0xABCD}));
}

TEST_F(SdlInputTest, WhileASystemDialogIsOpenThePadReadsIdle) {
  SDL_Joystick* joystick = Plug(nullptr);
  ASSERT_NE(joystick, nullptr);
  // The button is never released, so the last check sees the same press come back when the dialog
  // ends.
  SDL_JoystickSetVirtualButton(joystick, SDL_CONTROLLER_BUTTON_A, 1);
  const uint32_t state = Alloc(16);
  ASSERT_TRUE(WaitFor([&] { return State(0, state) == 0 && Read16(state + 4) == 0x1000; }));
  sdl_->BeginSystemDialog();
  EXPECT_EQ(State(0, state), 0u);
  EXPECT_EQ(Read16(state + 4), 0u) << "the press is the dialog's";
  sdl_->EndSystemDialog();
  EXPECT_EQ(State(0, state), 0u);
  EXPECT_EQ(Read16(state + 4), 0x1000u);
}

TEST_F(SdlInputTest, AFifthControllerWaitsForAFreeSlot) {
  SDL_Joystick* pads[5] = {};
  for (SDL_Joystick*& pad : pads) {
    pad = Plug(nullptr);
    ASSERT_NE(pad, nullptr);
  }
  ASSERT_TRUE(WaitFor([&] { return sdl_->GetConnectedUsers() == 0xF; }));
  // Pressed while the fifth pad has no slot. No other pad holds B, so 0x2000 at user 1 can come
  // only from this one.
  SDL_JoystickSetVirtualButton(pads[4], SDL_CONTROLLER_BUTTON_B, 1);
  Unplug(pads[1]);
  // The waiting controller takes user 1's slot.
  const uint32_t state = Alloc(16);
  ASSERT_TRUE(WaitFor([&] { return State(1, state) == 0 && Read16(state + 4) == 0x2000; }));
  EXPECT_EQ(sdl_->GetConnectedUsers(), 0xFu);
}

}  // namespace
}  // namespace orb::testkit
