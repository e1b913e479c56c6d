// The content layout on the host disk: directories found ignoring case, items without header
// files, opening, closing and deleting, device paths, thumbnails and change listeners.
#include <atomic>

#include "content/content_fixture.h"
#include "base/host_file.h"
#include "host/file_system.h"
#include "testkit/console_codes.h"
#include "testkit/host_links.h"

namespace orb::testkit {
namespace {

class ContentManagerTest : public ContentFixture {};

TEST_F(ContentManagerTest, ExistingDirectoriesAreReusedWhateverTheirCase) {
  // A tree written by another tool, all in lower case.
  const fs::path title = content_root() / "b13ebabebabebabe" / "4f524258";
  WriteFile(title / "00000001" / "save01" / "slot.dat", "old progress");
  fs::create_directories(title / "headers" / "00000001");

  const Created opened = Create("save", NewContentData("SAVE01"), kOpenExisting);
  EXPECT_EQ(opened.result, 0u);
  EXPECT_EQ(opened.disposition, 2u);
  auto file = host().vfs.OpenFile("save:\\SLOT.DAT", {.desired_access = kernel::kAccessGenericRead});
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ((*file)->GetSize(), 12u);
  file->reset();
  EXPECT_EQ(Close("save"), 0u);

  // A new item lands in the existing directories, its header in the existing "headers".
  EXPECT_EQ(Create("save2", NewContentData("SAVE02"), kCreateNew).result, 0u);
  EXPECT_TRUE(fs::is_directory(title / "00000001" / "SAVE02"));
  EXPECT_EQ(fs::file_size(title / "headers" / "00000001" / "SAVE02.header"), 328u);
  std::vector<std::string> top;
  for (const auto& entry : fs::directory_iterator(content_root())) top.push_back(entry.path().filename().string());
  EXPECT_EQ(top, std::vector<std::string>{"b13ebabebabebabe"});
  // The file name a title asks for finds the lower-case directory, and enumeration names it as
  // it is on disk.
  std::vector<std::string> names = EnumerateNames();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"SAVE02", "save01"}));
}

TEST_F(ContentManagerTest, AnItemWithoutHeaderIsEnumeratedFromItsDirectoryName) {
  ASSERT_EQ(Create("save", NewContentData("WITHHEADER", kSavedGame, u"My Save"), kCreateNew).result, 0u);
  ASSERT_EQ(Close("save"), 0u);
  fs::create_directories(ContentDir("Legacy"));
  WriteFile(ContentDir("Legacy") / "data.bin", "x");
  WriteFile(ContentDir("stray-file"), "not an item");  // a file in the type directory is no item
  (void)MakeSymlink(ContentDir("Legacy"), ContentDir("linked"));  // nor is a link (where the host makes one)

  const uint32_t size = Alloc(4), handle = Alloc(4);
  ASSERT_EQ(Call("__imp__XamContentCreateEnumerator", 0, 1, kSavedGame, 0, 8, size, handle), 0u);
  EXPECT_EQ(Read32(size), 8u * kContentDataSize);
  auto items = ReadAll(Read32(handle), 8, kContentDataSize);
  ASSERT_EQ(items.size(), 2u);
  std::map<std::string, const uint8_t*> by_name;
  for (const auto& item : items) by_name[FileNameOf(item.data())] = item.data();
  ASSERT_TRUE(by_name.count("WITHHEADER") && by_name.count("Legacy"));
  EXPECT_EQ(DisplayNameOf(by_name["WITHHEADER"]), u"My Save");  // from the header file
  const uint8_t* legacy = by_name["Legacy"];
  EXPECT_EQ(Be32(legacy), 1u);
  EXPECT_EQ(Be32(legacy + 4), kSavedGame);
  EXPECT_EQ(DisplayNameOf(legacy), u"Legacy");
  EXPECT_TRUE(LogContains("XamContentCreateEnumerator: added 2 items to enumerator"));

  // The aggregate enumerator shows what the header does not: the owner and the title.
  ASSERT_EQ(Call("__imp__XamContentAggregateCreateEnumerator", kUserXuid, 1, kSavedGame, 0, handle), 0u);
  // (The title named no creator for the item it made; the made-up descriptor names the user.)
  for (const auto& item : ReadAll(Read32(handle), 1, kAggregateDataSize)) {
    const bool made_up = FileNameOf(item.data()) == "Legacy";
    EXPECT_EQ(Be64(item.data() + 312), made_up ? kUserXuid : 0u) << FileNameOf(item.data());
    EXPECT_EQ(Be32(item.data() + 320), kTitleId) << FileNameOf(item.data());
  }
}

