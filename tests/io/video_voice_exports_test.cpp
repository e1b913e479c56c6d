// The video mode and the voice exports.
#include <gtest/gtest.h>

#include <cstring>

#include "testkit/title_fixture.h"

namespace orb::testkit {
namespace {

// Restarts the title with one host display after another and checks the structure that
// XGetVideoMode fills for each. The same fixture then checks that the voice exports report no
// voice hardware and no active voice process.
class VideoTest : public TitleFixture {};

TEST_F(VideoTest, ModeFollowsTheDisplayTheHostReported) {
  struct Case {
    uint32_t width, height;
    float rate;
    uint32_t widescreen, hidef;
  };
  // The widescreen flag follows the ratio: 640 * 3 equals 480 * 4, so it is 0, while 854 * 3 =
  // 2562 exceeds 480 * 4 = 1920, so it is 1.
  const Case cases[] = {
      {1280, 720, 60.0f, 1, 1},
      {640, 480, 60.0f, 0, 0},   // exactly 4:3
      {1024, 768, 60.0f, 0, 1},  // exactly 4:3, tall enough for high definition
      {854, 480, 59.94f, 1, 0},
      {1920, 1080, 50.0f, 1, 1},
  };
  const uint32_t mode = Alloc(64);
  for (const Case& c : cases) {
    refhost::TitleOptions options = DefaultOptions();
    options.video = {c.width, c.height, c.rate};
    RestartTitle(options);
    // A non-zero fill shows that the zero fields are really written, and any write past the
    // structure's end disturbs it.
    std::memset(Host(mode), 0xEE, 64);
    thread().context().r3 = mode;
    Call("__imp__XGetVideoMode", mode);
    EXPECT_EQ(thread().context().r3, mode);
    EXPECT_EQ(Read32(mode + 0), c.width);
    EXPECT_EQ(Read32(mode + 4), c.height);
    EXPECT_EQ(Read32(mode + 8), 0u);
    EXPECT_EQ(Read32(mode + 12), c.widescreen) << c.width << "x" << c.height;
    EXPECT_EQ(Read32(mode + 16), c.hidef) << c.width << "x" << c.height;
    EXPECT_EQ(ReadFloat(mode + 20), c.rate);
    EXPECT_EQ(Read32(mode + 24), 1u);
    EXPECT_EQ(Read32(mode + 28), 0x4Au);
    EXPECT_EQ(Read32(mode + 32), 1u);
    for (uint32_t i = 36; i < 48; ++i) EXPECT_EQ(Host(mode)[i], 0);
    EXPECT_EQ(Host(mode)[48], 0xEE);  // exactly 48 bytes
  }
  Call("__imp__XGetVideoMode", 0);  // no structure: nothing written
}

TEST_F(VideoTest, VoiceIsAbsent) {
  const uint32_t out = Alloc(4);
  // Starts non-zero, so reading 0 afterwards proves the failing call cleared it.
  Write32(out, 0xFFFFFFFF);
  EXPECT_EQ(Call("__imp__XamVoiceCreate", 0, 0, out), 5u);
  EXPECT_EQ(Read32(out), 0u);
  // A null out address gives the same error code.
  EXPECT_EQ(Call("__imp__XamVoiceCreate", 0, 0, 0), 5u);
  EXPECT_EQ(Call("__imp__XamVoiceIsActiveProcess"), 0u);
  EXPECT_EQ(Call("__imp__XamVoiceClose", 0x1234), 0u);
  EXPECT_EQ(Call("__imp__XamVoiceHeadsetPresent", 0), 0u);
  EXPECT_EQ(Call("__imp__XGetVideoCapabilities"), 0u);
}

}  // namespace
}  // namespace orb::testkit
