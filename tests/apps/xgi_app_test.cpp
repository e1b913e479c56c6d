// The game interface app (0xFB) as a title reaches it with XMsg calls: achievements written to
// the achievement manager, and the logged session, statistics and context messages.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/lock_rank.h"
#include "refhost/guest_call.h"
#include "host/achievement_manager.h"
#include "testkit/console_codes.h"
#include "testkit/title_fixture.h"
#include "testkit/sync.h"

namespace orb::testkit {
namespace {

namespace fs = std::filesystem;
using xam::AchievementDefinition;

constexpr uint32_t kXgi = 0xFB;
constexpr uint32_t kWriteAchievements = 0x000B0008;
// A guest range nothing else uses, committed page by page where a test needs it.
constexpr uint32_t kFixedPages = 0x70000000;
constexpr uint32_t kPage = 4096;

// Each test starts with achievements 1 to 1001 defined. A test builds a {count, pointer} block and
// an array in guest memory, sends them through Send, then checks the result code, the log and the
// manager's unlock state.
class XgiAppTest : public TitleFixture {
 protected:
  void SetUp() override {
    TitleFixture::SetUp();
    std::vector<AchievementDefinition> defs;
    // 1001 is one more than the largest count the app accepts, so the id past the limit is a real
    // achievement. If it stays locked, the limit did it and not a missing definition.
    for (uint32_t id = 1; id <= 1001; ++id) defs.push_back({.id = id, .label = fmt::format("A{}", id), .gamerscore = 5});
    ASSERT_TRUE(manager().AddDefinitions(defs));
  }
  void TearDown() override {
    // The fixed range is shared by several tests, so each page is given back here, before the base
    // fixture tears down.
    for (uint32_t page : committed_) host().memory.DecommitFixed(page, kPage);
    TitleFixture::TearDown();
  }
  xam::IAchievementManager& manager() { return *module().title_services()->GetAchievementManager(); }
  uint32_t Send(uint32_t message, uint32_t buffer, uint32_t length) {
    return static_cast<uint32_t>(Call("__imp__XMsgInProcessCall", kXgi, message, buffer, length));
  }
  // The message block {count, pointer}.
  uint32_t WriteMessage(uint32_t count, uint32_t array) {
    // The block is 8 bytes, but the length is passed to Send separately, so a test can claim fewer
    // bytes than are there.
    const uint32_t message = Alloc(8);
    Write32(message, count);
    Write32(message + 4, array);
    return message;
  }
  // An XUSER_ACHIEVEMENT array of these ids at `at`.
  void FillArray(uint32_t at, const std::vector<uint32_t>& ids) {
    // An element is 8 bytes with the id in its second word: ids {7, 8} become the words 0, 7, 0,
    // 8.
    for (size_t i = 0; i < ids.size(); ++i) {
      Write32(at + 8 * static_cast<uint32_t>(i), 0);
      Write32(at + 8 * static_cast<uint32_t>(i) + 4, ids[i]);
    }
  }
  std::vector<uint32_t> Ids(uint32_t first, uint32_t count) {
    std::vector<uint32_t> ids(count);
    for (uint32_t i = 0; i < count; ++i) ids[i] = first + i;
    return ids;
  }
  void CommitPage(uint32_t page) {
    // A failed ASSERT leaves only this helper, not the test, and the page is then not recorded for
    // TearDown.
    ASSERT_TRUE(host().memory.CommitFixed(page, kPage));
    committed_.push_back(page);
  }
  // Counts over the defined ids only; an unknown id such as 5000 has to be checked by itself.
  size_t UnlockedCount() {
    size_t n = 0;
    for (uint32_t id = 1; id <= 1001; ++id) n += manager().IsUnlocked(id) ? 1 : 0;
    return n;
  }

