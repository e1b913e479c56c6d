// The user exports as a title calls them: identity, profile settings, privileges, friends,
// gamer tiles and sessions.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "base/host_file.h"
#include "base/string_util.h"
#include "refhost/guest_call.h"
#include "services/enumerator.h"
#include "testkit/console_codes.h"
#include "testkit/title_fixture.h"

namespace orb::testkit {
namespace {

// The XUID these tests expect for slot 0, the one slot with a profile. Its digits also appear in
// the log text checked by the sign-in test.
constexpr uint64_t kXuid = 0xB13EBABEBABEBABEull;
// The HRESULT 0x80070057 sign-extended to 64 bits. The whole result register is compared, so an
// export that left the upper half zero would fail against this constant.
constexpr uint64_t kInvalidArgSigned = 0xFFFFFFFF80070057ull;
constexpr uint64_t kNoSuchUserSigned = 0xFFFFFFFF80070525ull;
// The same code as above with the upper half zero. XamUserGetName and XamUserGetGamerTag return it
// this way, while XamUserGetXUID and XamUserGetSigninInfo sign-extend it. Its low 16 bits, 0x525,
// are 1317, the plain Win32 code other exports return for an empty slot.
constexpr uint32_t kNoSuchUser = 0x80070525;
// The bits of a setting id carry meaning: the top nibble is the data type and the next twelve bits
// are the largest size in bytes. Here that gives type 1 and 4 bytes, for kMotto type 4 and 0x02C =
// 44 bytes, and for kPictureKey type 4 and 0x064 = 100 bytes. The expected buffer sizes below
// follow from this.
constexpr uint32_t kCred = 0x10040006;
constexpr uint32_t kMotto = 0x402C0011;
constexpr uint32_t kPictureKey = 0x4064000F;
// Sixteen bytes below the end of the 32-bit address space. The ranges tested with it are longer
// than that, so they run past the end although the pointer itself is not null.
constexpr uint32_t kOutsideGuestSpace = 0xFFFFFFF0;

// Adds helpers that lay out requests in guest memory and pick results apart by byte offset. A
// typical read test makes a size word with Word, asks for the needed size through ReadByIndex,
// allocates with ResultBuffer, reads again, and then finds each record with Record and its fields
// with the accessors. Write tests fill a 40-byte record with WriteRecord, whose data pointer
// usually comes from Blob.
class UserExportsTest : public TitleFixture {
 protected:
  uint32_t Words(const std::vector<uint32_t>& values) {
    // The extra 4 bytes keep the allocation non-empty for an empty list, so a test can pass a real
    // pointer together with a count of 0.
    const uint32_t address = Alloc(static_cast<uint32_t>(values.size() * 4 + 4));
    for (size_t i = 0; i < values.size(); ++i) Write32(address + static_cast<uint32_t>(i * 4), values[i]);
    return address;
  }
  uint32_t Word(uint32_t value) { return Words({value}); }

  // XamUserReadProfileSettings by user index, without an XOVERLAPPED.
  uint64_t ReadByIndex(uint32_t user, const std::vector<uint32_t>& ids, uint32_t size_word, uint32_t buffer) {
    // With an XUID count and XUID pointer of 0, the user index selects the profile. The final 0 is
    // the XOVERLAPPED, so the result code comes back directly.
    return Call("__imp__XamUserReadProfileSettings", 0, user, 0, 0, ids.size(), Words(ids), size_word, buffer, 0);
  }

  // A read-result buffer of `size` bytes with a guard byte behind it.
  uint32_t ResultBuffer(uint32_t size) {
    const uint32_t buffer = Alloc(size + 1);
    // The fill serves two checks: byte `size` must still be 0xEE if nothing ran past the end, and
    // byte 0 must still be 0xEE if a refused call wrote nothing.
    std::memset(Host(buffer), 0xEE, size + 1);
    return buffer;
  }

  // A result starts with an 8-byte header, the record count and a pointer to the records, followed
  // by records of 40 bytes. Record 1 is therefore at buffer + 48, and with two records the
  // variable data starts at buffer + 88.
  static uint32_t Record(uint32_t buffer, uint32_t index) { return buffer + 8 + 40 * index; }
  // 0 means the setting has no value and 1 is what the defaults report. A title-specific setting
  // reports 2 once the title has written it.
  uint32_t Source(uint32_t record) { return Read32(record); }
  uint32_t SettingId(uint32_t record) { return Read32(record + 16); }
  uint8_t DataType(uint32_t record) { return Host(record)[24]; }
  // For an int32 this is the value itself. For strings and blobs it is the length in bytes, and
  // DataPointer gives the address of the data.
  uint32_t DataValue(uint32_t record) { return Read32(record + 32); }
  uint32_t DataPointer(uint32_t record) { return Read32(record + 36); }

  // One XUSER_PROFILE_SETTING of a write request.
  void WriteRecord(uint32_t record, uint32_t id, uint8_t type, uint32_t value, uint32_t pointer) {
    // Clearing first matters because tests reuse one request for several writes, and fields not
    // set below must not keep old contents.
    std::memset(Host(record), 0, 40);
    Write32(record, 2);
    Write32(record + 16, id);
    Host(record)[24] = type;
    Write32(record + 32, value);
    Write32(record + 36, pointer);
  }
  // The spare byte keeps the allocation non-empty when there are no bytes to copy.
  uint32_t Blob(const std::vector<uint8_t>& bytes) {
    const uint32_t address = Alloc(static_cast<uint32_t>(bytes.size() + 1));
    std::memcpy(Host(address), bytes.data(), bytes.size());
    return address;
  }

