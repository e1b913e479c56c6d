// The XAM app (0xFE) as a title reaches it with XMsg calls: aggregate enumeration, the device
// of an open root, and its other messages.
#include <cstring>

#include "content/content_fixture.h"
#include "testkit/console_codes.h"

namespace orb::testkit {
namespace {

constexpr uint32_t kEnumerateAggregate = 0x0002000E;
constexpr uint32_t kRootDeviceType = 0x00020021;
constexpr uint32_t kNoMoreFiles = 0x80070012;

class XamAppTest : public ContentFixture {
 protected:
  uint32_t Send(uint32_t message, uint32_t buffer, uint32_t length) {
    return static_cast<uint32_t>(Call("__imp__XMsgInProcessCall", 0xFE, message, buffer, length));
  }
  // An aggregate enumeration of the user's saved games; its private area is the record that the
  // enumeration message names.
  uint32_t AggregateRecord() {
    const uint32_t handle = Alloc(4), block = Alloc(4);
    EXPECT_EQ(Call("__imp__XamContentAggregateCreateEnumerator", kUserXuid, 1, kSavedGame, 0, handle), 0u);
    EXPECT_EQ(Call("__imp__XamGetPrivateEnumStructureFromHandle", Read32(handle), block), 0u);
    return Read32(block) + 0x18;
  }
  // Message 0x0002000E's eight words.
  uint32_t EnumerateMessage(uint32_t record, uint32_t out, uint32_t out_size, uint32_t flag) {
    const uint32_t message = Alloc(0x20);
    const uint32_t words[8] = {3, 0x11, record, out, out_size, 0x55, flag, 0x77};
    for (uint32_t i = 0; i < 8; ++i) Write32(message + i * 4, words[i]);
    return message;
  }
  uint32_t RootMessage(std::string_view root, uint32_t out) {
    const uint32_t message = Alloc(0x4C);
    std::memset(Host(message), 0, 0x4C);
    WriteString(message, root);
    Write32(message + 0x40, 0x16);
    Write32(message + 0x44, out);
    Write32(message + 0x48, 0x18);
    return message;
  }
};

TEST_F(XamAppTest, AggregateEnumerationHandsOutOneItemPerMessage) {
  for (const char* name : {"SAVE01", "SAVE02"}) {
    ASSERT_EQ(Create("tmp", NewContentData(name), 4).result, 0u);
    ASSERT_EQ(Close("tmp"), 0u);
  }
  const uint32_t record = AggregateRecord();
  const uint32_t out = Alloc(512), flag = Alloc(4);
  std::vector<std::string> names;
  for (int i = 0; i < 2; ++i) {
    std::memset(Host(out), 0xEE, 512);
    Write32(flag, 0xCCCCCCCC);
    EXPECT_EQ(Send(kEnumerateAggregate, EnumerateMessage(record, out, 400, flag), 0x20), 0u);
    EXPECT_EQ(Read32(flag), 1u);
    names.push_back(FileNameOf(Host(out)));
    EXPECT_EQ(Host(out)[399], 0u);    // the stated size is cleared
    EXPECT_EQ(Host(out)[400], 0xEEu);  // and nothing past it
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"SAVE01", "SAVE02"}));
  EXPECT_TRUE(LogContains("[xam] info: XamAppEnumerateContentAggregate(3, 00000011,"));

  // Exhausted: the buffer is cleared, the flag says no item.
  std::memset(Host(out), 0xEE, 512);
  EXPECT_EQ(Send(kEnumerateAggregate, EnumerateMessage(record, out, 400, flag), 0x20), kNoMoreFiles);
  EXPECT_EQ(Read32(flag), 0u);
  EXPECT_EQ(Host(out)[0], 0u);
  // Without a flag address nothing but the buffer is written.
  const uint32_t other = AggregateRecord();
  Write32(flag, 0xCCCCCCCC);
  EXPECT_EQ(Send(kEnumerateAggregate, EnumerateMessage(other, out, 0, 0), 0x20), 0u);
  EXPECT_EQ(Read32(flag), 0xCCCCCCCCu);
}

