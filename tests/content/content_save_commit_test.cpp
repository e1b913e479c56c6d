// A title rewriting its save with CREATE_ALWAYS: the player's previous save stays on disk
// until the new one is whole, and XamContentFlush and XamContentClose put the new one in place
// even while the title still holds the file open.
#include "content/content_fixture.h"
#include "host/file_system.h"
#include "testkit/console_codes.h"

namespace orb::testkit {
namespace {

class ContentSaveCommitTest : public ContentFixture {
 protected:
  std::unique_ptr<kernel::HostFile> Rewrite(std::string_view path, std::string_view text) {
    auto file = host().vfs.OpenFile(path, {.disposition = kernel::CreateDisposition::kOverwriteIf,
                                           .desired_access = kernel::kAccessGenericRead | kernel::kAccessGenericWrite});
    EXPECT_TRUE(file) << file.error().message;
    if (!file) return nullptr;
    const auto bytes = std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    EXPECT_TRUE((*file)->Write(bytes, kernel::kCurrentPosition, 0));
    return std::move(*file);
  }
};

TEST_F(ContentSaveCommitTest, FlushAndCloseCommitTheRewrittenSave) {
  ASSERT_EQ(Create("save", NewContentData("SAVE01"), kOpenAlways).result, 0u);
  const fs::path slot = ContentDir("SAVE01") / "slot.dat";
  WriteFile(slot, "previous save");

  auto file = Rewrite("save:\\slot.dat", "new save");
  ASSERT_TRUE(file);
  EXPECT_EQ(ReadFile(slot), "previous save");
  const uint32_t ov = NewOverlapped();
  EXPECT_EQ(Call("__imp__XamContentFlush", NewRoot("save"), ov), 997u);
  EXPECT_EQ(Read32(ov), 0u);
  EXPECT_EQ(ReadFile(slot), "new save");

  // More progress in the same handle, then the title closes the root without closing the file.
  const std::string_view more = ", more";
  ASSERT_TRUE(file->Write(std::span(reinterpret_cast<const uint8_t*>(more.data()), more.size()),
                          kernel::kCurrentPosition, 0));
  EXPECT_EQ(ReadFile(slot), "new save");
  EXPECT_EQ(Close("save"), 0u);
  EXPECT_EQ(ReadFile(slot), "new save, more");
  file.reset();
  EXPECT_EQ(SnapshotTree(ContentDir("SAVE01")), (TreeSnapshot{{"slot.dat", "new save, more"}}));
}

TEST_F(ContentSaveCommitTest, FlushOfARootThatIsNotOpenStillSucceeds) {
  EXPECT_EQ(Call("__imp__XamContentFlush", NewRoot("nothing"), 0), 0u);
  EXPECT_EQ(Call("__imp__XamContentFlush", 0, 0), 0u);
}

}  // namespace
}  // namespace orb::testkit
