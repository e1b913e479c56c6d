// The input exports: pads, vibration and keystrokes through the scripted input system.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "refhost/scripted_input.h"
#include "testkit/title_fixture.h"

namespace orb::testkit {
namespace {

constexpr uint32_t kAnyUserFlag = 0x40000000;
// Win32 error codes as the exports return them; the device context test expects 0x48F again,
// wrapped in an HRESULT.
constexpr uint64_t kBadArguments = 0xA0;
constexpr uint64_t kNotConnected = 0x48F;
constexpr uint64_t kFunctionFailed = 0x65B;
constexpr uint64_t kEmpty = 0x10D2;

// Runs each test on a title whose pads, keystrokes and host errors are scripted through input_. A
// test that restarts the title has to pass input_ again, since the default options carry no input
// system.
class InputTest : public TitleFixture {
 protected:
  void SetUp() override {
    TitleFixture::SetUp();
    refhost::TitleOptions options = DefaultOptions();
    options.input = &input_;
    RestartTitle(options);
  }

  // Values that make conversion mistakes visible: nearly every 16-bit field has two different
  // bytes, which shows a wrong byte order, and the axes have both signs. In two's complement
  // -0x7FC0 is 0x8040 and -2 is 0xFFFE.
  static input::HostPadCapabilities Caps() {
    input::HostPadCapabilities caps;
    caps.sub_type = 1;
    caps.flags = 0x0004;
    caps.gamepad = {0xF3FF, 0xFF, 0xFE, 0x7FC0, -0x7FC0, 0x1234, -2};
    caps.vibration = {0xFFFF, 0x8001};
    return caps;
  }

  // Fills `size` guest bytes with a marker, so that untouched and zeroed bytes differ.
  uint32_t Marked(uint32_t size) {
    const uint32_t address = Alloc(size);
    std::memset(Host(address), 0xCC, size);
    return address;
  }
  bool AllBytes(uint32_t address, uint32_t size, uint8_t value) {
    for (uint32_t i = 0; i < size; ++i) {
      if (Host(address)[i] != value) return false;
    }
    return true;
  }