  std::vector<uint8_t> Bytes(uint32_t address, uint32_t size) {
    return std::vector<uint8_t>(Host(address), Host(address) + size);
  }
};

// --- identity ---------------------------------------------------------------------------------

TEST_F(UserExportsTest, XuidResultIsSignedAndTheXuidWordIsAlwaysWritten) {
  struct Case {
    uint32_t index, mask;
    uint64_t r3, xuid;
  };
  // Slot 0 is found with mask 1 or 2 but not with 4. Slots 1 and 3 are empty, so they fail
  // whatever the mask, and index 5 is no slot at all, which gives the invalid-argument code
  // instead.
  const Case cases[] = {
      {0, 1, 0, kXuid},           {0, 2, 0, kXuid},          {0, 4, kNoSuchUserSigned, 0},
      {1, 1, kNoSuchUserSigned, 0}, {3, 3, kNoSuchUserSigned, 0}, {5, 1, kInvalidArgSigned, 0},
  };
  const uint32_t out = Alloc(8);
  for (const Case& c : cases) {
    // The pattern is put back before each call, so a zero read afterwards must have been written
    // by that call, failures included.
    Write64(out, 0x1111111111111111ull);
    EXPECT_EQ(Call("__imp__XamUserGetXUID", c.index, c.mask, out), c.r3) << c.index << "/" << c.mask;
    EXPECT_EQ(Read64(out), c.xuid) << c.index << "/" << c.mask;
  }
  EXPECT_EQ(Call("__imp__XamUserGetXUID", 0, 1, 0), kInvalidArgSigned);
}

TEST_F(UserExportsTest, SigninStateIsTwoWithFakeXboxLive) {
  const uint32_t info = Alloc(40);
  // The order matters: the loop leaves fake_xbox_live on, and the log lines checked at the end
  // expect state 2.
  for (bool fake : {false, true}) {
    SetSetting("kernel.fake_xbox_live", fake);
    const uint64_t expected = fake ? 2 : 1;
    EXPECT_EQ(Call("__imp__XamUserGetSigninState", 0), expected);
    EXPECT_EQ(Call("__imp__XamUserGetSigninInfo", 0, 0, info), 0u);
    EXPECT_EQ(Read32(info + 12), expected);
  }
  EXPECT_EQ(Call("__imp__XamUserGetSigninState", 1), 0u);
  // Index 0xFF reports state 0 here, whereas XamUserCheckPrivilege accepts the same index.
  EXPECT_EQ(Call("__imp__XamUserGetSigninState", 0xFF), 0u);
  // Several sign-in calls have been made by now, so this shows that [net] lines stay out of the
  // log until kernel.net_log is turned on.
  EXPECT_FALSE(LogContains("[net]"));
  SetSetting("kernel.net_log", true);
  Call("__imp__XamUserGetSigninState", 0);
  EXPECT_TRUE(LogContains("[xam] warning: [net] XamUserGetSigninState(0) -> 2"));
  Call("__imp__XamUserGetSigninInfo", 0, 0, info);
  EXPECT_TRUE(LogContains("[xam] warning: [net] XamUserGetSigninInfo(0) -> state 2 xuid B13EBABEBABEBABE name 'User'"));
}

TEST_F(UserExportsTest, SigninInfoFieldsAndOtherSlots) {
  // The structure takes 40 bytes; the other 8 stay 0xEE and reveal a write past its end.
  const uint32_t info = Alloc(48);
  std::memset(Host(info), 0xEE, 48);
  EXPECT_EQ(Call("__imp__XamUserGetSigninInfo", 0, 0x12, info), 0u);
  EXPECT_EQ(Read64(info), kXuid);
  EXPECT_EQ(Read32(info + 8), 0u);
  EXPECT_EQ(Read32(info + 12), 1u);
  EXPECT_EQ(Read32(info + 16), 0u);
  EXPECT_EQ(Read32(info + 20), 0u);
  EXPECT_EQ(ReadString(info + 24), "User");
  // The name field is 16 bytes at offset 24. "User" fills the first 4, and the remaining 12 must
  // be cleared and not left as 0xEE.
  EXPECT_EQ(Bytes(info + 28, 12), std::vector<uint8_t>(12, 0));
  EXPECT_EQ(Host(info)[40], 0xEE);

  SetSetting("kernel.user_name", std::string("AVeryLongGamerTagIndeed"));
  EXPECT_EQ(Call("__imp__XamUserGetSigninInfo", 0, 0, info), 0u);
  EXPECT_EQ(ReadString(info + 24), "AVeryLongGamerT");  // 15 bytes and the terminator

  EXPECT_EQ(Call("__imp__XamUserGetSigninInfo", 2, 0, info), kNoSuchUserSigned);
  // The buffer still held the long name from the call before, so zeros here prove that a failed
  // call clears all 40 bytes.
  EXPECT_EQ(Bytes(info, 40), std::vector<uint8_t>(40, 0));
  EXPECT_EQ(Call("__imp__XamUserGetSigninInfo", 0, 0, 0), kInvalidArgSigned);
}

TEST_F(UserExportsTest, GamertagOverrideReplacesTheNameOnlyWhenNotEmpty) {
  struct Case {
    std::string setting;
    std::string name;
  };
  // The last row goes back to the empty setting to show that an override can be withdrawn while
  // the title runs. "Zoë" is 3 UTF-16 units but 4 bytes of UTF-8, so it checks both encodings.
  const Case cases[] = {{"", "User"}, {"Alice", "Alice"}, {"Zoë", "Zoë"}, {"", "User"}};
  const uint32_t wide = Alloc(64);
  const uint32_t narrow = Alloc(64);
  for (const Case& c : cases) {
    SetSetting("kernel.user_name", c.setting);
    EXPECT_EQ(Call("__imp__XamUserGetGamerTag", 0, wide, 16), 0u);
    EXPECT_EQ(ReadWString(wide), string::ToUTF16(c.name));
    EXPECT_EQ(Call("__imp__XamUserGetName", 0, narrow, 40), 0u);
    EXPECT_EQ(ReadString(narrow), c.name);
  }
  // Both cut at 15: characters for the gamertag, bytes for the name.
  SetSetting("kernel.user_name", std::string("ÄbcdefghijklmnopqrstuvwxyZ"));
  EXPECT_EQ(Call("__imp__XamUserGetGamerTag", 0, wide, 32), 0u);
  // "Ä" counts as one character here, so 15 characters reach as far as "o".
  EXPECT_EQ(ReadWString(wide), u"Äbcdefghijklmno");
  EXPECT_EQ(Call("__imp__XamUserGetName", 0, narrow, 40), 0u);
  // "Ä" takes two bytes in UTF-8, which leaves 13 of the 15 bytes for "b" to "n": one letter fewer
  // than the gamertag.
  EXPECT_EQ(ReadString(narrow), "Äbcdefghijklmn");
  // A cut never leaves half a character: the whole character goes instead.
  SetSetting("kernel.user_name", std::string("abcdefghijklmn\u00C4"));
  EXPECT_EQ(Call("__imp__XamUserGetName", 0, narrow, 16), 0u);
  // The setting is 14 + 2 = 16 bytes long. A cut at 15 would fall inside "Ä", so the name ends
  // after 14 bytes.
  EXPECT_EQ(ReadString(narrow), "abcdefghijklmn");
  const uint32_t info = Alloc(40);
  EXPECT_EQ(Call("__imp__XamUserGetSigninInfo", 0, 0, info), 0u);
  EXPECT_EQ(ReadString(info + 24), "abcdefghijklmn");
  SetSetting("kernel.user_name", std::string("abcdefghijklmn\U0001F600"));
  EXPECT_EQ(Call("__imp__XamUserGetGamerTag", 0, wide, 16), 0u);
  // The emoji is a surrogate pair in UTF-16, making 14 + 2 = 16 units. Cutting at 15 would leave a
  // lone high surrogate, so both units are dropped.
  EXPECT_EQ(ReadWString(wide), u"abcdefghijklmn");
}

TEST_F(UserExportsTest, NameAndGamertagBuffers) {
  const uint32_t buffer = Alloc(64);
  struct Case {
    const char* what;
    uint32_t index, size;
    uint32_t result;
    // The comparison covers exactly text.size() bytes. Rows with an embedded terminator pass an
    // explicit length, because a string built from a plain literal would stop at the first zero
    // byte.
    std::string text;  // what the buffer holds afterwards (0xEE bytes untouched)
  };
  const Case cases[] = {
      {"size 0 writes nothing", 0, 0, 0, "\xEE\xEE"},
      {"size 1 writes the terminator only", 0, 1, 0, std::string("\0\xEE", 2)},
      {"size 3", 0, 3, 0, std::string("Us\0", 3)},
      {"size 40", 0, 40, 0, std::string("User\0", 5)},
      {"empty slot", 2, 40, kNoSuchUser, "\xEE\xEE"},
      {"no such slot", 4, 40, kInvalidArg, "\xEE\xEE"},
  };
  for (const Case& c : cases) {
    std::memset(Host(buffer), 0xEE, 64);
    // Any size is accepted for the name, which is cut to fit: size 3 gives "Us" and the
    // terminator. An error leaves the buffer alone, unlike XamUserGetSigninInfo, which clears it.
    EXPECT_EQ(Call("__imp__XamUserGetName", c.index, buffer, c.size), c.result) << c.what;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Host(buffer)), c.text.size()), c.text) << c.what;
  }
  EXPECT_EQ(Call("__imp__XamUserGetName", 0, kOutsideGuestSpace, 40), kInvalidArg);

  // The gamertag is not cut to a smaller buffer: 15 is refused, while 16, room for 15 characters
  // and the terminator, is accepted in the tests above.
  EXPECT_EQ(Call("__imp__XamUserGetGamerTag", 0, buffer, 15), kInvalidArg);
  EXPECT_EQ(Call("__imp__XamUserGetGamerTag", 0, 0, 16), kInvalidArg);
  EXPECT_EQ(Call("__imp__XamUserGetGamerTag", 0, kOutsideGuestSpace, 16), kInvalidArg);
  EXPECT_EQ(Call("__imp__XamUserGetGamerTag", 1, buffer, 16), kNoSuchUser);
  EXPECT_EQ(Call("__imp__XamUserGetGamerTag", 4, buffer, 16), kInvalidArg);
}