// A header file is read by its exact name, in another letter case, or through a link.
TEST_F(ContentManagerTest, ListingsReadHeadersWhateverTheirCaseOrLink) {
  for (const char* name : {"EXACT", "CASED", "LINKED"}) {
    std::u16string display = u"Slot ";
    display.append(name, name + std::strlen(name));
    ASSERT_EQ(Create("save", NewContentData(name, kSavedGame, display), kCreateNew).result, 0u);
    ASSERT_EQ(Close("save"), 0u);
  }
  const fs::path headers = HeaderFile("EXACT").parent_path();
  fs::rename(HeaderFile("CASED"), headers / "cased.HEADER");
  fs::rename(HeaderFile("LINKED"), content_root() / "kept.header");
  if (!MakeSymlink(content_root() / "kept.header", HeaderFile("LINKED"))) {
    fs::rename(content_root() / "kept.header", HeaderFile("LINKED"));  // a host without links: a plain header
  }
  Restart();

  const uint32_t size = Alloc(4), handle = Alloc(4);
  ASSERT_EQ(Call("__imp__XamContentCreateEnumerator", 0, 1, kSavedGame, 0, 8, size, handle), 0u);
  std::map<std::string, std::u16string> shown;
  for (const auto& item : ReadAll(Read32(handle), 8, kContentDataSize)) {
    shown[FileNameOf(item.data())] = DisplayNameOf(item.data());
  }
  // A made-up descriptor would show the directory name; the headers' names are these.
  EXPECT_EQ(shown, (std::map<std::string, std::u16string>{
                       {"CASED", u"Slot CASED"}, {"EXACT", u"Slot EXACT"}, {"LINKED", u"Slot LINKED"}}));
}

TEST_F(ContentManagerTest, HeaderOfCreatedContentIsTheDescriptorAndOpenGivesItsLicenseMask) {
  const uint32_t data = NewContentData("SAVE01", kSavedGame, u"Slot one");
  const Created created = Create("save", data, kCreateNew);
  ASSERT_EQ(created.result, 0u);
  EXPECT_EQ(created.license_mask, 0u);
  const std::string header = ReadFile(HeaderFile("SAVE01"));
  ASSERT_EQ(header.size(), 328u);
  EXPECT_EQ(std::memcmp(header.data(), Host(data), kContentDataSize), 0);
  EXPECT_EQ(Be64(reinterpret_cast<const uint8_t*>(header.data()) + 312), 0u);  // no creator given
  EXPECT_EQ(Be32(reinterpret_cast<const uint8_t*>(header.data()) + 320), kTitleId);
  ASSERT_EQ(Close("save"), 0u);

  // A header that carries a license mask (as installed content has) gives it back on open.
  xam::XCONTENT_AGGREGATE_DATA descriptor{};
  std::memcpy(&descriptor, header.data(), sizeof(descriptor));
  ASSERT_TRUE(manager().WriteHeader(kUserXuid, descriptor, 0x00C0FFEE));
  EXPECT_EQ(fs::file_size(HeaderFile("SAVE01")), 332u);
  const Created opened = Create("save", data, kOpenExisting);
  EXPECT_EQ(opened.result, 0u);
  EXPECT_EQ(opened.license_mask, 0x00C0FFEEu);
}

