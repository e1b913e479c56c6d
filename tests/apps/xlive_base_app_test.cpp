// The online base app (0xFC) as a title reaches it with XMsg calls.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "testkit/console_codes.h"
#include "testkit/title_fixture.h"

namespace orb::testkit {
namespace {

constexpr uint32_t kXLiveBase = 0xFC;

// These messages use the two arguments after the id as plain words, not always as a buffer and its
// length: some take a value first and an address second.
class XLiveBaseAppTest : public TitleFixture {
 protected:
  uint32_t Send(uint32_t message, uint32_t buffer, uint32_t length) {
    return static_cast<uint32_t>(Call("__imp__XMsgInProcessCall", kXLiveBase, message, buffer, length));
  }
  // XFriendsCreateEnumerator's block: +24 points to pointers to the four argument words.
  struct Friends {
    uint32_t message, user, amount, size, handle;
  };
  // Builds the nested pointers: message +24 leads to the block, and the block's words at +8, +40,
  // +56 and +72 lead to the argument words. User and amount hold their values there, while size
  // and handle hold one more address, that of the word to be written.
  Friends FriendsMessage(uint32_t user, uint32_t amount) {
    Friends f{Alloc(32), Alloc(4), Alloc(4), Alloc(4), Alloc(4)};
    const uint32_t block = Alloc(80);
    Write32(f.message + 24, block);
    Write32(f.user, user);
    Write32(f.amount, amount);
    const uint32_t size_word = Alloc(4), handle_word = Alloc(4);
    Write32(f.size, size_word);
    Write32(f.handle, handle_word);
    // A nonzero filler, so a zero read later must have been written by the call.
    Write32(size_word, 0x77777777);
    Write32(handle_word, 0x77777777);
    Write32(block + 8, f.user);
    Write32(block + 40, f.amount);
    Write32(block + 56, f.size);
    Write32(block + 72, f.handle);
    // From here the two fields name the final output words, so tests read results from them
    // directly.
    f.size = size_word;
    f.handle = handle_word;
    return f;
  }
};

TEST_F(XLiveBaseAppTest, LogonIdAndNatType) {
  const uint32_t out = Alloc(4);
  EXPECT_EQ(Send(0x00058006, out, 0), 0u);
  EXPECT_EQ(Read32(out), 1u);
  EXPECT_TRUE(LogContains(fmt::format("[xam] info: XLiveBaseGetNatType({:08X})", out)));
  Write32(out, 9);
  EXPECT_EQ(Send(0x00058004, out, 0), 0u);
  EXPECT_EQ(Read32(out), 1u);
  EXPECT_EQ(Send(0x00058004, 0, 0), 0u);  // no address, nothing written
}

TEST_F(XLiveBaseAppTest, ServiceInfo) {
  const uint32_t info = Alloc(12);
  Write32(info + 4, 0xAAAAAAAA);
  Write32(info + 8, 0xBBBBBBBB);
  // The id travels in the buffer argument and the record's address in the length argument. The id
  // comes back in the first word and the other two are cleared.
  EXPECT_EQ(Send(0x00058007, 42, info), 0u);
  EXPECT_EQ(Read32(info), 42u);
  EXPECT_EQ(Read32(info + 4), 0u);
  EXPECT_EQ(Read32(info + 8), 0u);
  // Without a record address the call still succeeds.
  EXPECT_EQ(Send(0x00058007, 43, 0), 0u);
  EXPECT_TRUE(LogContains("XOnlineGetServiceInfo(id=43, info=00000000) -> success"));
}

TEST_F(XLiveBaseAppTest, FriendsEnumeratorIsAlwaysEmpty) {
  const Friends f = FriendsMessage(0, 5);
  EXPECT_EQ(Send(0x00058020, f.message, 0), 0u);
  EXPECT_EQ(Read32(f.size), 0u);
  const uint32_t handle = Read32(f.handle);
  ASSERT_NE(handle, 0u);
  EXPECT_TRUE(LogContains(fmt::format("XFriendsCreateEnumerator(user=0, amount=5, size_ptr={:08X}, handle_ptr={:08X})",
                                      f.size, f.handle)));
  const uint32_t buffer = Alloc(5 * 196), returned = Alloc(4);
  Write32(returned, 3);
  // 18 is the Win32 code for no more files. The buffer has room for five items of 196 bytes, so
  // the empty result is not for lack of space.
  EXPECT_EQ(Call("__imp__XamEnumerate", handle, 0, buffer, 5 * 196, returned, 0), 18u);
  EXPECT_EQ(Read32(returned), 0u);
}

TEST_F(XLiveBaseAppTest, FriendsWithoutAmountOrHandleAreRefused) {
  const Friends f = FriendsMessage(0, 0);
  EXPECT_EQ(Send(0x00058020, f.message, 0), kInvalidArg);
  // A zero amount is refused, but both outputs are still cleared from their filler.
  EXPECT_EQ(Read32(f.handle), 0u);
  EXPECT_EQ(Read32(f.size), 0u);
  EXPECT_EQ(Send(0x00058020, 0, 0), kInvalidArg);
  // This message has an address of its own, but no block is stored at +24.
  const uint32_t empty = Alloc(32);
  EXPECT_EQ(Send(0x00058020, empty, 0), kInvalidArg);
}

TEST_F(XLiveBaseAppTest, OtherMessages) {
  EXPECT_EQ(Send(0x00058023, 1, 2), kFail);
  EXPECT_TRUE(LogContains("[xam] error: unimplemented: CXLiveMessaging::XMessageGameInviteGetAcceptedInfo(00000001, 00000002)"));
  EXPECT_EQ(Send(0x00058037, 3, 4), 0u);
  EXPECT_TRUE(LogContains("[xam] info: XPresenceInitialize(00000003, 00000004)"));
  // Being logged as unimplemented does not settle the result: this message succeeds, while
  // 0x00058023 above fails.
  EXPECT_EQ(Send(0x00058046, 5, 6), 0u);
  EXPECT_TRUE(LogContains("[xam] error: unimplemented: XLiveBaseUnk58046(00000005, 00000006)"));
  EXPECT_EQ(Send(0x00058005, 7, 8), kFail);
  EXPECT_TRUE(LogContains(
      "[xam] critical: Unimplemented XLIVEBASE message app=000000FC, msg=00058005, arg1=00000007, arg2=00000008"));
}

}  // namespace
}  // namespace orb::testkit