// --- reading settings ---------------------------------------------------------------------------

TEST_F(UserExportsTest, OneInt32SettingTakesFortyEightBytes) {
  const uint32_t size = Word(0);
  // A size word of 0 with no buffer is the title's way to ask for the size: the call returns 122
  // (ERROR_INSUFFICIENT_BUFFER) and stores the number of bytes needed.
  EXPECT_EQ(ReadByIndex(0, {kCred}, size, 0), 122u);
  // 8 bytes of header plus one 40-byte record. An int32 lives inside its record, so its id adds
  // nothing.
  EXPECT_EQ(Read32(size), 48u);
  // A size that is too small is left as the title gave it.
  Write32(size, 47);
  const uint32_t buffer = ResultBuffer(48);
  EXPECT_EQ(ReadByIndex(0, {kCred}, size, buffer), 122u);
  EXPECT_EQ(Read32(size), 47u);
  EXPECT_EQ(Host(buffer)[0], 0xEE);

  Write32(size, 48);
  EXPECT_EQ(ReadByIndex(0, {kCred}, size, buffer), 0u);
  EXPECT_EQ(Read32(buffer), 1u);
  // The header points at the records, which follow it directly.
  EXPECT_EQ(Read32(buffer + 4), buffer + 8);
  const uint32_t record = Record(buffer, 0);
  EXPECT_EQ(Source(record), 1u);
  EXPECT_EQ(Read32(record + 8), 0u);  // user index
  EXPECT_EQ(SettingId(record), kCred);
  EXPECT_EQ(DataType(record), 1u);
  EXPECT_EQ(DataValue(record), 250u);
  EXPECT_EQ(Host(buffer)[48], 0xEE);
}

TEST_F(UserExportsTest, MottoAndPictureKeyTake232Bytes) {
  const uint32_t size = Word(0);
  EXPECT_EQ(ReadByIndex(0, {kMotto, kPictureKey}, size, 0), 122u);
  // The size comes from the maximum lengths in the ids, not from the stored text. The actual data
  // here ends at byte 132, but 232 is still asked for.
  EXPECT_EQ(Read32(size), 232u);  // 8 + 2 * 40 + 44 + 100
  const uint32_t buffer = ResultBuffer(232);
  EXPECT_EQ(ReadByIndex(0, {kMotto, kPictureKey}, size, buffer), 0u);
  EXPECT_EQ(Read32(buffer), 2u);
  const uint32_t motto = Record(buffer, 0);
  EXPECT_EQ(Source(motto), 1u);
  EXPECT_EQ(DataType(motto), 4u);
  EXPECT_EQ(DataValue(motto), 0u);  // empty: no size, no pointer, no space
  EXPECT_EQ(DataPointer(motto), 0u);
  const uint32_t key = Record(buffer, 1);
  EXPECT_EQ(SettingId(key), kPictureKey);
  EXPECT_EQ(DataType(key), 4u);
  // "gamercard_picture_key" has 21 characters; with the terminator that is 22 UTF-16 units, or 44
  // bytes.
  EXPECT_EQ(DataValue(key), 44u);
  // The first byte after both records, 8 + 2 * 40 = 88. The empty motto before it has used no
  // room.
  EXPECT_EQ(DataPointer(key), buffer + 88);
  EXPECT_EQ(ReadWString(buffer + 88), u"gamercard_picture_key");
  EXPECT_EQ(Host(buffer)[88 + 44], 0xEE);  // nothing past the text and its terminator
}

TEST_F(UserExportsTest, EveryDefaultReadsBackWithItsTypeAndValue) {
  // The type is the one reported in the record. For the type 4 rows the value column is a byte
  // length, and the last three ids are title-specific ones that have no value before a title
  // writes them, hence source and type 0.
  struct Default {
    uint32_t id;
    uint32_t source;
    uint8_t type;
    uint32_t value;
  };
  const Default defaults[] = {
      {0x10040002, 1, 1, 0},          {0x10040003, 1, 1, 3},          {0x10040004, 1, 1, 0},
      {0x10040005, 1, 1, 0},          {0x10040006, 1, 1, 250},        {0x5004000B, 1, 5, 0},
      {0x1004000C, 1, 1, 0},          {0x1004000D, 1, 1, 0},          {0x1004000E, 1, 1, 100},
      {0x402C0011, 1, 4, 0},          {0x10040012, 1, 1, 1},          {0x10040013, 1, 1, 0},
      {0x10040015, 1, 1, 0},          {0x10040018, 1, 1, 0},          {0x1004001D, 1, 1, 0xFFFF0000},
      {0x1004001E, 1, 1, 0xFF00FF00}, {0x10040022, 1, 1, 1},          {0x10040023, 1, 1, 0},
      {0x10040024, 1, 1, 0},          {0x10040026, 1, 1, 0},          {0x10040027, 1, 1, 0},
      {0x10040028, 1, 1, 0},          {0x10040029, 1, 1, 0},          {0x10040038, 1, 1, 0},
      {0x10040039, 1, 1, 0},          {0x4064000F, 1, 4, 44},         {0x63E83FFF, 0, 0, 0},
      {0x63E83FFE, 0, 0, 0},          {0x63E83FFD, 0, 0, 0},
  };
  std::vector<uint32_t> ids;
  for (const Default& d : defaults) ids.push_back(d.id);
  const uint32_t size = Word(0);
  // All 29 ids go into one request, below the 33 that the argument test expects to be refused. The
  // size call lets the export work out the total.
  EXPECT_EQ(ReadByIndex(0, ids, size, 0), 122u);
  const uint32_t buffer = ResultBuffer(Read32(size));
  ASSERT_EQ(ReadByIndex(0, ids, size, buffer), 0u);
  for (uint32_t i = 0; i < std::size(defaults); ++i) {
    const uint32_t record = Record(buffer, i);
    EXPECT_EQ(SettingId(record), defaults[i].id);
    EXPECT_EQ(Source(record), defaults[i].source) << std::hex << defaults[i].id;
    EXPECT_EQ(DataType(record), defaults[i].type) << std::hex << defaults[i].id;
    EXPECT_EQ(DataValue(record), defaults[i].value) << std::hex << defaults[i].id;
  }
  // A known id without a value, such as 0x63E83FFF, gives an empty record silently. An id that is
  // not known gives one too but logs an error.
  EXPECT_FALSE(LogContains("unimplemented"));
}

