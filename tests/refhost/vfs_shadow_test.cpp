// Replacing writes in a content item: a file opened to be replaced keeps its old content for
// everyone else until the handle closes (or the writes are committed), then holds the new
// content whole. The host's temporaries stay out of every guest's sight and reach.
#include <set>

#include "base/host_file.h"
#include "testkit/path_text.h"
#include "vfs_test_util.h"

namespace orb::vfs_test {
namespace {

constexpr std::string_view kItemDevice = "\\Device\\Content\\7\\";
constexpr uint32_t kNameInvalid = 0xC0000033;
constexpr uint32_t kNameNotFound = 0xC0000034;

// Adds a content item, reached as item:, beside the plain mount that the base fixture offers as
// save:. Tests can compare both kinds of mount in one file system.
class VfsShadowTest : public VfsFixture {
 protected:
  void SetUp() override {
    VfsFixture::SetUp();
    item_ = temp_.path() / "item";
    // The directory gives the tests a nested place to write, and is why "sub" turns up in the
    // expected listings of the item's root.
    fs::create_directories(item_ / "sub");
    kernel::MountRequest request;
    request.device_path = std::string(kItemDevice);
    request.host_path = item_;
    request.is_directory = true;
    // This flag is what sends replacing opens to a shadow; without it they truncate the file in
    // place, as the save: mount does.
    request.content_item = true;
    ASSERT_TRUE(vfs_.Mount(request));
    ASSERT_TRUE(vfs_.CreateLink("item:", kItemDevice));
  }

  // Opens a handle of its own, so it shows what everyone but the writer sees. A failed open comes
  // back as its message in angle brackets, which makes a comparison fail with the reason in its
  // output.
  std::string ReadGuest(std::string_view path) {
    auto file = vfs_.OpenFile(path, Request(CreateDisposition::kOpen, kernel::kAccessGenericRead));
    if (!file) return "<" + file.error().message + ">";
    return ReadAll(**file);
  }

  // Every name in the item's tree on the host.
  std::set<std::string> HostNames() const {
    std::set<std::string> names;
    // Walks the host directory itself and not the guest's view, so a shadow left behind would show
    // up here.
    for (const auto& entry : fs::recursive_directory_iterator(item_)) {
      names.insert(testkit::PathText(entry.path().lexically_relative(item_)));
    }
    return names;
  }

  fs::path item_;
};

TEST_F(VfsShadowTest, AReplacingOpenShowsItsContentOnlyWhenClosed) {
  for (auto disposition : {CreateDisposition::kOverwrite, CreateDisposition::kOverwriteIf}) {
    SCOPED_TRACE(static_cast<int>(disposition));
    WriteHostText(item_ / "sub" / "save.dat", "old content");
    // The letter case differs from the host's on purpose: the open must find and replace the
    // existing save.dat, not make a second file beside it.
    auto file = MustOpen("item:\\SUB\\Save.dat", Request(disposition, kReadWrite));
    ASSERT_TRUE(file);
    // The handle starts out empty at once, although the file on the host still holds its old
    // bytes.
    EXPECT_EQ(file->GetSize(), 0u);
    ASSERT_TRUE(file->Write(Bytes("new"), kernel::kCurrentPosition, 0));
    EXPECT_EQ(ReadAll(*file), "new") << "the handle reads its own writes";
    EXPECT_EQ(ReadGuest("item:\\sub\\save.dat"), "old content") << "others see the old file";
    EXPECT_EQ(ReadHostText(item_ / "sub" / "save.dat"), "old content");
    auto listed = vfs_.FindEntries("item:\\sub", "*");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u) << "the shadow is not listed";
    EXPECT_EQ((*listed)[0].name, "save.dat");
    // The listing reports the old file's size, the 11 characters of "old content", not the 3
    // written so far.
    EXPECT_EQ((*listed)[0].size, 11u);
    // Dropping the handle closes it, and that is the moment the new content takes the old one's
    // place.
    file.reset();
    EXPECT_EQ(ReadHostText(item_ / "sub" / "save.dat"), "new");
    EXPECT_EQ(HostNames(), (std::set<std::string>{"sub", "sub/save.dat"})) << "no shadow is left behind";
  }
}

TEST_F(VfsShadowTest, ACreatedFileAppearsWholeAtClose) {
  auto file = MustOpen("item:\\fresh.dat", Request(CreateDisposition::kOverwriteIf, kReadWrite));
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->Write(Bytes("made"), 0, 0));
  // With no old file to show, the name does not exist for others until the close, even though its
  // writer already has data in it.
  EXPECT_EQ(StatusOf(vfs_.GetEntryInfo("item:\\fresh.dat")), kNameNotFound);
  auto listed = vfs_.FindEntries("item:", "*");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u) << "only sub";
  file.reset();
  EXPECT_EQ(ReadGuest("item:\\fresh.dat"), "made");
}