TEST_F(ContentManagerTest, ListingsSkipTemporariesAndSweepThoseOfGoneProcesses) {
  ASSERT_EQ(Create("save", NewContentData("SAVE01", kSavedGame, u"Slot one"), kCreateNew).result, 0u);
  ASSERT_EQ(Close("save"), 0u);
  ASSERT_TRUE(manager().SetPackageEnabled(Descriptor("SAVE01"), false, std::nullopt));
  ASSERT_TRUE(manager().SetPackageEnabled(Descriptor("SAVE01"), true, std::nullopt));
  // Left by a killed run (999999999 is beyond any process id): an item being removed, a header
  // and a thumbnail being replaced, a content state being rewritten.
  const std::string stale = ".orbxam-tmp.{}.999999999.7";
  const fs::path type_dir = ContentDir("SAVE01").parent_path();
  const fs::path stale_item = type_dir / fmt::format(fmt::runtime(stale), "SAVE02");
  WriteFile(stale_item / "progress.dat", "half removed");
  const fs::path stale_header = HeaderFile("SAVE01").parent_path() / fmt::format(fmt::runtime(stale), "SAVE01.header");
  WriteFile(stale_header, "half");
  const fs::path stale_thumbnail = ContentDir("SAVE01") / fmt::format(fmt::runtime(stale), "__thumbnail.png");
  WriteFile(stale_thumbnail, "half");
  const fs::path stale_state = content_root() / fmt::format(fmt::runtime(stale), "content_state.toml");
  WriteFile(stale_state, "[[pack");
  // One of this process's, in use: never listed, never swept.
  const fs::path live_item = type_dir / platform::MakeTemporaryName("SAVE03");
  fs::create_directories(live_item);
  Restart();

  EXPECT_EQ(EnumerateNames(), std::vector<std::string>{"SAVE01"});
  EXPECT_FALSE(fs::exists(stale_item));
  EXPECT_FALSE(fs::exists(stale_header));
  EXPECT_FALSE(fs::exists(stale_state));
  EXPECT_TRUE(fs::exists(live_item));
  EXPECT_TRUE(fs::exists(stale_thumbnail));  // inside the item: swept when it is opened

  ASSERT_EQ(Create("save", NewContentData("SAVE01"), kOpenExisting).result, 0u);
  EXPECT_FALSE(fs::exists(stale_thumbnail));
  EXPECT_EQ(ReadFile(HeaderFile("SAVE01")).size(), 328u);
  EXPECT_TRUE(fs::exists(StateFile()));
}

TEST_F(ContentManagerTest, EachOpenGetsItsOwnDevicePathAndRootNamesIgnoreCase) {
  const uint32_t data = NewContentData("SAVE01");
  ASSERT_EQ(Create("save", data, kOpenAlways).result, 0u);
  EXPECT_EQ(host().vfs.ResolveLink("save:"), "\\Device\\Content\\1\\");
  EXPECT_TRUE(HasContentMount());
  EXPECT_EQ(Create("SAVE", NewContentData("OTHER"), kOpenAlways).result, 183u);  // the root is open
  EXPECT_EQ(Close("Save"), 0u);
  EXPECT_EQ(host().vfs.ResolveLink("save:"), std::nullopt);
  EXPECT_FALSE(HasContentMount());
  EXPECT_EQ(Close("save"), 2u);
  ASSERT_EQ(Create("save", data, kOpenExisting).result, 0u);
  EXPECT_EQ(host().vfs.ResolveLink("save:"), "\\Device\\Content\\2\\");
  ASSERT_EQ(Create("other", NewContentData("OTHER"), kOpenAlways).result, 0u);
  EXPECT_EQ(host().vfs.ResolveLink("other:"), "\\Device\\Content\\3\\");
}

TEST_F(ContentManagerTest, ClosingARootClosesTheTitlesFilesUnderIt) {
  ASSERT_EQ(Create("save", NewContentData("SAVE01"), kOpenAlways).result, 0u);
  ASSERT_EQ(Create("keep", NewContentData("SAVE02"), kOpenAlways).result, 0u);
  auto open = [&](std::string_view path) {
    auto file = host().vfs.OpenFile(path, {.disposition = kernel::CreateDisposition::kOpenIf,
                                           .desired_access = kernel::kAccessGenericWrite,
                                           .file = 1});
    EXPECT_TRUE(file) << path;
    auto handle = host().objects.CreateFileHandle(std::move(*file));
    return handle.value_or(0);
  };
  const uint32_t under = open("save:\\slot.dat");
  const uint32_t other = open("keep:\\slot.dat");
  ASSERT_EQ(Close("save"), 0u);
  EXPECT_FALSE(host().objects.Lookup(under));
  EXPECT_TRUE(host().objects.Lookup(other));
  EXPECT_TRUE(fs::exists(ContentDir("SAVE01") / "slot.dat"));
}