TEST_F(UserExportsTest, ReadArgumentErrors) {
  const uint32_t buffer = ResultBuffer(64);
  std::vector<uint32_t> thirty_three(33, kCred);
  // Word(0) would otherwise make this a size request, so 87 here shows that the id count is
  // checked before the size. The same holds for the next call with 33 ids.
  EXPECT_EQ(ReadByIndex(0, {}, Word(0), buffer), 87u);
  EXPECT_EQ(ReadByIndex(0, thirty_three, Word(0), buffer), 87u);
  EXPECT_EQ(ReadByIndex(0, {kCred}, 0, buffer), 87u);         // no size word
  // A null buffer is accepted as a size request when the size word is 0. With 64, more than the 48
  // needed, it is an error.
  EXPECT_EQ(ReadByIndex(0, {kCred}, Word(64), 0), 87u);       // a size without a buffer
  EXPECT_EQ(ReadByIndex(0, {kCred}, Word(64), kOutsideGuestSpace), 87u);
  EXPECT_EQ(Call("__imp__XamUserReadProfileSettings", 0, 0, 0, 0, 1, 0, Word(64), buffer, 0), 87u);  // no ids
  EXPECT_EQ(Host(buffer)[0], 0xEE);
}

TEST_F(UserExportsTest, ReadingByXuidGivesRecordsForEveryUser) {
  // Two XUIDs of 8 bytes each: the profile in slot 0 and one that no slot has.
  const uint32_t xuids = Alloc(16);
  Write64(xuids, kXuid);
  Write64(xuids + 8, 0x0009000000001234ull);
  const std::vector<uint32_t> ids = {kCred, kPictureKey};
  const uint32_t size = Word(0);
  // The user index is not looked at when XUIDs are given.
  EXPECT_EQ(Call("__imp__XamUserReadProfileSettings", 0, 3, 2, xuids, 2, Words(ids), size, 0, 0), 122u);
  // Two users times two ids give four records: 8 + 160 + 200 = 368. The unknown user's picture key
  // reserves its 100 bytes as well, although it will have no data.
  EXPECT_EQ(Read32(size), 8u + 4 * 40 + 2 * 100);
  const uint32_t buffer = ResultBuffer(Read32(size));
  EXPECT_EQ(Call("__imp__XamUserReadProfileSettings", 0, 3, 2, xuids, 2, Words(ids), size, buffer, 0), 0u);
  EXPECT_EQ(Read32(buffer), 4u);
  for (uint32_t i = 0; i < 4; ++i) {
    const uint32_t record = Record(buffer, i);
    // Records are grouped by user, then by id in request order: records 0 and 1 belong to the
    // local profile, 2 and 3 to the other one.
    const bool ours = i < 2;
    // When reading by XUID, offset 8 holds the 64-bit XUID. When reading by index, the 32-bit user
    // index is there instead.
    EXPECT_EQ(Read64(record + 8), ours ? kXuid : 0x0009000000001234ull) << i;
    EXPECT_EQ(SettingId(record), ids[i % 2]) << i;
    EXPECT_EQ(Source(record), ours ? 1u : 0u) << i;
    if (!ours) {
      // A user without a profile does not fail the whole read; the type, value and pointer of
      // those records are zero.
      EXPECT_EQ(Bytes(record + 24, 16), std::vector<uint8_t>(16, 0)) << i;
    }
  }
  EXPECT_EQ(DataValue(Record(buffer, 0)), 250u);
  EXPECT_EQ(ReadWString(DataPointer(Record(buffer, 1))), u"gamercard_picture_key");
}

TEST_F(UserExportsTest, EmptySlotsAndUnknownIds) {
  const uint32_t size = Word(48);
  const uint32_t buffer = ResultBuffer(48);
  // The buffer is large enough here, so the check for an empty slot is reached and gives 1317.
  EXPECT_EQ(ReadByIndex(1, {kCred}, size, buffer), 1317u);
  EXPECT_EQ(Host(buffer)[0], 0xEE);
  // Too small is reported first, and never through the XOVERLAPPED.
  const uint32_t overlapped = NewOverlapped();
  EXPECT_EQ(Call("__imp__XamUserReadProfileSettings", 0, 1, 0, 0, 1, Words({kCred}), Word(0), 0, overlapped), 122u);
  // The XOVERLAPPED was left alone, so a title that gets 122 must not wait on it.
  EXPECT_EQ(Read32(overlapped), 0u);
  // 997 is ERROR_IO_PENDING: the call itself reports only that it is pending, and the real result,
  // 1317, is found in the first word of the XOVERLAPPED.
  EXPECT_EQ(Call("__imp__XamUserReadProfileSettings", 0, 1, 0, 0, 1, Words({kCred}), size, buffer, overlapped), 997u);
  EXPECT_EQ(Read32(overlapped), 1317u);

  // An id that is not known still succeeds. Its top bits say 4 bytes at most, so the 48-byte
  // buffer is enough.
  EXPECT_EQ(ReadByIndex(0, {0x10041234}, size, buffer), 0u);
  const uint32_t record = Record(buffer, 0);
  EXPECT_EQ(Source(record), 0u);
  EXPECT_EQ(SettingId(record), 0x10041234u);
  EXPECT_EQ(Bytes(record + 24, 16), std::vector<uint8_t>(16, 0));
  EXPECT_TRUE(LogContains("[xam] error: unimplemented: XamUserReadProfileSettingsEx setting 10041234"));
}

