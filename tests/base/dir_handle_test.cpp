// Directory handles: entries named relative to an open directory.
#include "base/platform/dir_handle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/string_util.h"
#include "testkit/temp_dir.h"

namespace orb::platform {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> Bytes(std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); }

class DirHandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = DirHandle::Open(temp_.path());
    // A fatal failure in SetUp keeps the test body from running with an unopened handle.
    ASSERT_TRUE(opened.has_value()) << opened.error();
    dir_ = *opened;
  }
  // Sorting makes the result independent of the order in which the host lists entries. A failed
  // listing is recorded as a test failure and returned as empty.
  std::vector<std::string> Sorted() const {
    auto names = dir_.ListAt();
    EXPECT_TRUE(names.has_value());
    std::vector<std::string> out = names ? *names : std::vector<std::string>{};
    std::sort(out.begin(), out.end());
    return out;
  }
  // Makes a new file, writes the content from offset 0 and hands the open descriptor to the
  // caller. An existing name fails because of create_new, and the caller then gets an invalid
  // descriptor. Tests that need just the file let the result go out of scope, which closes it.
  UniqueFd Create(std::string_view name, std::string_view content) {
    FileOpenMode mode;
    mode.read = mode.write = mode.create_new = true;
    auto fd = dir_.OpenFileAt(name, mode);
    EXPECT_TRUE(fd.has_value()) << name << ": " << (fd ? 0 : fd.error());
    if (!fd) return UniqueFd();
    auto put = WriteFileAt(fd->get(), Bytes(content), 0);
    EXPECT_TRUE(put.has_value());
    return std::move(*fd);
  }

  // Declared before dir_ so that it is destroyed after it: members go in reverse order, and the
  // handle is released before the temporary directory object.
  testkit::TempDir temp_{"orbbase-dir-handle"};
  DirHandle dir_;
};

TEST_F(DirHandleTest, FilesAreCreatedReadWrittenAndTruncatedByName) {
  UniqueFd fd = Create("save.dat", "0123456789");
  ASSERT_TRUE(fd.valid());
  // Creating the same name again fails: the first one is not touched.
  FileOpenMode again;
  again.write = again.create_new = true;
  auto second = dir_.OpenFileAt("save.dat", again);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), EEXIST);

  // The file holds 10 bytes, so writing two at offset 12 leaves bytes 10 and 11 as zeros and makes
  // the size 14.
  ASSERT_TRUE(WriteFileAt(fd.get(), Bytes("AB"), 12).has_value());  // past the end: a gap of zeros
  std::vector<uint8_t> buffer(32, 0xEE);
  auto got = ReadFileAt(fd.get(), buffer, 8);
  ASSERT_TRUE(got.has_value());
  // From offset 8 there are 14 - 8 = 6 bytes left, so a 32-byte buffer gets a short read and not
  // an error.
  ASSERT_EQ(*got, 6u);
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 6), (std::vector<uint8_t>{'8', '9', 0, 0, 'A', 'B'}));
  auto past_end = ReadFileAt(fd.get(), buffer, 100);
  ASSERT_TRUE(past_end.has_value());
  // Reading wholly past the end succeeds with a count of 0.
  EXPECT_EQ(*past_end, 0u);

  ASSERT_TRUE(TruncateFile(fd.get(), 4).has_value());
  auto stat = StatFile(fd.get());
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->kind, EntryKind::kRegular);
  EXPECT_EQ(stat->size, 4u);
  ASSERT_TRUE(SyncFile(fd.get()).has_value());
  // Assigning an empty descriptor closes the file, so the lookups by name below run with no
  // descriptor of it open here.
  fd = UniqueFd();

  auto by_name = dir_.StatAt("save.dat");
  ASSERT_TRUE(by_name.has_value());
  EXPECT_EQ(by_name->size, 4u);
  auto missing = dir_.StatAt("absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), ENOENT);
}

TEST_F(DirHandleTest, NamesThatAreNoSingleEntryAreRefused) {
  // The explicit length 3 keeps the zero byte inside the last name; built from the literal alone,
  // the string would stop at "a".
  for (const std::string& name : {std::string(), std::string("a/b"), std::string("a\0b", 3)}) {
    auto stat = dir_.StatAt(name);
    ASSERT_FALSE(stat.has_value()) << name;
    EXPECT_EQ(stat.error(), EINVAL) << name;
    auto made = dir_.MkdirAt(name);
    ASSERT_FALSE(made.has_value()) << name;
    EXPECT_EQ(made.error(), EINVAL) << name;
  }
  // None of the refused calls may have left an entry behind, such as a truncated "a".
  EXPECT_EQ(Sorted(), std::vector<std::string>{});
}