TEST_F(ContentManagerTest, ARootWhoseNameIsLinkedElsewhereIsRefusedAndLeavesThatLinkAlone) {
  const fs::path game = work_dir() / "game";
  fs::create_directories(game);
  ASSERT_TRUE(host().vfs.MountDirectory("\\Device\\Game\\", game));
  ASSERT_TRUE(host().vfs.CreateLink("game:", "\\Device\\Game\\"));
  auto file = host().vfs.OpenFile("game:\\default.xex", {.disposition = kernel::CreateDisposition::kOpenIf,
                                                        .desired_access = kernel::kAccessGenericWrite,
                                                        .file = 1});
  ASSERT_TRUE(file);
  const uint32_t game_file = host().objects.CreateFileHandle(std::move(*file)).value_or(0);

  // Refused: the title's files would go to the game device instead of the item.
  const Created refused = Create("game", NewContentData("SAVE01"), kOpenAlways);
  EXPECT_EQ(refused.result, 183u);
  EXPECT_EQ(refused.disposition, 1u);
  EXPECT_FALSE(fs::exists(ContentDir("SAVE01")));
  EXPECT_FALSE(fs::exists(HeaderFile("SAVE01")));
  EXPECT_FALSE(HasContentMount());
  EXPECT_EQ(Close("game"), 2u);
  EXPECT_EQ(host().vfs.ResolveLink("game:"), "\\Device\\Game\\");
  EXPECT_TRUE(host().objects.Lookup(game_file));
}

TEST_F(ContentManagerTest, OpenContentCannotBeDeletedUnderAnyOfItsNames) {
  const uint32_t data = NewContentData("SAVE01");
  ASSERT_EQ(Create("save", data, kCreateNew).result, 0u);
  WriteFile(ContentDir("SAVE01") / "slot.dat", "progress");
  const TreeSnapshot before = SnapshotTree(content_root());

  EXPECT_EQ(Call("__imp__XamContentDelete", 0, data, 0), 5u);
  // The same item named as an enumeration hands it out: explicit owner and title, another case
  // and another device id.
  const uint32_t named = NewAggregateData("save01", kSavedGame, kUserXuid, kTitleId);
  Write32(named, 2);
  EXPECT_EQ(Call("__imp__XamContentDeleteInternal", named, 0), 5u);
  EXPECT_FALSE(manager().DeleteContent(kUserXuid, *reinterpret_cast<xam::XCONTENT_AGGREGATE_DATA*>(Host(named))));
  EXPECT_EQ(SnapshotTree(content_root()), before);

  ASSERT_EQ(Close("save"), 0u);
  EXPECT_EQ(Call("__imp__XamContentDelete", 0, data, 0), 0u);
  EXPECT_FALSE(fs::exists(ContentDir("SAVE01")));
  EXPECT_FALSE(fs::exists(HeaderFile("SAVE01")));
  EXPECT_EQ(Call("__imp__XamContentDelete", 0, data, 0), 2u);  // nothing left to delete
}

// A player's link inside an item (a junction to another folder, say) goes with the item; what
// it points to stays, also when the link is the item's only way to it.
TEST_F(ContentManagerTest, DeletingAnItemRemovesLinksInsideItAndNotWhatTheyPointTo) {
  const fs::path outside = work_dir() / "elsewhere";
  fs::create_directories(outside / "deep");
  WriteFile(outside / "deep" / "photo.png", "keep me");
  WriteFile(outside / "notes.txt", "keep me too");
  const uint32_t data = NewContentData("SAVE01");
  ASSERT_EQ(Create("save", data, kCreateNew).result, 0u);
  ASSERT_EQ(Close("save"), 0u);
  fs::create_directories(ContentDir("SAVE01") / "sub");
  WriteFile(ContentDir("SAVE01") / "sub" / "slot.dat", "progress");
  if (!MakeSymlink(outside, ContentDir("SAVE01") / "sub" / "folder") ||
      !MakeSymlink(outside / "notes.txt", ContentDir("SAVE01") / "notes")) {
    GTEST_SKIP() << "this host makes no symbolic links here";
  }

  EXPECT_EQ(Call("__imp__XamContentDelete", 0, data, 0), 0u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(ContentDir("SAVE01"))));
  EXPECT_EQ(ReadFile(outside / "deep" / "photo.png"), "keep me");
  EXPECT_EQ(ReadFile(outside / "notes.txt"), "keep me too");
}