TEST_F(UserExportsTest, NinthAndTenthArgumentsComeFromTheStack) {
  const uint32_t size = Word(48);
  // The PowerPC calling convention passes the first eight arguments in r3 to r10. Whatever follows
  // has to be fetched from the caller's stack frame, which these calls exercise.
  const uint32_t ids = Words({kCred});
  const uint32_t buffer = ResultBuffer(48);
  uint32_t overlapped = NewOverlapped();
  // Nine arguments: the XOVERLAPPED is the ninth.
  EXPECT_EQ(Call("__imp__XamUserReadProfileSettings", 0, 0, 0, 0, 1, ids, size, buffer, overlapped), 997u);
  EXPECT_EQ(Read32(overlapped), 0u);
  EXPECT_EQ(DataValue(Record(buffer, 0)), 250u);

  // Ten: r10 is not used, the buffer is the ninth and the XOVERLAPPED the tenth.
  std::memset(Host(buffer), 0xEE, 49);
  overlapped = NewOverlapped();
  // A nonzero value makes sure the 0 expected afterwards is written by the completion.
  Write32(overlapped, 0x1234);
  // The value in r10 is deliberately unusable. Taking it for the buffer would leave the real
  // buffer without its record.
  EXPECT_EQ(Call("__imp__XamUserReadProfileSettingsEx", 0, 0, 0, 0, 1, ids, size, 0xDEADBEEF, buffer, overlapped),
            997u);
  EXPECT_EQ(Read32(overlapped), 0u);
  EXPECT_EQ(DataValue(Record(buffer, 0)), 250u);
  EXPECT_EQ(Host(buffer)[48], 0xEE);

  std::memset(Host(buffer), 0xEE, 49);
  EXPECT_EQ(Call("__imp__XamUserReadProfileSettingsEx", 0, 0, 0, 0, 1, ids, size, 0xDEADBEEF, buffer, 0), 0u);
  EXPECT_EQ(DataValue(Record(buffer, 0)), 250u);
  Write32(size, 0);
  // The size request has to look at the ninth argument as well: the buffer there is null although
  // r10 is not.
  EXPECT_EQ(Call("__imp__XamUserReadProfileSettingsEx", 0, 0, 0, 0, 1, ids, size, 0xDEADBEEF, 0, 0), 122u);
  EXPECT_EQ(Read32(size), 48u);
}

// --- writing settings ---------------------------------------------------------------------------

TEST_F(UserExportsTest, WrittenTitleSettingReadsBackAsTheTitles) {
  const uint32_t size = Word(0);
  EXPECT_EQ(ReadByIndex(0, {kTitleSpecific1}, size, 0), 122u);
  // The 1000 is 0x3E8, the size part of id 0x63E83FFF. It is reserved even while the setting has
  // no value.
  EXPECT_EQ(Read32(size), 8u + 40 + 1000);
  const uint32_t buffer = ResultBuffer(Read32(size));
  EXPECT_EQ(ReadByIndex(0, {kTitleSpecific1}, size, buffer), 0u);
  EXPECT_EQ(Source(Record(buffer, 0)), 0u);  // no value yet

  const uint32_t request = Alloc(40);
  WriteRecord(request, kTitleSpecific1, 6, 3, Blob({1, 2, 3}));
  const uint32_t overlapped = NewOverlapped();
  EXPECT_EQ(Call("__imp__XamUserWriteProfileSettings", 0, 0, 1, request, overlapped), 997u);
  EXPECT_EQ(Read32(overlapped), 0u);
  EXPECT_TRUE(LogContains(
      "[xam] info: XamUserWriteProfileSettings: setting index [0]: from=2 setting_id=63E83FFF data.type=6"));

  EXPECT_EQ(ReadByIndex(0, {kTitleSpecific1}, size, buffer), 0u);
  const uint32_t record = Record(buffer, 0);
  EXPECT_EQ(Source(record), 2u);
  EXPECT_EQ(DataType(record), 6u);
  EXPECT_EQ(DataValue(record), 3u);
  EXPECT_EQ(DataPointer(record), buffer + 48);
  // One byte more than the value is compared: the fourth is still the fill, so exactly three bytes
  // were copied and the rest of the reserved 1000 was not touched.
  EXPECT_EQ(Bytes(buffer + 48, 4), (std::vector<uint8_t>{1, 2, 3, 0xEE}));

  // Type 0 is a blob too; without a pointer its bytes are zero.
  WriteRecord(request, kTitleSpecific1, 0, 4, 0);
  EXPECT_EQ(Call("__imp__XamUserWriteProfileSettings", 0, 0, 1, request, 0), 0u);
  EXPECT_EQ(ReadByIndex(0, {kTitleSpecific1}, size, buffer), 0u);
  EXPECT_EQ(DataValue(record), 4u);
  // The buffer still held 1, 2, 3 and 0xEE from the read before, so these zeros come from the
  // stored value.
  EXPECT_EQ(Bytes(buffer + 48, 4), std::vector<uint8_t>(4, 0));
}

TEST_F(UserExportsTest, TitleSettingOutlivesTheTitleInItsProfileDirectory) {
  const uint32_t request = Alloc(40);
  WriteRecord(request, kTitleSpecific1, 6, 2, Blob({0x51, 0x52}));
  ASSERT_EQ(Call("__imp__XamUserWriteProfileSettings", 0, 0, 1, request, 0), 0u);
  // The path is made of the title id in hex, the profile and the setting id in hex, and the file
  // holds the raw bytes without a header.
  const auto file = content_root() / "4F524258" / "profile" / "User" / "63E83FFF";
  auto saved = platform::ReadHostFile(file);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(*saved, (std::vector<uint8_t>{0x51, 0x52}));

  // Read by the next run of the title, and only by that title.
  const auto read_back = [&]() -> std::vector<uint8_t> {
    // Size word and buffer are allocated anew on each call, so no guest address from before a
    // restart is used after it.
    const uint32_t size = Word(8 + 40 + 1000);
    const uint32_t buffer = ResultBuffer(8 + 40 + 1000);
    EXPECT_EQ(ReadByIndex(0, {kTitleSpecific1}, size, buffer), 0u);
    const uint32_t record = Record(buffer, 0);
    // A record without a value has no data pointer, so the source is checked before the pointer is
    // followed.
    if (Source(record) != 2) return {};
    return Bytes(DataPointer(record), DataValue(record));
  };
  RestartTitle(DefaultOptions());
  EXPECT_EQ(read_back(), (std::vector<uint8_t>{0x51, 0x52}));
  refhost::TitleOptions other = DefaultOptions();
  // A different title id leads to a different directory, so this title must find no value.
  other.module.title_id = 0x41424344;
  RestartTitle(other);
  EXPECT_EQ(read_back(), std::vector<uint8_t>{});
  // Going back to the first title shows that running the other one has not removed or replaced the
  // file.
  RestartTitle(DefaultOptions());
  EXPECT_EQ(read_back(), (std::vector<uint8_t>{0x51, 0x52}));
}

