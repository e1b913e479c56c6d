// Names that would lead a content item or a root elsewhere than asked are refused by every
// export that takes one, before anything on the disk changes.
#include "content/content_fixture.h"
#include "testkit/console_codes.h"

namespace orb::testkit {
namespace {


// Shapes that name the directory itself, its parent, somewhere else on the host, another
// device, or a name the host would change.
const std::vector<std::string>& EscapeShapes() {
  static const std::vector<std::string> shapes = {
      "",
      ".",
      "..",
      "...",
      " ",
      ". .",
      "../../../../../../escape",
      "..\\..\\..\\..\\escape",
      "SAVE01/../../..",
      "a/b",
      "a\\b",
      "/tmp/escape",
      "\\Device\\Content\\1\\x",
      "C:escape",
      "save:x",
      std::string("a\x01" "b"),
      "tab\tname",
      "del\x7f",
      "line\nbreak",
      // The host's own temporaries: listings skip them and sweeps remove them.
      ".orbxam-tmp.SAVE01.999999999.0",
      ".ORBXAM-TMP.save",
  };
  return shapes;
}

class ContentSafetyTest : public ContentFixture {
 protected:
  void SetUp() override {
    ContentFixture::SetUp();
    ASSERT_EQ(Create("victim", NewContentData("SAVE01"), kOpenAlways).result, 0u);
    ASSERT_EQ(Close("victim"), 0u);
    WriteFile(ContentDir("SAVE01") / "progress.dat", "level 9");
    WriteFile(work_dir() / "escape" / "secret.txt", "outside the content root");
    WriteFile(work_dir() / "tmp-escape", "beside the content root");
  }
  uint32_t Data(std::string_view name, uint32_t type = kSavedGame) { return NewContentData(name, type); }
};

TEST_F(ContentSafetyTest, EveryExportRefusesEveryEscapingName) {
  const TreeSnapshot before = SnapshotTree(work_dir());
  const uint32_t disposition = Alloc(4), mask = Alloc(4), is_creator = Alloc(4), xuid = Alloc(8);
  const uint32_t size = Alloc(4), image = Alloc(64), device_type = Alloc(4);
  const uint32_t ov = NewOverlapped();
  for (const std::string& shape : EscapeShapes()) {
    SCOPED_TRACE(fmt::format("name '{}'", shape));
    const uint32_t data = Data(shape);
    const uint32_t shared = Data(shape, kMarketplace);
    const uint32_t aggregate = NewAggregateData(shape, kSavedGame, kUserXuid, kTitleId);
    const uint32_t root = NewRoot(shape);
    const uint32_t safe_root = NewRoot("save");
    const uint32_t safe_data = Data("SAFE01");
    for (uint32_t flags : {kCreateAlways, kOpenAlways}) {
      Write32(disposition, 0xCCCCCCCC);
      EXPECT_EQ(Call("__imp__XamContentCreate", 0, safe_root, data, flags, disposition, mask, 0), kInvalidParameter);
      EXPECT_EQ(Read32(disposition), 0u);
      EXPECT_EQ(Call("__imp__XamContentCreate", 0, safe_root, shared, flags, disposition, mask, ov), kInvalidParameter);
      EXPECT_EQ(Call("__imp__XamContentCreate", 0, root, safe_data, flags, disposition, mask, 0), kInvalidParameter);
      EXPECT_EQ(Call("__imp__XamContentCreateEx", 0, safe_root, data, flags, disposition, mask, 0, 0, ov),
                kInvalidParameter);
      EXPECT_EQ(Call("__imp__XamContentCreateEx", 0, root, safe_data, flags, disposition, mask, 0, 0, 0),
                kInvalidParameter);
      EXPECT_EQ(Call("__imp__XamContentCreateInternal", safe_root, aggregate, flags, disposition, mask, 0, 0, 0),
                kInvalidParameter);
      EXPECT_EQ(Call("__imp__XamContentCreateInternal", root, NewAggregateData("SAFE01", kSavedGame, 0, kTitleId), flags,
                     disposition, mask, 0, 0, 0),
                kInvalidParameter);
    }
    EXPECT_EQ(Call("__imp__XamContentClose", root, 0), kInvalidParameter);
    EXPECT_EQ(Call("__imp__XamContentGetCreator", 0, data, is_creator, xuid, 0), kInvalidParameter);
    Write32(size, 64);
    EXPECT_EQ(Call("__imp__XamContentGetThumbnail", 0, data, image, size, 0), kInvalidParameter);
    EXPECT_EQ(Call("__imp__XamContentSetThumbnail", 0, data, image, 64, 0), kInvalidParameter);
    EXPECT_EQ(Call("__imp__XamContentDelete", 0, data, 0), kInvalidParameter);
    EXPECT_EQ(Call("__imp__XamContentDelete", 0, shared, ov), kInvalidParameter);
    EXPECT_EQ(Call("__imp__XamContentDeleteInternal", aggregate, 0), kInvalidParameter);
    // The XAM app's query for the device of an open root.
    const uint32_t message = Alloc(0x4C);
    std::memset(Host(message), 0, 0x4C);
    std::memcpy(Host(message), shape.data(), std::min<size_t>(shape.size(), 63));
    Write32(message + 0x44, device_type);
    Write32(device_type, 0xCCCCCCCC);
    EXPECT_EQ(Call("__imp__XMsgInProcessCall", 0xFE, 0x00020021, message, 0x4C), 0x80070057u);
    EXPECT_EQ(Read32(device_type), 0xCCCCCCCCu);
  }
  host().overlapped.Drain();
  EXPECT_EQ(SnapshotTree(work_dir()), before);
  EXPECT_FALSE(HasContentMount());
}

TEST_F(ContentSafetyTest, TheHostInterfaceRefusesThemToo) {
  const TreeSnapshot before = SnapshotTree(work_dir());
  for (const std::string& shape : EscapeShapes()) {
    SCOPED_TRACE(fmt::format("name '{}'", shape));
    xam::XCONTENT_AGGREGATE_DATA descriptor;
    std::memcpy(&descriptor, Host(NewAggregateData(shape, kSavedGame, kUserXuid, kTitleId)), sizeof(descriptor));
    xam::XCONTENT_AGGREGATE_DATA safe;
    std::memcpy(&safe, Host(NewAggregateData("SAFE01", kSavedGame, kUserXuid, kTitleId)), sizeof(safe));
    auto refused = [](const auto& result) { return !result && kernel::ToXResult(result.error(), 0) == 87u; };
    EXPECT_TRUE(refused(manager().DeleteContent(kUserXuid, descriptor)));
    EXPECT_TRUE(refused(manager().CreateContent("save", kUserXuid, descriptor)));
    EXPECT_TRUE(refused(manager().CreateContent(shape, kUserXuid, safe)));
    EXPECT_TRUE(refused(manager().OpenContent("save", kUserXuid, descriptor)));
    EXPECT_TRUE(refused(manager().WriteHeader(kUserXuid, descriptor, 0)));
    EXPECT_TRUE(refused(manager().ReadHeader(shape, kUserXuid, kTitleId, kSavedGame)));
    EXPECT_TRUE(refused(manager().SetThumbnail(kUserXuid, descriptor, {1, 2, 3})));
    EXPECT_TRUE(refused(manager().GetThumbnail(kUserXuid, descriptor)));
    EXPECT_TRUE(refused(manager().SetPackageEnabled(descriptor, false, std::nullopt)));
    EXPECT_FALSE(manager().ContentExists(kUserXuid, descriptor));
  }
  EXPECT_EQ(SnapshotTree(work_dir()), before);
}

}  // namespace
}  // namespace orb::testkit