 private:
  std::vector<uint32_t> committed_;
};

TEST_F(XgiAppTest, AShortBufferOrAnEmptyRequestIsSkipped) {
  const uint32_t array = Alloc(8);
  FillArray(array, {1});
  // Length 4: the pointer word is not read.
  EXPECT_EQ(Send(kWriteAchievements, WriteMessage(3, array), 4), 0u);
  // The count was inside the stated 4 bytes and is logged as 3; the pointer is logged as 0
  // although the block holds a real address.
  EXPECT_TRUE(LogContains("XGIUserWriteAchievements: skipped (count=3 ptr=00000000)"));
  EXPECT_EQ(Send(kWriteAchievements, WriteMessage(0, array), 8), 0u);
  EXPECT_EQ(Send(kWriteAchievements, 0, 0), 0u);
  EXPECT_EQ(UnlockedCount(), 0u);
}

TEST_F(XgiAppTest, AThousandAchievementsAreWrittenButNotOneMore) {
  const uint32_t array = Alloc(8 * 1001);
  FillArray(array, Ids(1, 1001));
  // An excessive count refuses the whole request: it is not cut down to the first 1000 elements,
  // so nothing is unlocked.
  EXPECT_EQ(Send(kWriteAchievements, WriteMessage(1001, array), 8), kFail);
  EXPECT_TRUE(LogContains("XGIUserWriteAchievements: count=1001 unreasonable, ignoring"));
  EXPECT_EQ(UnlockedCount(), 0u);
  // The same array with a count of 1000 is accepted, and element 1001 right behind it is left
  // alone.
  EXPECT_EQ(Send(kWriteAchievements, WriteMessage(1000, array), 8), 0u);
  EXPECT_EQ(UnlockedCount(), 1000u);
  EXPECT_FALSE(manager().IsUnlocked(1001));
}

TEST_F(XgiAppTest, AnArrayPastCommittedMemoryUnlocksNothing) {
  CommitPage(kFixedPages);
  // The last element's last byte is the first byte after the committed page.
  const uint32_t array = kFixedPages + kPage - 8 * 3 + 1;
  // The array starts at 0x70000FE9, so elements one and two end at 0x70000FF9, inside the page.
  // The third would run to 0x70001000, which is not committed, so it must not be filled here.
  FillArray(array, {1, 2});
  EXPECT_EQ(Send(kWriteAchievements, WriteMessage(3, array), 8), kFail);
  EXPECT_TRUE(LogContains(fmt::format("XGIUserWriteAchievements: ptr {:08X} OOB", array)));
  // Ids 1 and 2 were readable and defined, yet stay locked: the range has to be checked before the
  // first unlock.
  EXPECT_EQ(UnlockedCount(), 0u);
  // An array that starts in uncommitted memory, and one that wraps past 4 GiB.
  EXPECT_EQ(Send(kWriteAchievements, WriteMessage(2, kFixedPages + kPage), 8), kFail);
  // Two elements from 0xFFFFFFF8 end at 0x100000008, which is 8 in 32 bits. An end address
  // computed without care for the wrap would look small and valid.
  EXPECT_EQ(Send(kWriteAchievements, WriteMessage(2, 0xFFFFFFF8), 8), kFail);
  EXPECT_EQ(UnlockedCount(), 0u);
}

TEST_F(XgiAppTest, AnArrayWithAnUncommittedPageInsideUnlocksNothing) {
  // First and last byte are committed, the page between them is not.
  CommitPage(kFixedPages);
  CommitPage(kFixedPages + 2 * kPage);
  const uint32_t array = kFixedPages + kPage - 8;
  // 4112 / 8 = 514 elements: one in the last 8 bytes of the first page, 512 filling the middle
  // page, and one at the start of the third.
  const uint32_t count = (kPage + 16) / 8;  // ends 8 bytes into the third page
  // Only the first and last elements are written, since the others lie in the uncommitted page.
  // Checking just the two ends of the array would miss that gap.
  Write32(array + 4, 1);
  Write32(array + 8 * (count - 1) + 4, 2);
  EXPECT_EQ(Send(kWriteAchievements, WriteMessage(count, array), 8), kFail);
  EXPECT_EQ(UnlockedCount(), 0u);
}

TEST_F(XgiAppTest, RepeatedAndUnknownIdsStillSucceed) {
  int notified = 0;
  // The guard is held to the end of the test, and the listener refers to `notified`, which is
  // declared first and so outlives it.
  ScopeGuard listening = manager().AddUnlockListener([&](const AchievementDefinition&) { ++notified; });
  const uint32_t array = Alloc(32);
  // Id 7 is repeated and 5000 has no definition; 8 comes last to show that neither stops the rest
  // of the array.
  FillArray(array, {7, 7, 5000, 8});
  EXPECT_EQ(Send(kWriteAchievements, WriteMessage(4, array), 8), 0u);
  EXPECT_TRUE(manager().IsUnlocked(7));
  EXPECT_TRUE(manager().IsUnlocked(8));
  EXPECT_FALSE(manager().IsUnlocked(5000));
  // One call for 7 and one for 8; the repeat and the unknown id notify nobody.
  EXPECT_EQ(notified, 2);
  EXPECT_TRUE(LogContains("XGIUserWriteAchievements: id=7 (1)"));
  EXPECT_TRUE(LogContains(fmt::format("XGIUserWriteAchievements called: buf_len=8 raw[0]=00000004 raw[4]={:08X}", array)));
}

TEST_F(XgiAppTest, GetContextClearsTheValueAndFails) {
  const uint32_t message = Alloc(20), context = Alloc(8);
  Write32(message, 0);
  Write32(message + 16, context);
  // The first context word is input and shows up in the log line as 00008001. The second starts
  // nonzero so that clearing it can be seen even though the message fails.
  Write32(context, 0x8001);
  Write32(context + 4, 0xAAAA);
  EXPECT_EQ(Send(0x000B0041, message, 20), kFail);
  EXPECT_EQ(Read32(context + 4), 0u);
  EXPECT_TRUE(LogContains(fmt::format("XGIUserGetContext(00000000, {:08X}, 00008001))", context)));
}

TEST_F(XgiAppTest, LoggedMessagesAnswerAsTheirTableSays) {
  const uint32_t block = Alloc(64);
  // Word i holds i + 1, so a logged number tells which offset it came from: 5 is the word at +16,
  // and 0000000300000004 is the pair at +8 and +12.
  for (uint32_t i = 0; i < 16; ++i) Write32(block + 4 * i, i + 1);
  struct Case {
    uint32_t message;
    uint32_t result;
    const char* line;
  };
  const Case cases[] = {
      {0x000B0006, 0, "[xam] info: XGIUserSetContextEx(00000001, 00000005, 00000006)"},
      {0x000B0007, 0, "[xam] info: XGIUserSetPropertyEx(00000001, 00000005, 6, 00000007)"},
      {0x000B0011, 0, "[xam] info: XGISessionDelete(00000001, 00000002, 0000000300000004)"},
      {0x000B0012, 0, "[xam] info: XGISessionJoinRemote(00000001, 2, 3, 00000004, 00000005)"},
      {0x000B0013, 0, "[xam] info: XGISessionLeaveRemote(00000001, 2, 00000003)"},
      {0x000B0016, 0, "[xam] info: XSessionSearch(1, 2, 3, 0, 4, 00000005, 00000006, 7, 00000008)"},
      {0x000B0019, 0, "[xam] error: unimplemented: XSessionGetInvitationData(1, 00000002)"},
      {0x000B0025, 0, "[xam] info: XSessionWriteStats(00000001, 0000000200000003, 00000004, 00000005)"},
      {0x000B0036, kFail, "[xam] error: unimplemented: XInvalidateGamerTileCache"},
      {0x000B003D, 0, "[xam] info: XUserGetANID(00000001, 00000002, 00000003, 00000004)"},
      {0x000B0071, 0, "[xam] error: unimplemented: XGI 0x000B0071"},
      {0x000B0017, kFail,
       "[xam] critical: Unimplemented XGI message app=000000FB, msg=000B0017, arg1={:08X}, arg2=00000040"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Send(c.message, block, 64), c.result) << fmt::format("{:08X}", c.message);
    // Every line goes through the formatter, but only the last row has a placeholder for the
    // block's address; the others ignore the argument.
    EXPECT_TRUE(LogContains(fmt::format(fmt::runtime(c.line), block))) << c.line;
  }
  // The local forms when w+8 is 0.
  Write32(block + 8, 0);
  // The table above needs a nonzero word here to get the remote forms, so this part must stay
  // after the loop.
  EXPECT_EQ(Send(0x000B0012, block, 64), 0u);
  EXPECT_TRUE(LogContains("XGISessionJoinLocal(00000001, 2, 0, 00000004, 00000005)"));
  EXPECT_EQ(Send(0x000B0013, block, 64), 0u);
  EXPECT_TRUE(LogContains("XGISessionLeaveLocal(00000001, 2, 00000000)"));
  // Without a parameter block the logged values are 0.
  EXPECT_EQ(Send(0x000B0014, 0, 0), 0u);
  EXPECT_TRUE(LogContains("XSessionStart(00000000, 00000000, 0000000000000000)"));
}

// Guest threads unlock the same and different ids while the host adds listeners and reads
// definitions: every unlock lands in the save exactly once, each listener present from the
// start hears each id once, and no lock is taken out of order.
TEST_F(XgiAppTest, ConcurrentUnlocksArePersistedOnce) {
  fs::create_directories(work_dir() / "achievements");
  // The title id gives the save its file name, 4F524258.toml, which is read back below.
  manager().OpenUnlockSave(work_dir(), 0x4F524258);
  std::atomic<int> violations{0};
  // The handler can run on any of the threads, hence the atomic counter. It refers to a local, so
  // it is removed again before the test ends.
  platform::SetLockRankViolationHandler([&](std::string_view) { violations++; });
  std::mutex seen_mutex;
  std::vector<uint32_t> seen;
  ScopeGuard listening = manager().AddUnlockListener([&](const AchievementDefinition& d) {
    std::lock_guard lock(seen_mutex);
    seen.push_back(d.id);
  });
  constexpr int kThreads = 4;
  constexpr uint32_t kPerThread = 20;
  // The extra party is the main thread: no unlock is sent until every thread has built its arrays
  // and the main thread is ready to add listeners.
  Latch start(kThreads + 1);
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      refhost::GuestThread& self = host().threads.AdoptCurrentThread(fmt::format("unlocker {}", t));
      // 328 bytes: the 8-byte message, then 20 pairs of 8-byte elements.
      const uint32_t message = host().memory.Allocate(8 + 8 * 2 * kPerThread, 32, 1);
      uint8_t* membase = host().memory.membase();
      auto put = [&](uint32_t address, uint32_t value) { StoreBe<uint32_t>(membase + address, value); };
      // Ids 1..20 shared by every thread, and 100 + 20t .. own to the thread.
      for (uint32_t i = 0; i < kPerThread; ++i) {
        put(message + 8 + 16 * i + 4, 1 + i);
        // Thread 2 at i = 3 gets 100 + 40 + 3 = 143, so the threads' own ranges never overlap.
        put(message + 8 + 16 * i + 12, 100 + kPerThread * t + i);
      }
      start.arrive_and_wait();
      for (uint32_t i = 0; i < kPerThread; ++i) {
        put(message, 2);
        // One message block is reused, pointed at pair i each round, so each call unlocks one
        // shared id and one of the thread's own.
        put(message + 4, message + 8 + 16 * i);
        const uint64_t args[] = {kXgi, kWriteAchievements, message, 8};
        auto r = refhost::CallExport(module(), membase, self.context(), "__imp__XMsgInProcessCall", args);
        EXPECT_TRUE(r && *r == 0);
      }
      host().memory.Free(message, 0);
    });
  }
  std::vector<ScopeGuard> extra;
  start.arrive_and_wait();
  for (int i = 0; i < 50 && !done; ++i) {
    extra.push_back(manager().AddUnlockListener([](const AchievementDefinition&) {}));
    EXPECT_EQ(manager().GetDefinitions().size(), 1001u);
    // The list grows to at most five listeners and is then dropped, so listeners are also removed
    // while unlocks may be running.
    if (i % 5 == 0) extra.clear();
  }
  // After the joins `seen` can be read without its mutex, and every unlock call has returned
  // before the file is opened.
  for (auto& thread : threads) thread.join();
  done = true;
  platform::SetLockRankViolationHandler(nullptr);
  EXPECT_EQ(violations.load(), 0);

  std::ifstream in(work_dir() / "achievements" / "4F524258.toml");
  std::stringstream text;
  text << in.rdbuf();
  const std::string saved = text.str();
  std::vector<uint32_t> expected;
  for (uint32_t i = 1; i <= kPerThread; ++i) expected.push_back(i);
  // 20 shared ids and 4 * 20 own ids, 100 to 179, make 100 in all.
  for (uint32_t i = 0; i < kThreads * kPerThread; ++i) expected.push_back(100 + i);
  for (uint32_t id : expected) {
    // The closing bracket keeps the key for id 1 from matching 10 or 100.
    const std::string key = fmt::format("[unlocked.{}]\n", id);
    const size_t first = saved.find(key);
    EXPECT_NE(first, std::string::npos) << id;
    EXPECT_EQ(saved.find(key, first + 1), std::string::npos) << id;
    EXPECT_TRUE(manager().IsUnlocked(id));
  }
  // Arrival order depends on scheduling, so both lists are sorted; a missing or doubled
  // notification still makes them differ.
  std::sort(seen.begin(), seen.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace orb::testkit
