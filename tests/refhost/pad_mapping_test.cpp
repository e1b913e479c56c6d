// Host controller and keyboard readings in the console's terms.
#include <gtest/gtest.h>

#include "refhost/pad_mapping.h"

namespace orb::refhost {
namespace {

// Triggers shrink from 0..32767 to 0..255: the expected values fit a division by 128 rounded down
// (127 gives 0, 16384 gives 128), and negative readings give 0. Sticks change sign only.
TEST(PadMapping, TriggersAndSticksKeepTheirRangeWithoutADeadZone) {
  EXPECT_EQ(TriggerFromAxis(0), 0);
  EXPECT_EQ(TriggerFromAxis(-5), 0);
  EXPECT_EQ(TriggerFromAxis(127), 0);
  EXPECT_EQ(TriggerFromAxis(128), 1);  // the smallest press the console can see
  EXPECT_EQ(TriggerFromAxis(16384), 128);
  EXPECT_EQ(TriggerFromAxis(32767), 255);
  EXPECT_EQ(StickUpFromDown(0), 0);
  EXPECT_EQ(StickUpFromDown(1), -1);  // small readings stay: dead zones are the title's
  // Plain negation would give 32768, one more than a signed 16-bit value can hold, so the result
  // stops at 32767.
  EXPECT_EQ(StickUpFromDown(-32768), 32767);
  EXPECT_EQ(StickUpFromDown(32767), -32767);
}

TEST(PadMapping, KeyboardKeysBecomeConsoleKeystrokes) {
  struct Case {
    uint8_t usage;
    uint16_t virtual_key;
  };
  // No single offset covers the table: '0' follows '9' at 0x27, and 0x62 gives 0x60 although the
  // lower 0x59 gives 0x61. A usage with no counterpart gives 0.
  const Case cases[] = {{0x04, 'A'},  {0x1D, 'Z'},  {0x1E, '1'},  {0x26, '9'},  {0x27, '0'},  {0x28, 0x0D},
                        {0x29, 0x1B}, {0x2C, 0x20}, {0x3A, 0x70}, {0x45, 0x7B}, {0x4F, 0x27}, {0x52, 0x26},
                        {0x62, 0x60}, {0x59, 0x61}, {0xE1, 0xA0}, {0x32, 0},    {0xFF, 0}};
  // The conversion to int makes a failure print the usage as a number instead of a character.
  for (const Case& c : cases) EXPECT_EQ(VirtualKeyFromHidUsage(c.usage), c.virtual_key) << int{c.usage};

  const input::HostKeystroke down = KeystrokeFromKey(0x04, u'A', true, true, 0);
  EXPECT_EQ(down.virtual_key, 'A');
  EXPECT_EQ(down.unicode, u'A');
  EXPECT_EQ(down.flags, input::kKeystrokeKeyDown | input::kKeystrokeRepeat);
  EXPECT_EQ(down.hid_code, 0x04);
  const input::HostKeystroke up = KeystrokeFromKey(0x04, u'a', false, false, 2);
  EXPECT_EQ(up.flags, input::kKeystrokeKeyUp);
  EXPECT_EQ(up.unicode, 0) << "a released key types nothing";
  EXPECT_EQ(up.user_index, 2);
}

}  // namespace
}  // namespace orb::refhost