  refhost::ScriptedInputSystem input_;
};

TEST_F(InputTest, CapabilitiesAreConvertedToTheConsoleRecord) {
  ASSERT_TRUE(input_.Connect(1, Caps()));
  const uint32_t caps = Marked(20);
  EXPECT_EQ(Call("__imp__XamInputGetCapabilities", 1, 1, caps), 0u);
  // Big-endian: type and sub-type bytes, flags, buttons, two trigger bytes, four axes, two motors.
  // The flags 0x0004 become 00 04 and the axis -0x7FC0 becomes 80 40.
  const uint8_t expected[20] = {1,    1,    0x00, 0x04, 0xF3, 0xFF, 0xFF, 0xFE, 0x7F, 0xC0,
                                0x80, 0x40, 0x12, 0x34, 0xFF, 0xFE, 0xFF, 0xFF, 0x80, 0x01};
  EXPECT_EQ(std::memcmp(Host(caps), expected, 20), 0);
  EXPECT_TRUE(LogContains("XAM XamInputGetCapabilities called: user=1, flags=0x1"));

  // The Ex form reads its user from r4, logs nothing, and converts the same way.
  std::memset(Host(caps), 0xCC, 20);
  // 0xDEAD stands where the plain form takes its user and names no slot, so success shows that r3
  // is ignored.
  EXPECT_EQ(Call("__imp__XamInputGetCapabilitiesEx", 0xDEAD, 1, 0, caps), 0u);
  EXPECT_EQ(std::memcmp(Host(caps), expected, 20), 0);
}

TEST_F(InputTest, ADeviceWithoutSubTypeIsTypeTwoWithEveryOtherByteZero) {
  input::HostPadCapabilities caps = Caps();
  caps.sub_type = 0;
  ASSERT_TRUE(input_.Connect(0, caps));
  const uint32_t out = Marked(20);
  EXPECT_EQ(Call("__imp__XamInputGetCapabilities", 0, 0, out), 0u);
  EXPECT_EQ(Host(out)[0], 2);
  // Caps() still supplies flags, axes and motors here; without a sub-type none of them is copied.
  EXPECT_TRUE(AllBytes(out + 1, 19, 0));
}

TEST_F(InputTest, FlagsOfAnotherDeviceClassAreRefusedWithoutAskingTheHost) {
  ASSERT_TRUE(input_.Connect(0, Caps()));
  const uint32_t out = Marked(20);
  EXPECT_EQ(Call("__imp__XamInputGetCapabilities", 0, 0x00000002, out), kNotConnected);
  EXPECT_EQ(Call("__imp__XamInputGetState", 0, 0x00000002, out), kNotConnected);
  // A connected pad was there to answer, so the result and these counters together show that the
  // refusal came before the host was asked.
  EXPECT_EQ(input_.Calls().get_capabilities, 0u);
  EXPECT_EQ(input_.Calls().get_state, 0u);
  EXPECT_TRUE(AllBytes(out, 20, 0xCC));
  // Bits above the low byte do not name a device class.
  EXPECT_EQ(Call("__imp__XamInputGetCapabilities", 0, 0x00000100, out), 0u);
}

TEST_F(InputTest, UserIndicesAddressTheirSlots) {
  ASSERT_TRUE(input_.Connect(0, Caps()));
  input::HostPadCapabilities other = Caps();
  other.sub_type = 7;
  ASSERT_TRUE(input_.Connect(3, other));
  input_.SetPadState(0, {1, {}});
  input_.SetPadState(3, {3, {}});
  struct Case {
    uint32_t user, flags;
    uint64_t result;
    uint8_t sub_type;   // capabilities: the slot's sub-type
    uint32_t packet;    // state: the slot's packet number
  };
  // 0x1FF reaches user 0 through its low byte 0xFF, but 0x100 is refused although its low byte is
  // 0: an index is not cut down to a byte before its range is checked.
  const Case cases[] = {
      {0xFF, 0, 0, 1, 1},          // any user is user 0
      {0x1FF, 0, 0, 1, 1},         // only the low byte counts
      {3, 0, 0, 7, 3},
      {3, kAnyUserFlag, 0, 1, 1},  // the any-user flag asks user 0
      {4, 0, kNotConnected, 0, 0},
      {0x100, 0, kNotConnected, 0, 0},
      {2, 0, kNotConnected, 0, 0},  // no pad there
  };
  const uint32_t caps = Alloc(20);
  const uint32_t state = Alloc(16);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "user " << std::hex << c.user << " flags " << c.flags);
    std::memset(Host(caps), 0xCC, 20);
    std::memset(Host(state), 0xCC, 16);
    EXPECT_EQ(Call("__imp__XamInputGetCapabilities", c.user, c.flags, caps), c.result);
    EXPECT_EQ(Call("__imp__XamInputGetState", c.user, c.flags, state), c.result);
    if (c.result == 0) {
      EXPECT_EQ(Host(caps)[1], c.sub_type);
      EXPECT_EQ(Read32(state), c.packet);
    } else {
      EXPECT_TRUE(AllBytes(caps, 20, 0xCC));
      EXPECT_TRUE(AllBytes(state, 16, 0xCC));
    }
  }
}

TEST_F(InputTest, StateIsConvertedWithOneHostCallAndANullPointerStillSucceeds) {
  ASSERT_TRUE(input_.Connect(2, Caps()));
  input_.SetPadState(2, {0x01020304, {0x9001, 0x80, 0x7F, -32768, 32767, -1, 0x0102}});
  const uint32_t state = Marked(16);
  EXPECT_EQ(Call("__imp__XamInputGetState", 2, 1, state), 0u);
  // Packet number, buttons, two triggers and four axes, big-endian. The axes cover both ends of
  // the range: -32768 becomes 80 00 and 32767 becomes 7F FF.
  const uint8_t expected[16] = {0x01, 0x02, 0x03, 0x04, 0x90, 0x01, 0x80, 0x7F,
                                0x80, 0x00, 0x7F, 0xFF, 0xFF, 0xFF, 0x01, 0x02};
  EXPECT_EQ(std::memcmp(Host(state), expected, 16), 0);
  EXPECT_EQ(input_.Calls().get_state, 1u);

  // Unlike the capabilities, the state may be asked for with a null pointer: the host is still
  // called, which takes the counter from 1 to 2.
  EXPECT_EQ(Call("__imp__XamInputGetState", 2, 0, 0), 0u);
  EXPECT_EQ(input_.Calls().get_state, 2u);
}