TEST_F(UserExportsTest, OnlyBlobsAreWrittenAndNoValueIsSkipped) {
  const uint32_t request = Alloc(80);
  WriteRecord(request, kCred, 1, 7, 0);            // an int32 is not stored
  WriteRecord(request + 40, 0x10040003, 0xFF, 9, 0);  // no value: skipped without a word
  // The call succeeds although neither record is stored. A title learns nothing of the unsupported
  // type; only the log shows it.
  EXPECT_EQ(Call("__imp__XamUserWriteProfileSettings", 0, 0, 2, request, 0), 0u);
  EXPECT_TRUE(LogContains("[xam] error: unimplemented: XamUserWriteProfileSettings data type 1"));
  EXPECT_FALSE(LogContains("setting index [1]"));
  const uint32_t size = Word(48);
  const uint32_t buffer = ResultBuffer(48);
  EXPECT_EQ(ReadByIndex(0, {kCred}, size, buffer), 0u);
  EXPECT_EQ(DataValue(Record(buffer, 0)), 250u);

  // A blob replaces the int32 under its id. Its id reserves no room for it in a read: the
  // record says so (no data) and nothing is written past the buffer.
  WriteRecord(request, kCred, 6, 4, Blob({1, 2, 3, 4}));
  EXPECT_EQ(Call("__imp__XamUserWriteProfileSettings", 0, 0, 1, request, 0), 0u);
  EXPECT_EQ(ReadByIndex(0, {kCred}, size, buffer), 0u);
  // The source stays 1 even after a write, because this id is not title-specific. The type of 6
  // below is what shows that the blob has replaced the int32.
  EXPECT_EQ(Source(Record(buffer, 0)), 1u);
  EXPECT_EQ(DataType(Record(buffer, 0)), 6u);
  EXPECT_EQ(DataValue(Record(buffer, 0)), 0u);
  EXPECT_EQ(DataPointer(Record(buffer, 0)), 0u);
  EXPECT_EQ(Host(buffer)[48], 0xEE);
}

TEST_F(UserExportsTest, WriteErrorsChangeNothing) {
  const uint32_t request = Alloc(80);
  // This first record is valid on its own. The read at the end expects it to be absent, so every
  // record has to be checked before the first one is stored.
  WriteRecord(request, kTitleSpecific1, 6, 2, Blob({5, 5}));
  // The second record is too long for its id (1000 bytes at most) or leaves guest space.
  const uint32_t big = Alloc(1001);
  struct Case {
    const char* what;
    uint32_t length, pointer;
  };
  // The second row's length of 32 is well below the limit of 1000, which leaves its pointer as the
  // cause of the error.
  const Case cases[] = {{"too long", 1001, big}, {"outside guest space", 32, kOutsideGuestSpace}};
  for (const Case& c : cases) {
    WriteRecord(request + 40, 0x63E83FFE, 6, c.length, c.pointer);
    EXPECT_EQ(Call("__imp__XamUserWriteProfileSettings", 0, 0, 2, request, 0), 87u) << c.what;
  }
  EXPECT_EQ(Call("__imp__XamUserWriteProfileSettings", 0, 0, 0, request, 0), 87u);
  EXPECT_EQ(Call("__imp__XamUserWriteProfileSettings", 0, 0, 1, 0, 0), 87u);
  EXPECT_EQ(Call("__imp__XamUserWriteProfileSettings", 0, 0, 1, kOutsideGuestSpace, 0), 87u);
  EXPECT_EQ(Call("__imp__XamUserWriteProfileSettings", 0, 1, 1, request, 0), 1317u);
  const uint32_t overlapped = NewOverlapped();
  // With an XOVERLAPPED, the empty slot is reported through it and the call returns 997. The same
  // error came back directly in the call before.
  EXPECT_EQ(Call("__imp__XamUserWriteProfileSettings", 0, 2, 1, request, overlapped), 997u);
  EXPECT_EQ(Read32(overlapped), 1317u);

  const uint32_t size = Word(8 + 40 + 1000);
  const uint32_t buffer = ResultBuffer(8 + 40 + 1000);
  EXPECT_EQ(ReadByIndex(0, {kTitleSpecific1}, size, buffer), 0u);
  EXPECT_EQ(Source(Record(buffer, 0)), 0u);
  // The per-setting log line is not written either when a request is refused.
  EXPECT_FALSE(LogContains("XamUserWriteProfileSettings: setting index"));
}

TEST_F(UserExportsTest, ARequestRewrittenDuringTheWriteIsStoredAsItWasChecked) {
  // A binary id of up to 16 bytes that is not title-specific: replaced in memory only.
  constexpr uint32_t kBlobId = 0x60100001;
  const uint32_t request = Alloc(40);
  WriteRecord(request, kBlobId, 6, 4, Blob(std::vector<uint8_t>(32, 0x5A)));
  // Another title thread keeps switching the request's length between 4 and 17, which the id
  // does not allow. Whatever the timing, a length is checked and used as one value.
  std::atomic<bool> stop{false};
  std::thread rewriter([&] {
    std::atomic_ref<uint32_t> length(*reinterpret_cast<uint32_t*>(Host(request + 32)));
    for (uint32_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
      // Guest memory is big-endian, so the length is swapped before it is stored. The atomic store
      // keeps the word whole: the export can see 4 or 17, but no mixture of their bytes.
      length.store(std::byteswap(i % 2 == 0 ? 17u : 4u), std::memory_order_relaxed);
    }
  });
  const uint32_t ids = Words({kBlobId});
  const uint32_t size = Word(0);
  // Exactly the 16 bytes that the id allows after header and record. If a length of 17 slipped
  // through to storage, the read would have no room for it and report a length of 0.
  const uint32_t buffer = ResultBuffer(8 + 40 + 16);
  int stored = 0, wrong = 0;
  // 150 ms of rewriting, longer (up to 3 s) on a slow build until some writes were stored.
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::milliseconds(150), limit = start + std::chrono::seconds(3);
  for (auto now = start; now < limit && (now < deadline || stored == 0); now = std::chrono::steady_clock::now()) {
    const uint64_t written = Call("__imp__XamUserWriteProfileSettings", 0, 0, 1, request, 0);
    if (written == 87) continue;  // checked while the length was 17
    ASSERT_EQ(written, 0u);
    ++stored;
    Write32(size, 8 + 40 + 16);
    ASSERT_EQ(Call("__imp__XamUserReadProfileSettings", 0, 0, 0, 0, 1, ids, size, buffer, 0), 0u);
    if (DataValue(Record(buffer, 0)) != 4) ++wrong;  // a 17-byte value would not fit: no data
  }
  // The rewriter loops until it sees this flag, so it must be set before the join.
  stop = true;
  rewriter.join();
  EXPECT_EQ(wrong, 0);
  // Without this check the test would pass even if every write had been refused and nothing
  // compared.
  EXPECT_GT(stored, 0);
}