TEST_F(DirHandleTest, DirectoriesAreMadeListedAndRemoved) {
  ASSERT_TRUE(dir_.MkdirAt("Content").has_value());
  auto made_again = dir_.MkdirAt("Content");
  ASSERT_FALSE(made_again.has_value());
  EXPECT_EQ(made_again.error(), EEXIST);

  {
    auto content = dir_.OpenAt("Content");
    ASSERT_TRUE(content.has_value());
    ASSERT_TRUE(content->MkdirAt("Sub").has_value());
    auto sub = content->OpenAt("Sub");
    ASSERT_TRUE(sub.has_value());
    FileOpenMode mode;
    mode.write = mode.create_new = true;
    // The returned descriptor is a temporary and closes at the end of the statement. The handles
    // for Content and Sub close with the enclosing block, before the tree is removed.
    ASSERT_TRUE(sub->OpenFileAt("deep.bin", mode).has_value());
    ASSERT_TRUE(sub->OpenFileAt("deeper.bin", mode).has_value());
  }
  { UniqueFd a = Create("top.bin", "t"); }

  // Opening with the wrong call fails by kind: a directory opened as a file gives EISDIR, a file
  // opened as a directory gives ENOTDIR.
  auto as_file = dir_.OpenFileAt("Content", FileOpenMode{.read = true});
  ASSERT_FALSE(as_file.has_value());
  EXPECT_EQ(as_file.error(), EISDIR);
  auto as_directory = dir_.OpenAt("top.bin");
  ASSERT_FALSE(as_directory.has_value());
  EXPECT_EQ(as_directory.error(), ENOTDIR);
  // RmdirAt takes empty directories only and UnlinkAt refuses directories altogether, which leaves
  // RemoveTreeAt for a directory with content.
  auto not_empty = dir_.RmdirAt("Content");
  ASSERT_FALSE(not_empty.has_value());
  EXPECT_EQ(not_empty.error(), ENOTEMPTY);
  auto unlink_directory = dir_.UnlinkAt("Content");
  ASSERT_FALSE(unlink_directory.has_value());
  EXPECT_EQ(unlink_directory.error(), EISDIR);

  EXPECT_EQ(Sorted(), (std::vector<std::string>{"Content", "top.bin"}));
  auto kind = dir_.StatAt("Content");
  ASSERT_TRUE(kind.has_value());
  EXPECT_EQ(kind->kind, EntryKind::kDirectory);

  // Content, Sub and the two files in Sub.
  auto removed = dir_.RemoveTreeAt("Content");
  ASSERT_TRUE(removed.has_value()) << removed.error();
  // The count includes the named directory itself: Content, Sub, deep.bin and deeper.bin make 4.
  EXPECT_EQ(*removed, 4u);
  ASSERT_TRUE(dir_.UnlinkAt("top.bin").has_value());
  EXPECT_EQ(Sorted(), std::vector<std::string>{});
}

TEST_F(DirHandleTest, RenamesReplaceOnlyWhenAsked) {
  { UniqueFd a = Create("a.bin", "new"); }
  { UniqueFd b = Create("b.bin", "old"); }
  ASSERT_TRUE(dir_.MkdirAt("other").has_value());
  auto other = dir_.OpenAt("other");
  ASSERT_TRUE(other.has_value());

  // Without the replace flag an existing target gives EEXIST, and a.bin must still be there for
  // the rename that follows.
  auto refused = dir_.RenameAt("a.bin", dir_, "b.bin", false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), EEXIST);
  ASSERT_TRUE(dir_.SetReadOnlyAt("b.bin", true).has_value());
  // Over a read-only file too, as a title's replace of its own save does.
  ASSERT_TRUE(dir_.RenameAt("a.bin", dir_, "b.bin", true).has_value());
  // The target directory is a handle of its own, so a file can move between directories; here
  // b.bin leaves dir_ and becomes moved.bin in other.
  ASSERT_TRUE(dir_.RenameAt("b.bin", *other, "moved.bin", false).has_value());
  EXPECT_EQ(Sorted(), std::vector<std::string>{"other"});

  auto fd = other->OpenFileAt("moved.bin", FileOpenMode{.read = true});
  ASSERT_TRUE(fd.has_value());
  std::vector<uint8_t> buffer(8);
  auto got = ReadFileAt(fd->get(), buffer, 0);
  ASSERT_TRUE(got.has_value());
  // The content is that of a.bin, which shows that the replacing rename put the source's data
  // under the target name.
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + *got), "new");
}