TEST_F(InputTest, HostErrorsBecomeNotConnectedOrFunctionFailedByKind) {
  ASSERT_TRUE(input_.Connect(0, Caps()));
  const uint32_t caps = Alloc(20);
  const uint32_t vibration = Alloc(4);
  struct Case {
    uint8_t kind;
    uint64_t result;
  };
  // Of the kinds tried, only 10 is reported as a missing pad. The others give the general failure,
  // and the pad in slot 0 stays connected throughout.
  const Case cases[] = {{10, kNotConnected}, {2, kFunctionFailed}, {6, kFunctionFailed}, {1, kFunctionFailed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << int{c.kind});
    input_.SetFailure(0, c.kind);
    EXPECT_EQ(Call("__imp__XamInputGetCapabilities", 0, 0, caps), c.result);
    EXPECT_EQ(Call("__imp__XamInputGetState", 0, 0, caps), c.result);
    EXPECT_EQ(Call("__imp__XamInputSetState", 0, 0, vibration), c.result);
  }
  input_.SetFailure(0, std::nullopt);
  EXPECT_EQ(Call("__imp__XamInputGetState", 0, 0, caps), 0u);
}

TEST_F(InputTest, CapabilitiesNeedAResultPointerFirst) {
  // Before the flags are looked at, and with no pad at all.
  EXPECT_EQ(Call("__imp__XamInputGetCapabilities", 0, 2, 0), kBadArguments);
  // The user here is 9, from the second argument, and the pointer is the fourth. An index outside
  // the four slots does not win over the missing pointer.
  EXPECT_EQ(Call("__imp__XamInputGetCapabilitiesEx", 0, 9, 0, 0), kBadArguments);
  // A record that would run past the end of guest space is refused as well.
  EXPECT_EQ(Call("__imp__XamInputGetCapabilities", 0, 0, 0xFFFFFFF0u), kBadArguments);
}

TEST_F(InputTest, RecordsRunningPastTheEndOfGuestSpaceAreRefused) {
  ASSERT_TRUE(input_.Connect(0, Caps()));
  input_.PushKeystroke(0, {0x41, u'a', 1, 0, 4});
  // Each address leaves less room below 2^32 than its record needs: 8 of 16 bytes for the state, 2
  // of 4 for the vibration, 4 of 8 for the keystroke and 2 of 4 for the user index.
  EXPECT_EQ(Call("__imp__XamInputGetState", 0, 0, 0xFFFFFFF8u), kBadArguments);
  EXPECT_EQ(Call("__imp__XamInputSetState", 0, 0, 0xFFFFFFFEu), kBadArguments);
  EXPECT_EQ(Call("__imp__XamInputGetKeystroke", 0, 0, 0xFFFFFFFCu), kBadArguments);
  EXPECT_EQ(Call("__imp__XamInputGetKeystrokeEx", 0xFFFFFFFEu, 0, Alloc(8)), kBadArguments);
  EXPECT_EQ(input_.Calls().get_state, 0u);
  EXPECT_EQ(input_.Calls().get_keystroke, 0u);
  EXPECT_FALSE(input_.LastVibration(0));
}

TEST_F(InputTest, VibrationGoesToTheUsersPadAndIgnoresTheAnyUserFlag) {
  ASSERT_TRUE(input_.Connect(0, Caps()));
  ASSERT_TRUE(input_.Connect(1, Caps()));
  const uint32_t vibration = Alloc(4);
  Write16(vibration, 0x1234);
  Write16(vibration + 2, 0xFEDC);
  EXPECT_EQ(Call("__imp__XamInputSetState", 1, 0, vibration), 0u);
  ASSERT_TRUE(input_.LastVibration(1));
  EXPECT_EQ(input_.LastVibration(1)->left_motor, 0x1234);
  EXPECT_EQ(input_.LastVibration(1)->right_motor, 0xFEDC);
  EXPECT_FALSE(input_.LastVibration(0));

  // The flag does not turn user 5 into user 0 as it does for the state; the index itself must name
  // a slot.
  EXPECT_EQ(Call("__imp__XamInputSetState", 5, kAnyUserFlag, vibration), kNotConnected);
  EXPECT_EQ(Call("__imp__XamInputSetState", 0x2FF, 0, vibration), 0u);  // low byte 0xFF: user 0
  EXPECT_TRUE(input_.LastVibration(0));
  EXPECT_EQ(Call("__imp__XamInputSetState", 0, 0, 0), kBadArguments);
  // Only the calls for users 1 and 0x2FF got through; the bad index and the null pointer were
  // refused before the host.
  EXPECT_EQ(input_.Calls().set_state, 2u);
}