TEST_F(ContentManagerTest, ThumbnailsAreKeptInsideTheItem) {
  const uint32_t data = NewContentData("SAVE01");
  const uint32_t image = Alloc(4000);
  for (uint32_t i = 0; i < 4000; ++i) Host(image)[i] = static_cast<uint8_t>(i * 7);
  // No item, no thumbnail: nothing is made for it.
  EXPECT_EQ(Call("__imp__XamContentSetThumbnail", 0, data, image, 4000, 0), 2u);
  EXPECT_FALSE(fs::exists(ContentDir("SAVE01")));

  ASSERT_EQ(Create("save", data, kCreateNew).result, 0u);
  const uint32_t ov = NewOverlapped();
  EXPECT_EQ(Call("__imp__XamContentSetThumbnail", 0, data, image, 4000, ov), 997u);
  EXPECT_EQ(Overlapped(ov).result, 0u);
  EXPECT_EQ(fs::file_size(ContentDir("SAVE01") / "__thumbnail.png"), 4000u);

  const uint32_t size = Alloc(4);
  const uint32_t small = Alloc(100);
  Write32(size, 100);
  EXPECT_EQ(Call("__imp__XamContentGetThumbnail", 0, data, small, size, 0), 122u);
  EXPECT_EQ(Read32(size), 4000u);
  Write32(size, 0);
  EXPECT_EQ(Call("__imp__XamContentGetThumbnail", 0, data, 0, size, 0), 0u);  // size only
  EXPECT_EQ(Read32(size), 4000u);
  const uint32_t big = Alloc(4096);
  Write32(size, 4096);
  EXPECT_EQ(Call("__imp__XamContentGetThumbnail", 0, data, big, size, 0), 0u);
  EXPECT_EQ(Read32(size), 4000u);
  EXPECT_EQ(std::memcmp(Host(big), Host(image), 4000), 0);

  const uint32_t missing = NewContentData("NOPE");
  Write32(size, 4096);
  EXPECT_EQ(Call("__imp__XamContentGetThumbnail", 0, missing, big, size, 0), 2u);
  EXPECT_EQ(Read32(size), 0u);
}

TEST_F(ContentManagerTest, ListenersHearOfDeletionsAndTheirGuardsMayOutliveTheTitle) {
  std::atomic<int> calls{0};
  ScopeGuard first = manager().AddChangeListener([&] { ++calls; });
  ScopeGuard second = manager().AddChangeListener([&] { calls += 10; });
  const uint32_t data = NewContentData("SAVE01");
  ASSERT_EQ(Create("save", data, kCreateNew).result, 0u);
  ASSERT_EQ(Close("save"), 0u);
  EXPECT_EQ(calls, 0);
  ASSERT_EQ(Call("__imp__XamContentDelete", 0, data, 0), 0u);
  EXPECT_EQ(calls, 11);
  second = ScopeGuard();
  ASSERT_EQ(Create("save", data, kCreateNew).result, 0u);
  ASSERT_EQ(Close("save"), 0u);
  ASSERT_EQ(Call("__imp__XamContentDelete", 0, data, 0), 0u);
  EXPECT_EQ(calls, 12);
  StopTitle();
  first = ScopeGuard();  // the manager is gone: the guard ends quietly
}

TEST_F(ContentManagerTest, TitleServicesAnswerFromTheRunningModule) {
  EXPECT_EQ(module().title_services()->GetTitleId(), kTitleId);
  EXPECT_EQ(manager().GetProfileDirectory(), content_root() / "4F524258" / "profile" / "User");
  std::unique_ptr<kernel::ITitleData> data;
  EXPECT_FALSE(module().title_services()->GetTitleResource(data));  // this title has no resource
  auto info = manager().ReadPackageInfo(work_dir() / "package", nullptr);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().kind(), ErrorCode::kNotFound);  // the package services' own error, unchanged
  EXPECT_TRUE(manager().ListInstalledPackages(xam::kRunningTitle).empty());
}

}  // namespace
}  // namespace orb::testkit