TEST_F(VfsShadowTest, CommitPutsTheContentInPlaceAndLaterWritesWaitForTheNext) {
  WriteHostText(item_ / "save.dat", "v0");
  auto file = MustOpen("item:\\save.dat", Request(CreateDisposition::kOverwriteIf, kReadWrite));
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->Write(Bytes("v1"), 0, 0));
  // The path names the whole device, so the commit covers the files below it, and the handle stays
  // open and usable.
  ASSERT_TRUE(vfs_.CommitPendingWrites("item:"));
  EXPECT_EQ(ReadGuest("item:\\save.dat"), "v1");
  // The next change starts from the committed content and stays aside until it is whole.
  ASSERT_TRUE(file->Write(Bytes("-2"), 2, 0));
  // The write at offset 2 gives "v1-2" only if the new shadow begins as a copy of the committed
  // "v1".
  EXPECT_EQ(ReadAll(*file), "v1-2");
  EXPECT_EQ(ReadGuest("item:\\save.dat"), "v1");
  ASSERT_TRUE(vfs_.CommitPendingWrites(kItemDevice));
  EXPECT_EQ(ReadGuest("item:\\save.dat"), "v1-2");
  ASSERT_TRUE(vfs_.CommitPendingWrites("item:\\save.dat")) << "nothing pending is no failure";
  file.reset();
  EXPECT_EQ(ReadHostText(item_ / "save.dat"), "v1-2");
  EXPECT_EQ(HostNames(), (std::set<std::string>{"sub", "save.dat"}));
  // A path that leads to no device is an error, unlike a good path with nothing to commit.
  EXPECT_EQ(StatusOf(vfs_.CommitPendingWrites("nolink:")), 0xC000003Au);
}

// The path given to a commit limits it to what lies at or below that path. The handle stays open
// throughout, since closing it would put a1 in place and hide a commit that reached too far.
TEST_F(VfsShadowTest, CommitsOfOneItemLeaveOtherItemsPending) {
  WriteHostText(item_ / "a.dat", "a0");
  WriteHostText(root_ / "b.dat", "b0");
  auto a = MustOpen("item:\\a.dat", Request(CreateDisposition::kOverwriteIf, kReadWrite));
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->Write(Bytes("a1"), 0, 0));
  ASSERT_TRUE(vfs_.CommitPendingWrites("save:"));  // another device: nothing of item: moves
  EXPECT_EQ(ReadHostText(item_ / "a.dat"), "a0");
  ASSERT_TRUE(vfs_.CommitPendingWrites("item:\\sub"));  // another directory of the same device
  EXPECT_EQ(ReadHostText(item_ / "a.dat"), "a0");
}

TEST_F(VfsShadowTest, InPlaceOpensAndPlainMountsWriteStraightThrough) {
  // An open that keeps the content has no replacement to hold back: two bytes written at offset 0
  // show on the host at once, and the other eight stay.
  WriteHostText(item_ / "log.txt", "0123456789");
  {
    auto file = MustOpen("item:\\log.txt", Request(CreateDisposition::kOpenIf, kReadWrite));
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->Write(Bytes("AB"), 0, 0));
    EXPECT_EQ(ReadHostText(item_ / "log.txt"), "AB23456789");
  }
  WriteHostText(root_ / "plain.dat", "old");
  auto file = MustOpen("save:\\plain.dat", Request(CreateDisposition::kOverwriteIf, kReadWrite));
  ASSERT_TRUE(file);
  // Checked while the handle is still open: the old content is already gone from the host, where
  // an item would still show it.
  EXPECT_EQ(ReadHostText(root_ / "plain.dat"), "") << "a mount that is no content item truncates in place";
}

