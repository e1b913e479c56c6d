// XamContentCreate and its siblings: the creation dispositions row by row, the undo of a
// half-made item, and creation through an XOVERLAPPED.

#include "content/content_fixture.h"
#include "testkit/console_codes.h"
#include "testkit/sync.h"

namespace orb::testkit {
namespace {

// Drives the creation exports with descriptors and strings placed in guest memory, then checks the
// outcome from three sides: the returned code and out words, the directories and headers under the
// content root, and the device link named after the root. Tests that need an older item call
// MakeExisting, whose progress.dat acts as a marker: if it survives the item was opened or left
// alone, if it is gone the item was replaced. Create fills its out words with 0xCCCCCCCC first, so
// finding that value afterwards means the export never wrote the word. A mounted root stays taken
// until it is closed, so the order of Create and Close calls decides many of the expected results.
class ContentCreateTest : public ContentFixture {
 protected:
  // An existing saved game SAVE01 with one file of progress in it.
  void MakeExisting() {
    // A failing ASSERT returns from this helper only; the calling test is marked as failed but
    // still runs on.
    ASSERT_EQ(Create("save", NewContentData("SAVE01"), kCreateNew).result, 0u);
    ASSERT_EQ(Close("save"), 0u);
    // The marker goes in through the host file system after the close, so the item is unmounted
    // and the caller may open it under whichever root it likes.
    WriteFile(ContentDir("SAVE01") / "progress.dat", "level 9");
  }
};

TEST_F(ContentCreateTest, EachDispositionOnPresentAndMissingContent) {
  struct Row {
    uint32_t flags;
    bool exists_before;
    uint32_t result;
    // 1 when the item was made or replaced, 2 when the old one was opened, 0 in the rows that
    // fail.
    uint32_t disposition;
    bool exists_after;
    bool progress_kept;  // the old file survived
  };
  // Each valid disposition appears once without and once with the item. For example, kCreateAlways
  // on a present item gives result 0 and disposition 1 with progress.dat gone, while kOpenAlways
  // gives disposition 2 and keeps it. The last two rows use low bits that name no disposition: 87
  // comes back and the tree stays as it was.
  const Row rows[] = {
      {kCreateNew, false, 0, 1, true, false},
      {kCreateNew, true, 183, 0, true, true},
      {kCreateAlways, false, 0, 1, true, false},
      {kCreateAlways, true, 0, 1, true, false},
      {kOpenExisting, false, 3, 0, false, false},
      {kOpenExisting, true, 0, 2, true, true},
      {kOpenAlways, false, 0, 1, true, false},
      {kOpenAlways, true, 0, 2, true, true},
      {kTruncateExisting, false, 3, 0, false, false},
      {kTruncateExisting, true, 0, 1, true, false},
      {0x00100003, true, 0, 2, true, true},  // only the low 4 bits count
      {0, true, 87, 0, true, true},
      {6, false, 87, 0, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("flags {:08X}, {}", row.flags, row.exists_before ? "present" : "missing"));
    std::error_code ec;
    // Each row starts from an empty root, or the item left by the row before would decide its
    // result. The error code overload keeps a failed removal from throwing.
    fs::remove_all(content_root(), ec);
    fs::create_directories(content_root());
    if (row.exists_before) MakeExisting();
    const Created created = Create("save", NewContentData("SAVE01"), row.flags);
    EXPECT_EQ(created.result, row.result);
    EXPECT_EQ(created.disposition, row.disposition);
    // The mask is written on success only; a refused call leaves the fill value from Create,
    // although it does write the disposition.
    EXPECT_EQ(created.license_mask, row.result == 0 ? 0u : 0xCCCCCCCCu);
    EXPECT_EQ(fs::exists(ContentDir("SAVE01")), row.exists_after);
    EXPECT_EQ(fs::exists(ContentDir("SAVE01") / "progress.dat"), row.progress_kept);
    if (row.exists_after && row.result == 0) {
      // 328 is kAggregateDataSize: the 308 bytes of content data and 20 more, which hold the
      // creator at 312 and the title at 320.
      EXPECT_EQ(fs::file_size(HeaderFile("SAVE01")), 328u);
    }
    EXPECT_EQ(host().vfs.ResolveLink("save:").has_value(), row.result == 0);
    // The result is ignored because refused rows have no root to close. After the others the close
    // is needed: a "save" still mounted would get in the way of the next row's kCreateNew.
    Close("save");
  }
}

TEST_F(ContentCreateTest, RecreatingContentOpenUnderTheSameRootClosesItFirst) {
  MakeExisting();
  ASSERT_EQ(Create("save", NewContentData("SAVE01"), kOpenExisting).result, 0u);
  // There is no Close in between: the export itself has to drop the mount of this same item under
  // this same root before it can replace the files.
  const Created recreated = Create("save", NewContentData("SAVE01"), kCreateAlways);
  EXPECT_EQ(recreated.result, 0u);
  EXPECT_EQ(recreated.disposition, 1u);
  EXPECT_FALSE(fs::exists(ContentDir("SAVE01") / "progress.dat"));
  EXPECT_TRUE(LogContains("[xam] info: XamContentCreate: closed the open save before recreating it"));
  // This close succeeds only if the recreation left "save" mounted again.
  ASSERT_EQ(Close("save"), 0u);

  // The recreation removed the marker, so it is written anew; otherwise its absence after the
  // truncation would prove nothing.
  WriteFile(ContentDir("SAVE01") / "progress.dat", "level 1");
  ASSERT_EQ(Create("save", NewContentData("SAVE01"), kOpenExisting).result, 0u);
  EXPECT_EQ(Create("save", NewContentData("SAVE01"), kTruncateExisting).result, 0u);
  EXPECT_TRUE(LogContains("XamContentCreate: closed the open save before truncating it"));
  EXPECT_FALSE(fs::exists(ContentDir("SAVE01") / "progress.dat"));
}

TEST_F(ContentCreateTest, ReplacingContentOpenUnderAnotherRootIsRefusedAndKeepsIt) {
  MakeExisting();
  ASSERT_EQ(Create("other", NewContentData("SAVE01"), kOpenExisting).result, 0u);
  // Both dispositions would throw the old files away while "other" still has them open. Only a
  // mount under the caller's own root is closed automatically, so here the answer is 5 with
  // disposition 0.
  for (uint32_t flags : {kCreateAlways, kTruncateExisting}) {
    const Created refused = Create("save", NewContentData("SAVE01"), flags);
    EXPECT_EQ(refused.result, 5u);
    EXPECT_EQ(refused.disposition, 0u);
    EXPECT_EQ(ReadFile(ContentDir("SAVE01") / "progress.dat"), "level 9");
  }
  // A failed open still reports what it tried, and gives no license mask.
  const Created busy = Create("other", NewContentData("SAVE02"), kOpenAlways);
  // "other" is still mounted on SAVE01, so the root name is the obstacle here. SAVE02 does not
  // exist and kOpenAlways would have made it, hence disposition 1; the next call would have opened
  // the existing SAVE01, hence 2.
  EXPECT_EQ(busy.result, 183u);
  EXPECT_EQ(busy.disposition, 1u);
  EXPECT_EQ(busy.license_mask, 0xCCCCCCCCu);
  const Created busy_open = Create("other", NewContentData("SAVE01"), kOpenExisting);
  EXPECT_EQ(busy_open.result, 183u);
  EXPECT_EQ(busy_open.disposition, 2u);
}

TEST_F(ContentCreateTest, AHeaderThatCannotBeWrittenLeavesNoItem) {
  // A directory where the header file belongs: the atomic write cannot replace it.
  fs::create_directories(HeaderFile("SAVE01"));
  // The file inside keeps the directory from being removed as an empty one to make room for the
  // header.
  WriteFile(HeaderFile("SAVE01") / "blocker", "");
  const Created created = Create("save", NewContentData("SAVE01"), kCreateNew);
  EXPECT_EQ(created.result, 2u);
  EXPECT_EQ(created.disposition, 1u);
  EXPECT_EQ(created.license_mask, 0xCCCCCCCCu);
  // The header is written before the item appears: no item was ever made.
  EXPECT_FALSE(fs::exists(ContentDir("SAVE01")));
  // Either outcome is fine for the type directory, absent or empty; an entry in it would be a
  // remnant of the failed creation.
  EXPECT_TRUE(!fs::exists(ContentDir("SAVE01").parent_path()) || fs::is_empty(ContentDir("SAVE01").parent_path()));
  EXPECT_EQ(host().vfs.ResolveLink("save:"), std::nullopt);
  // The root was never mounted, so closing it reports 2, as for an unknown name.
  EXPECT_EQ(Close("save"), 2u);
  EXPECT_FALSE(HasContentMount());
}

TEST_F(ContentCreateTest, ARootNameLinkedElsewhereIsRefusedAndNothingIsCreatedOrLost) {
  // The title's game: device, and a link the host made for a device of its own.
  const fs::path game = work_dir() / "game";
  fs::create_directories(game);
  ASSERT_TRUE(host().vfs.MountDirectory("\\Device\\Game\\", game));
  ASSERT_TRUE(host().vfs.CreateLink("game:", "\\Device\\Game\\"));
  ASSERT_TRUE(host().vfs.CreateLink("update:", "\\Device\\Game\\"));
  MakeExisting();  // SAVE01 with progress.dat

  struct Row {
    const char* root;
    const char* item;
    uint32_t flags;
    // What the call would have done had the root been free: 1 for making or replacing the item, 2
    // for opening it.
    uint32_t disposition;
  };
  // The rows pair present and missing items with the dispositions, since a check made too late
  // would show as a lost SAVE01 or a stray SAVE02. "GAME" must collide with "game:" as well, so
  // case does not matter in the comparison.
  const Row rows[] = {
      {"game", "SAVE02", kCreateNew, 1},        {"game", "SAVE01", kCreateAlways, 1},
      {"game", "SAVE02", kCreateAlways, 1},     {"game", "SAVE01", kOpenExisting, 2},
      {"game", "SAVE02", kOpenAlways, 1},       {"game", "SAVE01", kOpenAlways, 2},
      {"game", "SAVE01", kTruncateExisting, 1}, {"GAME", "SAVE01", kCreateAlways, 1},
      {"update", "SAVE02", kOpenAlways, 1},     {"update", "SAVE01", kTruncateExisting, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("root {}, item {}, flags {}", row.root, row.item, row.flags));
    const TreeSnapshot before = SnapshotTree(content_root());
    const Created created = Create(row.root, NewContentData(row.item), row.flags);
    EXPECT_EQ(created.result, 183u);
    EXPECT_EQ(created.disposition, row.disposition);
    EXPECT_EQ(created.license_mask, 0xCCCCCCCCu);
    // An existing item keeps its files; a missing one is not made, header included.
    EXPECT_EQ(SnapshotTree(content_root()), before);
    EXPECT_EQ(ReadFile(ContentDir("SAVE01") / "progress.dat"), "level 9");
    EXPECT_FALSE(fs::exists(ContentDir("SAVE02")));
    EXPECT_FALSE(fs::exists(HeaderFile("SAVE02")));
    EXPECT_FALSE(HasContentMount());
    // Close must not take the host's link for a content root: it answers 2, and the links are
    // checked again after the loop.
    EXPECT_EQ(Close(row.root), 2u);
  }
  EXPECT_EQ(host().vfs.ResolveLink("game:"), "\\Device\\Game\\");
  EXPECT_EQ(host().vfs.ResolveLink("update:"), "\\Device\\Game\\");
  EXPECT_TRUE(LogContains("[system] error: content root 'game:' is not linked, link 'game:' exists already"));

  // The host's own call is refused the same way.
  xam::XCONTENT_AGGREGATE_DATA fresh;
  // The guest record is copied byte for byte, so its fields keep the guest's byte order in the
  // host structure.
  std::memcpy(&fresh, Host(NewAggregateData("SAVE03", kSavedGame, 0, 0xFFFFFFFF)), sizeof(fresh));
  const auto refused = manager().CreateContent("game", kUserXuid, fresh);
  ASSERT_FALSE(refused);
  // The manager reports an error value rather than a result code; converted, it gives the same 183
  // as the export.
  EXPECT_EQ(kernel::ToXResult(refused.error(), 0), 183u);
  EXPECT_FALSE(fs::exists(ContentDir("SAVE03")));
  EXPECT_FALSE(fs::exists(HeaderFile("SAVE03")));
}

TEST_F(ContentCreateTest, DisabledContentIsNotFoundButNotReplaced) {
  MakeExisting();
  // The entry has to match the item in title, type and file name: kTitleId, kSavedGame and SAVE01.
  WriteFile(StateFile(), "[[package]]\ntitle_id = 0x4F524258\ncontent_type = 1\nfile_name = \"SAVE01\"\nenabled = false\n");
  Restart();
  const Created created = Create("save", NewContentData("SAVE01"), kCreateNew);
  EXPECT_EQ(created.result, 183u);  // the directory is there
  EXPECT_EQ(created.disposition, 1u);
  EXPECT_EQ(Create("save", NewContentData("SAVE01"), kOpenExisting).result, 3u);
  // A disabled item looks missing to an open, which gets 3, yet it still occupies its name.
  // Treating it as missing here too would overwrite the saved game.
  EXPECT_EQ(Create("save", NewContentData("SAVE01"), kCreateAlways).result, 183u);
  EXPECT_EQ(ReadFile(ContentDir("SAVE01") / "progress.dat"), "level 9");
}

TEST_F(ContentCreateTest, MarketplaceContentBelongsToTheSharedUser) {
  const Created created = Create("dlc", NewContentData("PACK01", kMarketplace), kOpenAlways);
  EXPECT_EQ(created.result, 0u);
  EXPECT_TRUE(fs::is_directory(ContentDir("PACK01", kMarketplace, 0)));
  EXPECT_TRUE(fs::exists(HeaderFile("PACK01", kMarketplace, 0)));
  // The call came from user 0, but the item is filed under XUID 0, so not even an empty title
  // directory may appear for the signed-in user.
  EXPECT_FALSE(fs::exists(TitleDir(kUserXuid)));
}

TEST_F(ContentCreateTest, TheExVariantTakesItsOverlappedFromTheStackAndInternalTakesAnOwner) {
  const uint32_t ov = NewOverlapped();
  const uint32_t disposition = Alloc(4), mask = Alloc(4);
  // The overlapped is the ninth argument. The PowerPC calling convention passes the first eight in
  // registers, so this one has to be fetched from the stack; 997 shows that it was found.
  EXPECT_EQ(Call("__imp__XamContentCreateEx", 0, NewRoot("save"), NewContentData("SAVE01"), kOpenAlways, disposition,
                 mask, 0x10000, 0x100000, ov),
            997u);
  host().overlapped.Drain();
  EXPECT_EQ(Overlapped(ov).result, 0u);
  EXPECT_EQ(Overlapped(ov).length, 1u);
  EXPECT_EQ(Read32(disposition), 1u);
  ASSERT_EQ(Close("save"), 0u);

  const uint64_t other_user = 0xE000000000000042ull;
  const uint32_t owned = NewAggregateData("SAVE02", kSavedGame, other_user, kTitleId);
  EXPECT_EQ(Call("__imp__XamContentCreateInternal", NewRoot("theirs"), owned, kOpenAlways, disposition, mask, 0, 0, 0),
            0u);
  EXPECT_TRUE(fs::is_directory(ContentDir("SAVE02", kSavedGame, other_user)));
  // Offset 312 holds the creator. The temporary string from ReadFile lives until the end of the
  // full expression, so the pointer is still valid when Be64 reads it.
  EXPECT_EQ(Be64(reinterpret_cast<const uint8_t*>(ReadFile(HeaderFile("SAVE02", kSavedGame, other_user)).data()) + 312),
            other_user);
}

TEST_F(ContentCreateTest, OverlappedCreationCompletesLaterWithTheRootNameItWasGiven) {
  // Hold both dispatcher workers so the creation waits in the queue.
  Latch release(1);
  // Counts the workers that have started; the creation may be dispatched only when both are stuck
  // in release.wait(), or a free one could run it before the checks below.
  Latch holding(2);
  for (int i = 0; i < 2; ++i) {
    host().overlapped.Dispatch(
        NewOverlapped(),
        [&] {
          holding.count_down();
          release.wait();
          return kernel::CompletionRecord{};
        },
        nullptr, nullptr);
  }
  holding.wait();
  const uint32_t ov = NewOverlapped();
  const uint32_t disposition = Alloc(4), mask = Alloc(4);
  Write32(disposition, 0xCCCCCCCC);
  const uint32_t root = NewRoot("save");
  EXPECT_EQ(Call("__imp__XamContentCreate", 0, root, NewContentData("SAVE01"), kOpenAlways, disposition, mask, ov),
            997u);
  // The export clears the word before it returns, while the creation is still queued; the fill
  // value above makes that visible.
  EXPECT_EQ(Read32(disposition), 0u);
  EXPECT_EQ(Overlapped(ov).result, 997u);
  WriteString(root, "junk");  // the title reuses its buffer once the call has returned
  release.count_down();
  host().overlapped.Drain();
  EXPECT_EQ(Overlapped(ov).result, 0u);
  EXPECT_EQ(Overlapped(ov).length, 1u);  // the disposition is the transferred length
  EXPECT_EQ(Overlapped(ov).extended_error, 0u);  // no extended error
  EXPECT_EQ(Read32(disposition), 1u);
  EXPECT_EQ(Read32(mask), 0u);
  // The link carries the name from the time of the call, so the queued work did not go back to the
  // guest buffer, which says "junk" by now.
  EXPECT_TRUE(host().vfs.ResolveLink("save:").has_value());
  EXPECT_FALSE(host().vfs.ResolveLink("junk:").has_value());

  // A failure completes with the result and its HRESULT.
  const uint32_t failed = NewOverlapped();
  // "save" is still mounted on SAVE01, so this creation fails on the busy root, not on an existing
  // item.
  EXPECT_EQ(Call("__imp__XamContentCreate", 0, NewRoot("save"), NewContentData("SAVE02"), kCreateNew, disposition, mask,
                 failed),
            997u);
  host().overlapped.Drain();
  EXPECT_EQ(Overlapped(failed).result, 183u);
  // The low 16 bits carry the result: 0xB7 is 183.
  EXPECT_EQ(Overlapped(failed).extended_error, 0x800700B7u);
  EXPECT_EQ(Overlapped(failed).length, 1u);
}

}  // namespace
}  // namespace orb::testkit