TEST_F(DirHandleTest, ReadOnlyAndTimesAreSetByName) {
  { UniqueFd a = Create("profile", "p"); }
  ASSERT_TRUE(dir_.SetReadOnlyAt("profile", true).has_value());
  auto stat = dir_.StatAt("profile");
  ASSERT_TRUE(stat.has_value());
  // The read-only flag is seen through the owner's write permission, which has to return when the
  // flag is cleared.
  EXPECT_FALSE(stat->owner_writable);
  ASSERT_TRUE(dir_.SetReadOnlyAt("profile", false).has_value());
  stat = dir_.StatAt("profile");
  ASSERT_TRUE(stat.has_value());
  EXPECT_TRUE(stat->owner_writable);

  const SystemTime access{1500000000, 0};
  // The half second checks that the write time keeps its fraction and is not cut to whole seconds.
  const SystemTime written{1600000000, 500000000};
  ASSERT_TRUE(dir_.SetTimesAt("profile", access, written).has_value());
  stat = dir_.StatAt("profile");
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->last_access_time.seconds, access.seconds);
  EXPECT_EQ(stat->last_write_time.seconds, written.seconds);
  EXPECT_EQ(stat->last_write_time.nanoseconds, written.nanoseconds);
  // An absent time stays.
  ASSERT_TRUE(dir_.SetTimesAt("profile", std::nullopt, SystemTime{1700000000, 0}).has_value());
  stat = dir_.StatAt("profile");
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->last_access_time.seconds, access.seconds);
  EXPECT_EQ(stat->last_write_time.seconds, 1700000000);
}

TEST_F(DirHandleTest, NonAsciiNamesAreKeptAsTheyAre) {
  // UTF-8 names with sequences of two, three and four bytes. They must come back byte for byte,
  // without conversion or normalisation.
  const std::string names[] = {"Sauvegarde \xC3\xA9t\xC3\xA9", "\xD0\x98\xD0\xB3\xD1\x80\xD0\xB0",
                               "\xE3\x82\xBB\xE3\x83\xBC\xE3\x83\x96", "\xF0\x9F\x8E\xAE.sav"};
  for (const std::string& name : names) {
    // Each file holds its own name as content, so reading it back later proves which file a path
    // reached.
    UniqueFd fd = Create(name, name);
    ASSERT_TRUE(fd.valid()) << name;
  }
  std::vector<std::string> expected(std::begin(names), std::end(names));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Sorted(), expected);
  // The same file through the host's own path API.
  const fs::path host = temp_.path() / string::to_path(names[3]);
  std::ifstream in(host, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), names[3]);
}

TEST_F(DirHandleTest, StoredNamesAreTheEntrysOwnSpelling) {
  ASSERT_TRUE(Create("Slot0.DAT", "x").valid());
  ASSERT_TRUE(dir_.MkdirAt("Saves \xC3\x89t\xC3\xA9").has_value());
  EXPECT_EQ(dir_.StoredNameAt("Slot0.DAT"), "Slot0.DAT");
  // The directory itself can be asked about too, and "." is answered as it is.
  EXPECT_EQ(dir_.StoredNameAt("."), ".");
#if defined(_WIN32)
  // Windows finds names ignoring case; the name told is the one stored.
  EXPECT_EQ(dir_.StoredNameAt("SLOT0.dat"), "Slot0.DAT");
  EXPECT_EQ(dir_.StoredNameAt("saves \xC3\xA9t\xC3\xA9"), "Saves \xC3\x89t\xC3\xA9");
  EXPECT_FALSE(dir_.StoredNameAt("missing").has_value());
#endif
}

TEST_F(DirHandleTest, AHandleKeepsAddressingItsDirectoryAfterARename) {
  ASSERT_TRUE(dir_.MkdirAt("before").has_value());
  // Opened before the rename and kept open across it; this is the handle whose target is being
  // checked.
  auto inner = dir_.OpenAt("before");
  ASSERT_TRUE(inner.has_value());
  ASSERT_TRUE(dir_.RenameAt("before", dir_, "after", false).has_value());
  ASSERT_TRUE(inner->MkdirAt("made").has_value());
  // The new directory appears under the new name because the handle refers to the directory itself
  // and not to the path it was opened by. The old path must not come back.
  EXPECT_TRUE(fs::is_directory(temp_.path() / "after" / "made"));
  EXPECT_FALSE(fs::exists(temp_.path() / "before"));
}