TEST_F(InputTest, AnyUserKeystrokeExWritesTheKeystrokesUserBack) {
  ASSERT_TRUE(input_.Connect(2, Caps()));
  input_.PushKeystroke(2, {0x41, u'a', 0x0001, 0, 0x04});
  const uint32_t user = Alloc(4);
  Write32(user, 0);
  const uint32_t key = Marked(8);
  // 0xFD is 1111 1101 in binary; without bits 2 to 7 only bit 0 is left, so the host sees 0x01
  // beside the any-user flag.
  EXPECT_EQ(Call("__imp__XamInputGetKeystrokeEx", user, kAnyUserFlag | 0xFD, key), 0u);
  EXPECT_EQ(Read32(user), 2u);
  // Byte 6 is the user: the keystroke was pushed with 0 there and comes out with 2, the slot it
  // was queued for.
  const uint8_t expected[8] = {0x00, 0x41, 0x00, 0x61, 0x00, 0x01, 2, 0x04};
  EXPECT_EQ(std::memcmp(Host(key), expected, 8), 0);
  // Asked for any user, with the title's bits 2 to 7 withheld.
  ASSERT_TRUE(input_.LastKeystrokeRequest());
  EXPECT_EQ(input_.LastKeystrokeRequest()->user_index, 0xFFu);
  EXPECT_EQ(input_.LastKeystrokeRequest()->flags, kAnyUserFlag | 0x01);

  // Without the flag the index is an input only.
  input_.PushKeystroke(2, {0x42, u'b', 0x0001, 0, 0x05});
  Write32(user, 0x2FF);  // low byte 0xFF: user 0, whose pad is absent
  // The failed call leaves keystroke 0x42 queued for user 2, where the next call finds it.
  EXPECT_EQ(Call("__imp__XamInputGetKeystrokeEx", user, 0x100, key), kNotConnected);
  EXPECT_EQ(Read32(user), 0x2FFu);
  EXPECT_EQ(input_.LastKeystrokeRequest()->user_index, 0u);
  Write32(user, 2);
  EXPECT_EQ(Call("__imp__XamInputGetKeystrokeEx", user, 0x100, key), 0u);
  EXPECT_EQ(Read32(user), 2u);
  EXPECT_EQ(Read16(key), 0x42u);
  EXPECT_EQ(input_.LastKeystrokeRequest()->flags, 0x100u);
}

TEST_F(InputTest, NoKeystrokeIsEmptyWithAPadAndNotConnectedWithoutOne) {
  const uint32_t key = Marked(8);
  EXPECT_EQ(Call("__imp__XamInputGetKeystroke", 0, 0, key), kNotConnected);
  // The keystroke record is zeroed even when the call fails, while refused capabilities and state
  // calls leave theirs untouched.
  EXPECT_TRUE(AllBytes(key, 8, 0));

  ASSERT_TRUE(input_.Connect(0, Caps()));
  std::memset(Host(key), 0xCC, 8);
  EXPECT_EQ(Call("__imp__XamInputGetKeystroke", 0, 0, key), kEmpty);
  EXPECT_TRUE(AllBytes(key, 8, 0));

  // The probe covers only the asked user, or all four for any user.
  std::memset(Host(key), 0xCC, 8);
  EXPECT_EQ(Call("__imp__XamInputGetKeystroke", 3, 0, key), kNotConnected);
  EXPECT_TRUE(AllBytes(key, 8, 0));
  // With the only pad moved to slot 3, a call with user 0 and the any-user flag can answer empty
  // only if the probe goes beyond slot 0.
  ASSERT_TRUE(input_.Disconnect(0));
  ASSERT_TRUE(input_.Connect(3, Caps()));
  EXPECT_EQ(Call("__imp__XamInputGetKeystroke", 0, kAnyUserFlag, key), kEmpty);
  EXPECT_EQ(Call("__imp__XamInputGetKeystroke", 4, 0, key), kNotConnected);
}

TEST_F(InputTest, KeystrokeCallsRefuseMissingPointers) {
  // No pad is connected in this test, so the final success rests on the queued keystroke alone.
  input_.PushKeystroke(0, {0x41, u'a', 1, 0, 4});
  EXPECT_EQ(Call("__imp__XamInputGetKeystroke", 0, 0, 0), kBadArguments);
  const uint32_t key = Alloc(8);
  EXPECT_EQ(Call("__imp__XamInputGetKeystrokeEx", 0, kAnyUserFlag, key), kBadArguments);
  EXPECT_EQ(input_.Calls().get_keystroke, 0u);
  // The keystroke is still there for a call that can take it.
  EXPECT_EQ(Call("__imp__XamInputGetKeystroke", 0, 0, key), 0u);
  EXPECT_EQ(Read16(key), 0x41u);
}

