// Debug output and the avatar, NUI and party stubs.
#include <gtest/gtest.h>

#include <cstring>

#include "testkit/title_fixture.h"

namespace orb::testkit {
namespace {

// Calls debug-text exports and fixed-answer stubs by name and checks what they leave behind: the
// lines gathered in the host's debug output, the guest memory written, and r3. The gathered lines
// are compared as a whole list, so a test that expects one line per call clears the list between
// calls. Exports without a result are recognised by r3 still holding the first argument
// afterwards.
class DebugOutputTest : public TitleFixture {};

TEST_F(DebugOutputTest, NarrowFunctionsSendTheirPrefixAndText) {
  const uint32_t text = Alloc(64);
  WriteString(text, "level 3 loaded");
  for (const char* name : {"OutputDebugStringA", "RtlOutputDebugString", "RtlDebugTrace"}) {
    host().debug_output.Clear();
    // Seeded with a value other than the text address, so finding that address in r3 afterwards
    // shows the call loaded it and the export left it alone.
    thread().context().r3 = 0x1234;
    // RtlDebugTrace is variadic on the console: further registers are not read.
    Call(std::string("__imp__") + name, text, 0xFFFFFFFF, 0xFFFFFFFF);
    EXPECT_EQ(host().debug_output.Lines(), std::vector<std::string>{std::string(name) + ": level 3 loaded"});
    EXPECT_EQ(thread().context().r3, text) << name << " has no result";
  }
}

TEST_F(DebugOutputTest, NullTextSendsNothing) {
  for (const char* name : {"__imp__OutputDebugStringA", "__imp__OutputDebugStringW", "__imp__RtlOutputDebugString",
                           "__imp__RtlDebugTrace"}) {
    Call(name, 0);
  }
  EXPECT_TRUE(host().debug_output.Lines().empty());
}

TEST_F(DebugOutputTest, WideTextIsReducedToSevenBits) {
  const uint32_t text = Alloc(16);
  WriteWString(text, u"A\u00E9");
  Call("__imp__OutputDebugStringW", text);
  EXPECT_EQ(host().debug_output.Lines(), std::vector<std::string>{"OutputDebugStringW: A?"});
  host().debug_output.Clear();
  // Both sides of the limit: 0x7F still fits in seven bits and passes through, while 0x80 is the
  // first unit replaced by a question mark.
  WriteWString(text, u"\x7F\x80!");
  Call("__imp__OutputDebugStringW", text);
  EXPECT_EQ(host().debug_output.Lines(), std::vector<std::string>{"OutputDebugStringW: \x7F?!"});
}

TEST_F(DebugOutputTest, FormatBracesInGuestTextArePassedAsText) {
  const uint32_t text = Alloc(16);
  WriteString(text, "{} {:x}");
  Call("__imp__OutputDebugStringA", text);
  EXPECT_EQ(host().debug_output.Lines(), std::vector<std::string>{"OutputDebugStringA: {} {:x}"});
}

TEST_F(DebugOutputTest, NuiStatusZeroesExactly24Bytes) {
  const uint32_t status = Alloc(32);
  std::memset(Host(status), 0xCC, 32);
  thread().context().r3 = status;
  Call("__imp__XamNuiGetDeviceStatus", status);
  EXPECT_EQ(thread().context().r3, status);
  for (uint32_t i = 0; i < 24; ++i) EXPECT_EQ(Host(status)[i], 0) << i;
  // The last 8 of the 32 bytes must keep their 0xCC fill, which catches a clear that runs past the
  // record.
  for (uint32_t i = 24; i < 32; ++i) EXPECT_EQ(Host(status)[i], 0xCC) << i;
  Call("__imp__XamNuiGetDeviceStatus", 0);  // no record, nothing written
}

TEST_F(DebugOutputTest, FixedAnswers) {
  const std::pair<const char*, uint64_t> cases[] = {
      {"__imp__XamAvatarInitialize", 0xFFFFFFFFull},  {"__imp__XamShowNuiTroubleshooterUI", 0},
      {"__imp__XamPartyGetUserList", 0x807D0003ull},  {"__imp__XamPartySendGameInvites", 0x65B},
      {"__imp__XamPartySetCustomData", 0x65B},         {"__imp__XamPartyGetBandwidth", 0x65B},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(Call(name, 0xFFFFFFFFFFFFFFFFull, 0x55, 0x66, 0x77), expected) << name;
  }
}

}  // namespace
}  // namespace orb::testkit