TEST_F(UserExportsTest, ReadersNeverSeeAHalfReplacedSetting) {
  // A binary id of up to 16 bytes that is not title-specific: replaced in memory only.
  constexpr uint32_t kBlobId = 0x60100001;
  const uint32_t request = Alloc(40);
  WriteRecord(request, kBlobId, 6, 4, Blob({0x11, 0x11, 0x11, 0x11}));
  // Stored before any thread starts, so that the first reader finds a value. A record without one
  // has length 0, which the readers count as a failure.
  ASSERT_EQ(Call("__imp__XamUserWriteProfileSettings", 0, 0, 1, request, 0), 0u);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  std::atomic<int> failures{0};
  std::atomic<int> reads{0};
  auto run = [&](int index, bool writer) {
    // Each host thread needs a guest thread of its own, because the export calls below run on that
    // thread's context. It is given back at the end of the function.
    refhost::GuestThread& self = host().threads.AdoptCurrentThread(fmt::format("user {}", index));
    auto call = [&](std::string_view name, std::initializer_list<uint64_t> args) {
      auto r = refhost::CallExport(module(), host().memory.membase(), self.context(), name,
                                   std::span<const uint64_t>(args.begin(), args.size()));
      // A call that could not be made becomes all ones, which the callers count as a failure like
      // any other nonzero result.
      return r ? *r : ~0ull;
    };
    uint8_t* membase = host().memory.membase();
    auto word = [&](uint32_t address) { return LoadBe<uint32_t>(membase + address); };
    // A 64-byte result buffer (or a write request), then the id, the size word and a blob.
    const uint32_t own = host().memory.Allocate(128, 32, 1);
    const uint32_t ids = own + 64, size = own + 68, blob = own + 72;
    // Every thread calls at least once, however late it starts.
    for (uint32_t i = 0; i == 0 || std::chrono::steady_clock::now() < deadline; ++i) {
      if (writer) {
        // Records of 4 bytes of 0x11 or 12 bytes of 0x22, in the thread's own request.
        const bool big = (i + index) % 2 == 0;
        std::memset(membase + own, 0, 40);
        StoreBe<uint32_t>(membase + own + 16, kBlobId);
        membase[own + 24] = 6;
        StoreBe<uint32_t>(membase + own + 32, big ? 12u : 4u);
        StoreBe<uint32_t>(membase + own + 36, blob);
        // Each length goes with one fill byte, which is what lets a reader recognise a mixture of
        // two values.
        std::memset(membase + blob, big ? 0x22 : 0x11, 12);
        if (call("__imp__XamUserWriteProfileSettings", {0, 0, 1, own, 0}) != 0) failures++;
      } else {
        StoreBe<uint32_t>(membase + ids, kBlobId);
        // Header, record and the 16 bytes that the id reserves: 8 + 40 + 16 = 64.
        StoreBe<uint32_t>(membase + size, 64u);
        if (call("__imp__XamUserReadProfileSettings", {0, 0, 0, 0, 1, ids, size, own, 0}) != 0) failures++;
        const uint32_t length = word(own + 8 + 32);
        const uint32_t pointer = word(own + 8 + 36);
        // The length read back determines the byte to expect. Length 4 with 0x22, or length 12
        // with some 0x11, would mean that length and data came from different writes.
        const uint8_t expected = length == 4 ? 0x11 : 0x22;
        // The value must be one of the two lengths and lie directly behind the single record, at 8
        // + 40 = 48. Checking this first also keeps the loop below inside the thread's own buffer.
        if ((length != 4 && length != 12) || pointer != own + 48) {
          failures++;
        } else {
          for (uint32_t b = 0; b < length; ++b) {
            if (membase[pointer + b] != expected) failures++;
          }
        }
        reads++;
      }
    }
    host().threads.ReleaseCurrentThread();
  };
  std::vector<std::thread> threads;
  // Threads 0 and 1 write, 2 and 3 read. They use the locals of this function by reference, so
  // they are joined before it ends.
  for (int i = 0; i < 4; ++i) threads.emplace_back(run, i, i < 2);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_GT(reads, 0);
}

// --- privileges, restrictions, friends ----------------------------------------------------------

TEST_F(UserExportsTest, PrivilegesAreGrantedExactlyWithFakeXboxLive) {
  struct Case {
    bool fake;
    uint32_t index;
    uint32_t result, word;
  };
  // With fake_xbox_live on, the result word is the requested mask, here 0xFE; with it off it is 0,
  // and the call succeeds both times. On an error the word keeps its 99.
  const Case cases[] = {
      {false, 0, 0, 0},    {false, 0xFF, 0, 0}, {true, 0, 0, 0xFE},  {true, 0xFF, 0, 0xFE},
      {true, 2, 1317, 99}, {true, 4, 87, 99},   {false, 3, 1317, 99},
  };
  const uint32_t out = Alloc(4);
  for (const Case& c : cases) {
    SetSetting("kernel.fake_xbox_live", c.fake);
    Write32(out, 99);
    EXPECT_EQ(Call("__imp__XamUserCheckPrivilege", c.index, 0xFE, out), c.result) << c.fake << " " << c.index;
    EXPECT_EQ(Read32(out), c.word) << c.fake << " " << c.index;
  }
  SetSetting("kernel.net_log", true);
  EXPECT_EQ(Call("__imp__XamUserCheckPrivilege", 0, 0xFC, out), 0u);
  // The table ends with fake_xbox_live off, so mask 0xFC is logged as granting nothing.
  EXPECT_TRUE(LogContains("[xam] warning: [net] XamUserCheckPrivilege(0) mask 000000FC -> 00000000"));
}

TEST_F(UserExportsTest, RestrictionsTierAndOnlineState) {
  const uint32_t first = Alloc(4), second = Alloc(4);
  // Filled with a value that is not expected back, so the 0 read below must come from the call.
  Write32(first, 9);
  EXPECT_EQ(Call("__imp__XamUserContentRestrictionGetFlags", 0, first), 0u);
  EXPECT_EQ(Read32(first), 0u);
  EXPECT_EQ(Call("__imp__XamUserContentRestrictionGetFlags", 1, first), 1317u);
  Write32(second, 9);
  EXPECT_EQ(Call("__imp__XamUserContentRestrictionGetRating", 0, 0, first, second), 0u);
  EXPECT_EQ(Read32(first), 0x3Fu);
  EXPECT_EQ(Read32(second), 0u);
  EXPECT_EQ(Call("__imp__XamUserContentRestrictionGetRating", 3, 0, first, second), 1317u);

  const uint32_t overlapped = NewOverlapped();
  // 997 stands for an operation still pending. The call must replace it with 0, although it
  // returns 0 itself and not 997 as most exports here do with an XOVERLAPPED.
  Write32(overlapped, 997);
  // Cleared because the rating call left 0x3F here; the 1 checked below is then this call's
  // answer.
  Write32(first, 0);
  EXPECT_EQ(Call("__imp__XamUserContentRestrictionCheckAccess", 0, 0, 0, 0, 0, first, overlapped), 0u);
  EXPECT_EQ(Read32(first), 1u);
  EXPECT_EQ(Read32(overlapped), 0u);

  EXPECT_EQ(Call("__imp__XamUserIsOnlineEnabled"), 1u);
  EXPECT_EQ(Call("__imp__XamUserGetMembershipTier", 0), 6u);
  EXPECT_EQ(Call("__imp__XamUserGetMembershipTier", 3), 1317u);
  EXPECT_EQ(Call("__imp__XamUserGetMembershipTier", 4), 87u);
}