TEST_F(DirHandleTest, ListingsTellEachEntrysKindAndStartsOfFilesAreReadByName) {
  Create("save.dat", "0123456789");
  ASSERT_TRUE(dir_.MkdirAt("folder").has_value());
  auto listed = dir_.ListEntriesAt();
  ASSERT_TRUE(listed.has_value()) << listed.error();
  std::vector<ListedEntry> entries = *listed;
  // Listing order is up to the host, so the entries are sorted by name; "folder" then comes before
  // "save.dat" and the indexes below hold.
  std::sort(entries.begin(), entries.end(), [](const ListedEntry& a, const ListedEntry& b) { return a.name < b.name; });
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "folder");
  EXPECT_EQ(entries[0].kind, EntryKind::kDirectory);
  EXPECT_EQ(entries[1].name, "save.dat");
  EXPECT_EQ(entries[1].kind, EntryKind::kRegular);
  // The start of the file; the whole of it, short, when the buffer is larger.
  std::vector<uint8_t> start(4);
  auto got = dir_.ReadStartAt("save.dat", start);
  ASSERT_TRUE(got.has_value()) << got.error();
  // The buffer's size is the limit: 4 of the 10 bytes are read. With 32 bytes of room the count is
  // 10, the whole file.
  EXPECT_EQ(*got, 4u);
  EXPECT_EQ(start, Bytes("0123"));
  std::vector<uint8_t> all(32);
  got = dir_.ReadStartAt("save.dat", all);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 10u);
  auto folder = dir_.ReadStartAt("folder", start);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), EISDIR);
  EXPECT_EQ(dir_.ReadStartAt("missing", start).error(), ENOENT);
}

TEST_F(DirHandleTest, ListingsOfCopiesFromSeveralThreadsEachSeeEveryEntry) {
  constexpr size_t kFiles = 40;
  for (size_t i = 0; i < kFiles; ++i) Create("f" + std::to_string(i), "");
  // Listed again on the same handle: from the start, with what was added meanwhile.
  ASSERT_EQ(Sorted().size(), kFiles);
  Create("late", "");
  ASSERT_EQ(Sorted().size(), kFiles + 1);

  // One counter per thread, so the threads write to separate elements and need no lock.
  std::vector<int> wrong(4, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < wrong.size(); ++t) {
    // Each thread lists through its own copy of the handle. The index is captured by value because
    // the loop variable changes while earlier threads are running.
    threads.emplace_back([&, t, copy = dir_] {
      for (int round = 0; round < 25; ++round) {
        size_t seen = 0;
        // Rounds alternate between the two listing calls, so names and entries are read at the
        // same time across threads.
        if (round % 2 == 0) {
          auto names = copy.ListAt();
          // A failed listing counts as 0 entries, which differs from the expected 41 and is
          // recorded as wrong.
          seen = names ? names->size() : 0;
        } else {
          auto entries = copy.ListEntriesAt();
          seen = entries ? entries->size() : 0;
        }
        if (seen != kFiles + 1) ++wrong[t];
      }
    });
  }
  // The threads use wrong by reference, so they must all end before it is read or destroyed.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(wrong.size(), 0));
}

TEST_F(DirHandleTest, StoredAttributesAreReadWithTheFactsOfTheFileRead) {
  Create("save.dat", "x");
  auto set = dir_.SetStoredAttributesAt("save.dat", 0x22);
  // Skips just when the host cannot store the attributes; any other error fails the assertion
  // below.
  if (!set && set.error() == ENOTSUP) GTEST_SKIP() << "no extended attributes here";
  ASSERT_TRUE(set.has_value()) << set.error();
  auto read = dir_.ReadStoredAttributesAt("save.dat");
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->bits, 0x22u);
  EXPECT_EQ(read->stat.kind, EntryKind::kRegular);
  auto stat = dir_.StatAt("save.dat");
  ASSERT_TRUE(stat.has_value());
  // Not every host gives a file identity, so inode, device and change time are compared only where
  // both results have one.
  EXPECT_EQ(read->stat.has_identity, stat->has_identity);
  if (stat->has_identity) {
    EXPECT_EQ(read->stat.inode, stat->inode);
    EXPECT_EQ(read->stat.device, stat->device);
    // Taken after 0x22 was set and before the loop; both later change times are compared with this
    // same starting point.
    const SystemTime before = stat->change_time;
    // Every change of the attribute moves the change time.
    for (uint32_t bits : {0x2u, 0u}) {
      ASSERT_TRUE(dir_.SetStoredAttributesAt("save.dat", bits).has_value());
      auto again = dir_.ReadStoredAttributesAt("save.dat");
      ASSERT_TRUE(again.has_value());
      // Clearing the bits to 0 must read back as a successful 0, not as an error.
      EXPECT_EQ(again->bits, bits);
      const SystemTime after = again->stat.change_time;
      EXPECT_TRUE(after.seconds != before.seconds || after.nanoseconds != before.nanoseconds) << bits;
    }
  }
  EXPECT_EQ(dir_.ReadStoredAttributesAt("missing").error(), ENOENT);
}

}  // namespace
}  // namespace orb::platform