TEST_F(InputTest, DeviceContextIsZeroAndOnlyUserZeroHasOne) {
  const uint32_t context = Alloc(4);
  Write32(context, 0xCCCCCCCC);
  // 0x48F as an HRESULT is 0x8007048F, sign-extended to the 64-bit register. The context is set to
  // zero even on this failure.
  EXPECT_EQ(Call("__imp__XamUserGetDeviceContext", 1, 0, context), 0xFFFFFFFF8007048Full);
  EXPECT_EQ(Read32(context), 0u);
  Write32(context, 0xCCCCCCCC);
  EXPECT_EQ(Call("__imp__XamUserGetDeviceContext", 0, 0, context), 0u);
  EXPECT_EQ(Read32(context), 0u);
  EXPECT_EQ(Call("__imp__XamUserGetDeviceContext", 0x3FF, 0, context), 0u);
  // No context pointer: nothing is written, the answer stands.
  EXPECT_EQ(Call("__imp__XamUserGetDeviceContext", 2, 0, 0), 0xFFFFFFFF8007048Full);
}

TEST_F(InputTest, InactivityControls) {
  // Call gets no arguments here, so r3 keeps this value unless the export writes a result. It is
  // wider than 32 bits, so a result cut to the low half would show too.
  thread().context().r3 = 0x1234567890ull;
  Call("__imp__XamResetInactivity");
  EXPECT_EQ(thread().context().r3, 0x1234567890ull);
  EXPECT_EQ(Call("__imp__XamEnableInactivityProcessing", 1), 0u);
}

TEST_F(InputTest, GetStateIsLoggedFiveTimesPerTitle) {
  ASSERT_TRUE(input_.Connect(0, Caps()));
  // Users and flags vary so that each logged line can be told apart: i = 4 gives user 1 (4 % 3)
  // and flags 0x14, which has to be the fifth and last line.
  for (int i = 0; i < 8; ++i) Call("__imp__XamInputGetState", i % 3, 0x10 + i, 0);
  const std::vector<std::string> lines = LogLines("XAM XamInputGetState called: ");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[0].find("user=0, flags=0x10"), std::string::npos) << lines[0];
  EXPECT_NE(lines[4].find("user=1, flags=0x14"), std::string::npos) << lines[4];

  refhost::TitleOptions options = DefaultOptions();
  options.input = &input_;
  RestartTitle(options);
  for (int i = 0; i < 7; ++i) Call("__imp__XamInputGetState", 0, 0, 0);
  // The log outlives the restart: the first five lines are still in it, and the new title adds
  // five for its seven calls.
  EXPECT_EQ(LogLines("XAM XamInputGetState called: ").size(), 10u);
}

TEST_F(InputTest, DeviceChangesReachTheTitleAsNotificationsUntilDetached) {
  host().notifier.ClearBroadcasts();
  ASSERT_TRUE(input_.Connect(1, Caps()));
  ASSERT_TRUE(input_.Disconnect(1));
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {{0x12, 0}, {0x12, 0}};
  EXPECT_EQ(host().notifier.Broadcasts(), expected);

  // input_ outlives the title and still accepts a pad; the unchanged list shows that nothing is
  // broadcast once the title has stopped.
  StopTitle();
  ASSERT_TRUE(input_.Connect(1, Caps()));
  EXPECT_EQ(host().notifier.Broadcasts(), expected);
}

// Runs on the fixture's default options, which attach no input system.
class NoInputTest : public TitleFixture {};

TEST_F(NoInputTest, WithoutAnInputSystemThereAreNoPads) {
  EXPECT_TRUE(LogContains("no input system is attached, the title sees no pads"));
  const uint32_t out = Alloc(20);
  std::memset(Host(out), 0xCC, 20);
  EXPECT_EQ(Call("__imp__XamInputGetCapabilities", 0, 0, out), kNotConnected);
  EXPECT_EQ(Call("__imp__XamInputGetState", 0xFF, 0, out), kNotConnected);
  EXPECT_EQ(Call("__imp__XamInputSetState", 0, 0, out), kNotConnected);
  // None of the three calls above may touch the buffer. The keystroke call below clears its own 8
  // bytes and leaves byte 8 alone.
  EXPECT_TRUE(std::all_of(Host(out), Host(out) + 20, [](uint8_t b) { return b == 0xCC; }));
  EXPECT_EQ(Call("__imp__XamInputGetKeystroke", 0, kAnyUserFlag, out), kNotConnected);
  EXPECT_TRUE(std::all_of(Host(out), Host(out) + 8, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(Host(out)[8], 0xCC);
}

}  // namespace
}  // namespace orb::testkit