TEST_F(UserExportsTest, NobodyIsAFriend) {
  const uint32_t out = Alloc(4);
  struct Case {
    uint32_t index, code, completion, extended;
  };
  // `code` is what the call returns without an XOVERLAPPED. With one, the same failure appears as
  // 1627 in the first word, and the precise cause is an HRESULT at offset 0x18: 0x80070525 for
  // 1317 and 0x80070057 for 87.
  const Case cases[] = {{0, 0, 0, 0}, {2, 1317, 1627, 0x80070525}, {7, 87, 1627, 0x80070057}};
  for (const Case& c : cases) {
    Write32(out, 1);
    EXPECT_EQ(Call("__imp__XamUserAreUsersFriends", c.index, 0, 0, out, 0), c.code) << c.index;
    // The answer word goes from 1 to 0 even when the call fails, so a title that ignores the error
    // still reads "not friends".
    EXPECT_EQ(Read32(out), 0u);
    const uint32_t overlapped = NewOverlapped();
    // Offset 4 is preset to 55 to show that completion overwrites it with 0.
    Write32(overlapped + 4, 55);
    EXPECT_EQ(Call("__imp__XamUserAreUsersFriends", c.index, 0, 0, 0, overlapped), 997u) << c.index;
    EXPECT_EQ(Read32(overlapped), c.completion) << c.index;
    EXPECT_EQ(Read32(overlapped + 4), 0u) << c.index;
    EXPECT_EQ(Read32(overlapped + 0x18), c.extended) << c.index;
  }
  // With neither an answer word nor an XOVERLAPPED there is nowhere to put the answer.
  EXPECT_EQ(Call("__imp__XamUserAreUsersFriends", 0, 0, 0, 0, 0), 87u);
}

TEST_F(UserExportsTest, SigninUiTellsListenersTheSigninChangedThenTheUiClosed) {
  // The listener has to exist before the UI call, so that the notifications are queued for it. The
  // all-ones mask subscribes it to every area.
  const uint32_t listener = static_cast<uint32_t>(Call("__imp__XamNotifyCreateListener", ~0ull, 10));
  ASSERT_NE(listener, 0u);
  EXPECT_EQ(Call("__imp__XamShowSigninUI", 1, 0), 0u);
  const uint32_t id = Alloc(4), param = Alloc(4);
  ASSERT_EQ(Call("__imp__XNotifyGetNext", listener, 0, id, param), 1u);
  EXPECT_EQ(Read32(id), 0xAu);
  EXPECT_EQ(Read32(param), 1u);
  ASSERT_EQ(Call("__imp__XNotifyGetNext", listener, 0, id, param), 1u);
  EXPECT_EQ(Read32(id), 0x9u);
  EXPECT_EQ(Read32(param), 0u);
  // A return of 0 means the queue is empty, so the call raised exactly these two notifications.
  EXPECT_EQ(Call("__imp__XNotifyGetNext", listener, 0, id, param), 0u);
}

// --- gamer tiles --------------------------------------------------------------------------------

TEST_F(UserExportsTest, GamerTiles) {
  // Three separate output words, each checked for its own value, so a mix-up of the output
  // pointers would show.
  const uint32_t words = Words({0, 0, 0});
  EXPECT_EQ(Call("__imp__XamParseGamerTileKey", 0x1234, words, words + 4, words + 8), 0u);
  EXPECT_EQ(Read32(words), 0xC0DE0001u);
  EXPECT_EQ(Read32(words + 4), 0xC0DE0002u);
  EXPECT_EQ(Read32(words + 8), 0xC0DE0003u);

  const uint32_t texture = Alloc(4 * 8 + 1);
  std::memset(Host(texture), 0, 4 * 8 + 1);
  // The image id is a whole 64-bit register: one whose low word is zero is still an image.
  EXPECT_EQ(Call("__imp__XamReadTileToTexture", 0, 0, 0x100000000ull, 0, texture, 4, 8, 0), 0u);
  // The texture was zeroed before, so 0xFF in all 4 * 8 = 32 bytes is the export's work. The byte
  // after them must remain 0.
  EXPECT_EQ(Bytes(texture, 32), std::vector<uint8_t>(32, 0xFF));
  EXPECT_EQ(Host(texture)[32], 0u);
  // An image id that is zero in all 64 bits is refused, the counterpart of the call above.
  EXPECT_EQ(Call("__imp__XamReadTileToTexture", 0, 0, 0, 0, texture, 4, 8, 0), 87u);
  EXPECT_EQ(Call("__imp__XamReadTileToTexture", 0, 0, 5, 0, kOutsideGuestSpace, 64, 64, 0), 87u);
  EXPECT_EQ(Call("__imp__XamReadTileToTexture", 0, 0, 5, 0, 0, 4, 8, 0), 87u);
  const uint32_t overlapped = NewOverlapped();
  // A stale value, so that the 0 checked after the call proves that the XOVERLAPPED was completed.
  Write32(overlapped, 0x77);
  EXPECT_EQ(Call("__imp__XamReadTileToTexture", 0, 0, 5, 0, texture, 4, 8, overlapped), 997u);
  EXPECT_EQ(Read32(overlapped), 0u);

  EXPECT_EQ(Call("__imp__XamWriteGamerTile", 0, 0, 0, 0, 0, 0), 0u);
  Write32(overlapped, 0x77);
  EXPECT_EQ(Call("__imp__XamWriteGamerTile", 0, 0, 0, 0, 0, overlapped), 997u);
  EXPECT_EQ(Read32(overlapped), 0u);
}

// --- sessions -----------------------------------------------------------------------------------

TEST_F(UserExportsTest, SessionHandlesReferToTheirBody) {
  const uint32_t out = Alloc(4), object = Alloc(4);
  ASSERT_EQ(Call("__imp__XamSessionCreateHandle", out), 0u);
  const uint32_t first = Read32(out);
  ASSERT_EQ(Call("__imp__XamSessionCreateHandle", out), 0u);
  const uint32_t second = Read32(out);
  EXPECT_NE(first, second);

  ASSERT_EQ(Call("__imp__XamSessionRefObjByHandle", first, object), 0u);
  const uint32_t first_body = Read32(object);
  EXPECT_NE(first_body, 0u);
  EXPECT_TRUE(host().memory.IsCommitted(first_body));
  ASSERT_EQ(Call("__imp__XamSessionRefObjByHandle", second, object), 0u);
  // Two sessions must not share a body, or one would change the state of the other.
  EXPECT_NE(Read32(object), first_body);
  EXPECT_EQ(Call("__imp__XamSessionCreateHandle", 0), 87u);

  // Other objects are not sessions.
  xam::EnumeratorObject enumerator(1, 4, [](uint32_t, uint8_t*, uint32_t* count) {
    *count = 0;
    // 18 is ERROR_NO_MORE_FILES, so this enumerator has no items. It is needed just for a valid
    // handle to an object of another type.
    return 18u;
  });
  uint32_t enumerator_handle = 0;
  void* private_area = nullptr;
  ASSERT_EQ(xam::CreateEnumerator(&enumerator_handle, xam::EnumeratorInit{}, std::move(enumerator), 0, &private_area),
            0u);
  auto event = host().objects.CreateEvent(true, false);
  ASSERT_TRUE(event);
  // A failed lookup must leave the output word alone; this value is checked after all three calls.
  Write32(object, 0x5555);
  // Two live objects of other types and a number that is not a handle created here. All give 6,
  // ERROR_INVALID_HANDLE, so the object's type is checked and not merely whether the handle
  // exists.
  for (uint32_t handle : {enumerator_handle, *event, 0xF0F0F0F0u}) {
    EXPECT_EQ(Call("__imp__XamSessionRefObjByHandle", handle, object), 6u) << std::hex << handle;
  }
  EXPECT_EQ(Read32(object), 0x5555u);
}

}  // namespace
}  // namespace orb::testkit