// The replacement is a different file on the host, so the old file's attributes and permissions
// have to be carried over to it.
TEST_F(VfsShadowTest, AReplacedFileKeepsItsAttributesAndPermissions) {
  WriteHostText(item_ / "save.dat", "old");
  fs::permissions(item_ / "save.dat", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  kernel::EntryUpdate hidden;
  hidden.attributes = kernel::kFileAttributeHidden;
  auto set = vfs_.SetEntryInfo("item:\\save.dat", hidden);
  // Hidden is kept in an extended attribute (a stream on Windows; Wine has none).
  if (!set && set.error().value == 0xC00000BB) GTEST_SKIP() << "no extended attributes here";
  ASSERT_TRUE(set) << set.error().message;
  // The value is read back, not assumed to be the hidden bit alone, so other bits the file system
  // reports do not upset the comparison.
  const uint32_t attributes = vfs_.GetEntryInfo("item:\\save.dat")->attributes;
  // Opened and closed without a write, this still replaces the file, with an empty one.
  MustOpen("item:\\save.dat", Request(CreateDisposition::kOverwrite, kReadWrite)).reset();
  auto info = vfs_.GetEntryInfo("item:\\save.dat");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->attributes, attributes);
  EXPECT_EQ(info->size, 0u);
  EXPECT_EQ(fs::status(item_ / "save.dat").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// Names of the host's temporaries: a guest can neither see nor touch them, in any letter
// case, existing or not; it is told the name is invalid (the name is reserved, as names with a
// ':' are), which says nothing about whether such an entry exists.
TEST_F(VfsShadowTest, TheHostsTemporariesAreOutOfTheGuestsReach) {
  const std::string host_name = platform::MakeTemporaryName("save.dat");
  WriteHostText(item_ / host_name, "host's own");
  WriteHostText(item_ / "save.dat", "save");
  const kernel::EntryUpdate touch{.last_write_time = 0};
  // The first name exists on the host; the other two, one in capitals and one the bare prefix, do
  // not. The same status for all three is what keeps existence hidden.
  for (const std::string& name : {host_name, std::string(".ORBXAM-TMP.save.dat.1.1"), std::string(".orbxam-tmp.")}) {
    SCOPED_TRACE(name);
    const std::string path = "item:\\" + name;
    for (auto disposition : {CreateDisposition::kOpen, CreateDisposition::kCreate, CreateDisposition::kOpenIf,
                             CreateDisposition::kOverwriteIf}) {
      EXPECT_EQ(StatusOf(vfs_.OpenFile(path, Request(disposition, kReadWrite))), kNameInvalid);
    }
    EXPECT_EQ(StatusOf(vfs_.OpenFile(path, Request(CreateDisposition::kCreate, 0, 1))), kNameInvalid);
    // The reserved name is refused as a directory on the way too, not only as the last component.
    EXPECT_EQ(StatusOf(vfs_.OpenFile(path + "\\below", Request(CreateDisposition::kOpenIf, kReadWrite))),
              kNameInvalid);
    EXPECT_EQ(StatusOf(vfs_.GetEntryInfo(path)), kNameInvalid);
    EXPECT_EQ(StatusOf(vfs_.SetEntryInfo(path, touch)), kNameInvalid);
    EXPECT_EQ(StatusOf(vfs_.FindEntries(path, "*")), kNameInvalid);
    EXPECT_EQ(StatusOf(vfs_.DeleteEntry(path)), kNameInvalid);
    EXPECT_EQ(StatusOf(vfs_.DeleteTree(path)), kNameInvalid);
    // A rename is checked at both ends: a guest can neither put its file under a reserved name nor
    // bring a temporary out under a common one.
    EXPECT_EQ(StatusOf(vfs_.RenameEntry("item:\\save.dat", path, true)), kNameInvalid);
    EXPECT_EQ(StatusOf(vfs_.RenameEntry(path, "item:\\stolen", true)), kNameInvalid);
  }
  // Listings leave them out, through FindEntries and through a directory handle.
  const auto only_save = [](const std::vector<kernel::EntryInfo>& entries) {
    // Compared as a set, so the order of a listing does not matter.
    std::set<std::string> names;
    for (const auto& entry : entries) names.insert(entry.name);
    return names == std::set<std::string>{"save.dat", "sub"};
  };
  auto listed = vfs_.FindEntries("item:", "*");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(only_save(*listed));
  auto dir = MustOpen("item:", Request(CreateDisposition::kOpen, 0, 1));
  ASSERT_TRUE(dir);
  std::vector<kernel::EntryInfo> found;
  while (auto entry = dir->FindNext()) found.push_back(*entry);
  EXPECT_TRUE(only_save(found));
  // Read from the host after all the refused calls, to show that none of them changed, moved or
  // deleted either file.
  EXPECT_EQ(ReadHostText(item_ / host_name), "host's own");
  EXPECT_EQ(ReadHostText(item_ / "save.dat"), "save");
}

}  // namespace
}  // namespace orb::vfs_test