TEST_F(XamAppTest, AggregateEnumerationRefusesBadHandlesAndShortBuffers) {
  ASSERT_EQ(Create("tmp", NewContentData("SAVE01"), 4).result, 0u);
  const uint32_t out = Alloc(512), flag = Alloc(4);
  const uint32_t bogus = Alloc(8);
  Write32(bogus + 4, 0xF0F0F0F0);
  EXPECT_EQ(Send(kEnumerateAggregate, EnumerateMessage(bogus, out, 400, flag), 0x20), kInvalidArg);
  EXPECT_EQ(Send(kEnumerateAggregate, EnumerateMessage(0, out, 400, flag), 0x20), kInvalidArg);
  // A buffer said to be smaller than one item (328 bytes) is not written at all.
  const uint32_t record = AggregateRecord();
  std::memset(Host(out), 0xEE, 512);
  Write32(flag, 0xCCCCCCCC);
  EXPECT_EQ(Send(kEnumerateAggregate, EnumerateMessage(record, out, 100, flag), 0x20), kInvalidArg);
  EXPECT_EQ(Host(out)[0], 0xEEu);
  EXPECT_EQ(Read32(flag), 0xCCCCCCCCu);
  EXPECT_EQ(Send(kEnumerateAggregate, EnumerateMessage(record, 0xFFFFFF00u, 0, flag), 0x20), kInvalidArg);
  // The item is still there for a proper buffer.
  EXPECT_EQ(Send(kEnumerateAggregate, EnumerateMessage(record, out, 328, flag), 0x20), 0u);
  EXPECT_EQ(FileNameOf(Host(out)), "SAVE01");
}

TEST_F(XamAppTest, DeviceTypeOfAnOpenRoot) {
  ASSERT_EQ(Create("save", NewContentData("SAVE01"), 4).result, 0u);
  const uint32_t out = Alloc(4);
  Write32(out, 0xCCCCCCCC);
  EXPECT_EQ(Send(kRootDeviceType, RootMessage("SAVE", out), 0x4C), 0u);
  EXPECT_EQ(Read32(out), 1u);  // the hard disk
  EXPECT_TRUE(LogContains("[xam] info: XAMApp(0x00020021)('SAVE', 00000016,"));
  Write32(out, 0xCCCCCCCC);
  EXPECT_EQ(Send(kRootDeviceType, RootMessage("nosuch", out), 0x4C), kInvalidArg);
  EXPECT_EQ(Read32(out), 0xCCCCCCCCu);
  // A root opened with a device id that is no device has no type to give.
  ASSERT_EQ(Create("odd", NewContentData("SAVE02", kSavedGame, u"", 9), 4).result, 0u);
  EXPECT_EQ(Send(kRootDeviceType, RootMessage("odd", out), 0x4C), kInvalidArg);
  EXPECT_EQ(Read32(out), 0xCCCCCCCCu);
}

TEST_F(XamAppTest, OtherMessages) {
  const uint32_t buffer = Alloc(8);
  Write32(buffer, 0xAABBCCDD);
  Write32(buffer + 4, 0x11223344);
  EXPECT_EQ(Send(0x00021012, buffer, 8), 0u);
  EXPECT_TRUE(LogContains("[xam] info: XAMApp(0x00021012)"));
  EXPECT_EQ(Send(0x00022005, buffer, 8), 0u);
  EXPECT_TRUE(LogContains("00022005"));
  EXPECT_TRUE(LogContains("AABBCCDD, 11223344"));
  EXPECT_EQ(Send(0x00030001, buffer, 8), 0x80004005u);
  EXPECT_TRUE(LogContains(fmt::format(
      "[xam] critical: Unimplemented XAM message app=000000FE, msg=00030001, arg1={:08X}, arg2=00000008", buffer)));
}

}  // namespace
}  // namespace orb::testkit
