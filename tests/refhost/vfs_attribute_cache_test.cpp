// Stored attributes kept between listings: given back only while the file keeps the change
// time they were read at, and never once anyone has changed them since.
#include "refhost/vfs_attribute_cache.h"

#include <chrono>
#include <thread>
#include <vector>

#include "base/platform/dir_handle.h"
#include "vfs_test_util.h"

namespace orb::vfs_test {
namespace {

using platform::EntryStat;
using platform::StoredAttributesRead;
using platform::SystemTime;
using refhost::vfs::ChangeTimeSettled;
using refhost::vfs::StoredAttributeCache;
using kernel::EntryInfo;

// A stat with just the fields the cache tests vary: device and inode for identity, and the change
// time. The default device lets a test change the inode alone.
EntryStat FileStat(uint64_t inode, SystemTime change_time, uint64_t device = 7) {
  EntryStat stat;
  stat.has_identity = true;
  stat.device = device;
  stat.inode = inode;
  stat.change_time = change_time;
  return stat;
}

// The precision is read off the trailing zeros of the nanoseconds, and a time is settled once the
// clock has reached the change time plus one such step. 100.5 counts as tenths, so it settles at
// 100.6; 100.123456700 has a step of 100 ns and settles at 100.123456800. A time of whole seconds
// waits two seconds, until 102.0.
TEST(ChangeTimeSettledTest, AChangeTimeIsSettledOnceItsPrecisionHasPassed) {
  struct Case {
    SystemTime change_time;
    SystemTime clock;
    bool settled;
  };
  const Case cases[] = {
      {{100, 123456789}, {100, 123456789}, false},  // the same tick: a change now may get the same time
      {{100, 123456789}, {100, 123456790}, true},
      {{100, 123456789}, {99, 999999999}, false},   // the clock behind the file
      {{100, 500000000}, {100, 599999999}, false},  // kept to a tenth of a second
      {{100, 500000000}, {100, 600000000}, true},
      {{100, 0}, {101, 999999999}, false},          // whole seconds: maybe two of them
      {{100, 0}, {102, 0}, true},
      {{100, 123456700}, {100, 123456799}, false},
      {{100, 123456700}, {100, 123456800}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChangeTimeSettled(c.change_time, c.clock), c.settled)
        << c.change_time.seconds << "." << c.change_time.nanoseconds << " at " << c.clock.seconds << "."
        << c.clock.nanoseconds;
  }
}

TEST(StoredAttributeCacheTest, BitsComeBackOnlyForTheSameFileAtTheSameChangeTime) {
  StoredAttributeCache cache;
  const SystemTime changed{100, 5};
  // Far enough after 100.000000005 for that time to be settled, which is what lets Keep store the
  // bits.
  const SystemTime later{200, 0};
  cache.Keep(StoredAttributesRead{0x2, FileStat(1, changed)}, later);
  EXPECT_EQ(cache.Find(FileStat(1, changed)), 0x2u);

  struct Miss {
    const char* what;
    EntryStat stat;
  };
  // The same device, inode and change time as the kept entry, so the missing identity alone must
  // cause the miss.
  EntryStat no_identity = FileStat(1, changed);
  no_identity.has_identity = false;
  const Miss misses[] = {
      {"changed since", FileStat(1, {100, 6})},
      {"changed at an earlier time (a clock set back)", FileStat(1, {100, 4})},
      {"another inode", FileStat(2, changed)},
      {"another device", FileStat(1, changed, 8)},
      {"no identity", no_identity},
  };
  // A miss is nullopt and not 0, so it stays distinct from stored bits that happen to be 0. The
  // time must be equal, not merely no older: both a later and an earlier one miss.
  for (const Miss& m : misses) EXPECT_EQ(cache.Find(m.stat), std::nullopt) << m.what;

  // A read at a change time that is not settled is not kept, and forgets what was.
  cache.Keep(StoredAttributesRead{0x4, FileStat(1, {199, 999999999})}, SystemTime{199, 999999999});
  EXPECT_EQ(cache.Find(FileStat(1, {199, 999999999})), std::nullopt);
  // The older bits are gone too. They belong to a state the file has left, and size() below shows
  // the entry was dropped rather than just not matched.
  EXPECT_EQ(cache.Find(FileStat(1, changed)), std::nullopt);
  EXPECT_EQ(cache.size(), 0u);

  // Kept once more, as the cache is empty by now and Clear would have nothing to drop.
  cache.Keep(StoredAttributesRead{0x2, FileStat(1, changed)}, later);
  cache.Clear();
  EXPECT_EQ(cache.Find(FileStat(1, changed)), std::nullopt);
}

TEST(StoredAttributeCacheTest, StaysWithinItsCapacity) {
  StoredAttributeCache cache;
  // Each inode is a different file, so the last ten rounds go past the capacity. The bound is
  // checked after every Keep, not just at the end.
  for (uint64_t inode = 0; inode < StoredAttributeCache::kCapacity + 10; ++inode) {
    cache.Keep(StoredAttributesRead{0x2, FileStat(inode, {100, 1})}, SystemTime{200, 0});
    ASSERT_LE(cache.size(), StoredAttributeCache::kCapacity);
  }
  // The newest entry, inode kCapacity + 9, must be there: a full cache makes room and does not
  // turn new entries away. Which older ones go is left open.
  EXPECT_EQ(cache.Find(FileStat(StoredAttributeCache::kCapacity + 9, {100, 1})), 0x2u);
}

// --- listings ---------------------------------------------------------------

using VfsListedAttributesTest = VfsFixture;

// Waits, bounded, until the change time of the host entry is settled, so that a listing keeps
// what it reads; false where the host keeps nothing (or it did not settle in time).
bool WaitUntilSettled(const fs::path& directory, const std::string& name) {
  auto handle = platform::DirHandle::Open(directory);
  if (!handle) return false;
  // Read once, before the loop: the answer is about the change time at this moment, so the entry
  // must not be written to during the wait.
  auto stat = handle->StatAt(name);
  if (!stat || !stat->has_identity) return false;
  // Three seconds cover the longest wait, the two seconds that a change time of whole seconds
  // needs. The steady clock bounds the loop even if the system time is set meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < deadline) {
    // Settling is judged by the handle's own clock for change times, since that is the one the
    // file's time has to be compared with; the steady clock has another starting point.
    const auto clock = handle->ChangeClockNow();
    if (!clock) return false;
    if (ChangeTimeSettled(stat->change_time, *clock)) return true;
    std::this_thread::yield();
  }
  return false;
}

// Reads the attributes through a listing of the whole directory, the path that uses kept
// attributes. Failures are recorded with EXPECT_TRUE and ADD_FAILURE because ASSERT macros need a
// function returning void; 0 is returned then.
uint32_t ListedAttributes(refhost::VirtualFileSystem& vfs, std::string_view base, std::string_view name) {
  auto listed = vfs.FindEntries(base, "*");
  EXPECT_TRUE(listed) << (listed ? "" : listed.error().message);
  if (!listed) return 0;
  for (const EntryInfo& entry : *listed) {
    if (entry.name == name) return entry.attributes;
  }
  ADD_FAILURE() << name << " is not listed";
  return 0;
}

TEST_F(VfsListedAttributesTest, ChangesAfterAListingShowInTheNextWhoeverMakesThem) {
  // Another file system on the same directory changes the host file's extended attribute
  // behind this one's back, as any other program may.
  refhost::VirtualFileSystem outside;
  // Both file systems use the same device and link names, so one guest path means the same host
  // file in either.
  ASSERT_TRUE(outside.MountDirectory(kDevice, root_));
  ASSERT_TRUE(outside.CreateLink("save:", kDevice));
  constexpr uint32_t kHidden = kernel::kFileAttributeHidden;
  constexpr uint32_t kNormal = kernel::kFileAttributeNormal;
  constexpr uint32_t kDirectory = kernel::kFileAttributeDirectory;
  struct Case {
    const char* name;
    bool directory;
    bool settled;  // the file's change time settled before the first listing
    bool by_outside;
  };
  // The name is also the case's directory under the root, so the cases do not share files and must
  // have different names.
  const Case cases[] = {
      {"settled-file-outside", false, true, true},   {"settled-file-self", false, true, false},
      {"fresh-file-outside", false, false, true},    {"fresh-file-self", false, false, false},
      {"settled-dir-outside", true, true, true},     {"fresh-dir-outside", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root_ / c.name;
    const std::string entry = "entry";
    if (c.directory) {
      fs::create_directories(dir / entry);
    } else {
      WriteHostText(dir / entry, "x");
    }
    const std::string base = std::string("save:\\") + c.name;
    const std::string path = base + "\\" + entry;
    refhost::VirtualFileSystem& writer = c.by_outside ? outside : vfs_;
    // A file without stored attributes lists as normal, and a hidden one as hidden without the
    // normal bit. A directory keeps its directory bit in both.
    const uint32_t plain = c.directory ? kDirectory : kNormal;
    const uint32_t hidden = c.directory ? kDirectory | kHidden : kHidden;

    // Stored attributes need extended attributes on the host; where the set is refused with this
    // status the test has nothing to check and is skipped.
    auto set = writer.SetEntryInfo(path, kernel::EntryUpdate{.attributes = kHidden});
    if (!set && set.error().value == 0xC00000BB) GTEST_SKIP() << "no extended attributes here";
    ASSERT_TRUE(set) << set.error().message;
    // The result is not needed: if the time does not settle, the listings below read the file
    // again and must give the same answers.
    if (c.settled) WaitUntilSettled(dir, entry);
    EXPECT_EQ(ListedAttributes(vfs_, base, entry), hidden);
    EXPECT_EQ(ListedAttributes(vfs_, base, entry), hidden);  // as kept

    // Removed, then stored again.
    ASSERT_TRUE(writer.SetEntryInfo(path, kernel::EntryUpdate{.attributes = kNormal}));
    // Listed straight after the change, with no wait: bits kept from the listings above would show
    // here as hidden.
    EXPECT_EQ(ListedAttributes(vfs_, base, entry), plain);
    // Waits again so that the next listing may keep the state without stored attributes, which the
    // write after it must then replace.
    if (c.settled) WaitUntilSettled(dir, entry);
    EXPECT_EQ(ListedAttributes(vfs_, base, entry), plain);
    // The archive bit makes this value differ from the first one stored, so an old answer coming
    // back cannot pass for the new one.
    ASSERT_TRUE(writer.SetEntryInfo(path, kernel::EntryUpdate{.attributes = kHidden | kernel::kFileAttributeArchive}));
    EXPECT_EQ(ListedAttributes(vfs_, base, entry), hidden | kernel::kFileAttributeArchive);
  }
}

TEST_F(VfsListedAttributesTest, ConcurrentListingsAllSeeTheStoredAttributes) {
  constexpr int kFiles = 24;
  for (int i = 0; i < kFiles; ++i) WriteHostText(root_ / "many" / ("f" + std::to_string(i)), "x");
  // Even numbers are hidden and odd ones have nothing stored, so a listing that mixes up files
  // gives a wrong value for one of them.
  for (int i = 0; i < kFiles; i += 2) {
    auto set = vfs_.SetEntryInfo("save:\\many\\f" + std::to_string(i),
                                 kernel::EntryUpdate{.attributes = kernel::kFileAttributeHidden});
    if (!set && set.error().value == 0xC00000BB) GTEST_SKIP() << "no extended attributes here";
    ASSERT_TRUE(set) << set.error().message;
  }
  // One counter per thread: each thread writes its own element and the vector is not resized while
  // they run, so no lock is needed.
  std::vector<int> wrong(3, 0);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < wrong.size(); ++t) {
    // The index is captured by value because the loop goes on changing t while the thread runs;
    // the rest is captured by reference and outlives the joins below.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        auto listed = vfs_.FindEntries("save:\\many", "f*");
        // A failed or incomplete listing counts as one error, and its entries are not looked at.
        if (!listed || listed->size() != kFiles) {
          ++wrong[t];
          continue;
        }
        for (const EntryInfo& e : *listed) {
          // The number after the "f" decides what is expected: "f12" gives 12, which is even, so
          // hidden.
          const bool even = std::stoi(e.name.substr(1)) % 2 == 0;
          if (e.attributes != (even ? kernel::kFileAttributeHidden : kernel::kFileAttributeNormal)) ++wrong[t];
        }
      }
    });
  }
  // The counters are read after the joins, which make the threads' writes visible here.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(wrong.size(), 0));
}

}  // namespace
}  // namespace orb::vfs_test
