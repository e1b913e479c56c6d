// Enumeration handles read through XamEnumerate, synchronously and through an XOVERLAPPED.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "services/enumerator.h"
#include "testkit/title_fixture.h"

namespace orb::testkit {
namespace {

// Drives enumerators built on StaticItemList, first through the guest exports and then directly at
// the C++ level. MakeList wraps a list in a reader callback and registers it as a handle;
// XamEnumerate then runs that callback, and each read continues where the previous one stopped
// until the list answers 18. Without an XOVERLAPPED the count and status come back from the call
// itself; with one, the call answers 997 and XamGetOverlappedResult delivers them. The last tests
// cover the cursor under copy and move, and the turn-taking of concurrent reads.
class EnumerationTest : public TitleFixture {
 protected:
  // A list of `count` items of `size` bytes, item i filled with the byte i + 1.
  uint32_t MakeList(uint32_t count, uint32_t per_call, uint32_t size = 8, bool zero_length = false) {
    xam::StaticItemList list(per_call, size);
    for (uint32_t i = 0; i < count; ++i) std::memset(list.Append(), static_cast<int>(i + 1), size);
    EXPECT_EQ(list.GetItemCount(), count);
    // The callback owns its own copy of the list, cursor included, so it outlives this function;
    // it is mutable because Write advances that cursor.
    xam::EnumeratorObject object(per_call, size, [list](uint32_t, uint8_t* buffer, uint32_t* n) mutable {
      return list.Write(buffer, n);
    });
    // Has to be set before the object is moved into CreateEnumerator below.
    object.zero_completion_length = zero_length;
    uint32_t handle = 0;
    void* private_area = nullptr;
    const xam::EnumeratorInit init{1, 0xFE, 0x20001, 0x20002, 7};
    EXPECT_EQ(xam::CreateEnumerator(&handle, init, std::move(object), 8, &private_area), 0u);
    EXPECT_NE(private_area, nullptr);
    return handle;
  }
};

TEST_F(EnumerationTest, FiveItemsTwoPerCallGiveTwoTwoOneThenNoMore) {
  const uint32_t handle = MakeList(5, 2);
  const uint32_t buffer = Alloc(16);
  const uint32_t returned = Alloc(4);
  const uint32_t expected_counts[] = {2, 2, 1};
  uint32_t next_item = 1;
  for (uint32_t expected : expected_counts) {
    EXPECT_EQ(Call("__imp__XamEnumerate", handle, 0, buffer, 16, returned, 0), 0u);
    EXPECT_EQ(Read32(returned), expected);
    // Items lie 8 bytes apart, and next_item is not reset between calls, so the three reads must
    // yield 1 2, then 3 4, then 5.
    for (uint32_t i = 0; i < expected; ++i) EXPECT_EQ(Host(buffer)[i * 8], next_item++);
  }
  // Stale values in the count and the buffer let the checks tell a count written as 0 from one
  // left alone, and an untouched buffer from a cleared one.
  Write32(returned, 99);
  std::memset(Host(buffer), 0xEE, 16);
  EXPECT_EQ(Call("__imp__XamEnumerate", handle, 0, buffer, 16, returned, 0), 18u);
  EXPECT_EQ(Read32(returned), 0u);
  EXPECT_EQ(Host(buffer)[0], 0xEE);  // an exhausted list writes nothing
}

TEST_F(EnumerationTest, EmptyListAndBadHandles) {
  const uint32_t handle = MakeList(0, 4);
  const uint32_t buffer = Alloc(32);
  const uint32_t returned = Alloc(4);
  Write32(returned, 5);
  EXPECT_EQ(Call("__imp__XamEnumerate", handle, 0, buffer, 32, returned, 0), 18u);
  EXPECT_EQ(Read32(returned), 0u);
  // Unknown handle: 6 with the count zeroed synchronously; through an XOVERLAPPED 6 and nothing written.
  Write32(returned, 5);
  EXPECT_EQ(Call("__imp__XamEnumerate", 0xF0F0F0F0, 0, buffer, 32, returned, 0), 6u);
  EXPECT_EQ(Read32(returned), 0u);
  const uint32_t ov = NewOverlapped();
  Write32(ov, 0x1234);
  Write32(returned, 5);
  EXPECT_EQ(Call("__imp__XamEnumerate", 0xF0F0F0F0, 0, buffer, 32, returned, ov), 6u);
  EXPECT_EQ(Read32(returned), 5u);
  EXPECT_EQ(Read32(ov), 0x1234u);
  // A kernel object of another kind is not an enumerator.
  auto event = host().objects.CreateEvent(true, false);
  EXPECT_EQ(Call("__imp__XamEnumerate", *event, 0, buffer, 32, returned, 0), 6u);
  // A null buffer is an invalid parameter.
  EXPECT_EQ(Call("__imp__XamEnumerate", handle, 0, 0, 32, returned, 0), 87u);
  EXPECT_EQ(Call("__imp__XamCreateEnumeratorHandle", 1, 2, 3, 4, 5, 6, 7, 8), 87u);
}

TEST_F(EnumerationTest, OverlappedReadsCompleteWithCountOrFailure) {
  auto event = host().objects.CreateEvent(true, false);
  // Three items fit in one read of up to four, so the first request drains the list and the second
  // finds it exhausted.
  const uint32_t handle = MakeList(3, 4);
  const uint32_t buffer = Alloc(32);
  const uint32_t returned = Alloc(4);
  Write32(returned, 0xCCCCCCCC);
  const uint32_t ov = NewOverlapped(*event);
  EXPECT_EQ(Call("__imp__XamEnumerate", handle, 0, buffer, 32, returned, ov), 997u);
  const uint32_t length = Alloc(4);
  EXPECT_EQ(Call("__imp__XamGetOverlappedResult", ov, length, 1), 0u);
  EXPECT_EQ(Read32(length), 3u);
  EXPECT_EQ(Read32(ov + 0x18), 0u);
  EXPECT_EQ(Read32(returned), 0xCCCCCCCCu);  // not written on this path
  // Offset 16 is the start of the third item (2 * 8), which MakeList filled with 3.
  EXPECT_EQ(Host(buffer)[16], 3);
  // Exhausted: 1627 with the HRESULT of 18 as the extended error.
  EXPECT_EQ(Call("__imp__XamEnumerate", handle, 0, buffer, 32, returned, ov), 997u);
  EXPECT_EQ(Call("__imp__XamGetOverlappedResult", ov, length, 1), 1627u);
  EXPECT_EQ(Read32(ov + 0x18), 0x80070012u);
  // Null buffer through an XOVERLAPPED.
  const uint32_t fresh = MakeList(1, 1);
  EXPECT_EQ(Call("__imp__XamEnumerate", fresh, 0, 0, 8, 0, ov), 997u);
  EXPECT_EQ(Call("__imp__XamGetOverlappedResult", ov, length, 1), 1627u);
  EXPECT_EQ(Read32(ov + 0x18), 0x80070057u);
}

TEST_F(EnumerationTest, ZeroCompletionLengthReportsZero) {
  auto event = host().objects.CreateEvent(true, false);
  const uint32_t handle = MakeList(3, 8, 8, true);
  const uint32_t buffer = Alloc(64);
  const uint32_t ov = NewOverlapped(*event);
  // A nonzero length beforehand, so the 0 read back must come from the completion; the read itself
  // delivers three items.
  Write32(ov + 4, 0xFFFF);
  EXPECT_EQ(Call("__imp__XamEnumerate", handle, 0, buffer, 64, 0, ov), 997u);
  const uint32_t length = Alloc(4);
  EXPECT_EQ(Call("__imp__XamGetOverlappedResult", ov, length, 1), 0u);
  EXPECT_EQ(Read32(length), 0u);
}

TEST_F(EnumerationTest, PrivateStructureIsTheGuestBlockWithItsHeader) {
  const uint32_t handle = MakeList(2, 3);
  const uint32_t out = Alloc(4);
  EXPECT_EQ(Call("__imp__XamGetPrivateEnumStructureFromHandle", handle, out), 0u);
  const uint32_t block = Read32(out);
  ASSERT_NE(block, 0u);
  // The order differs from EnumeratorInit: its first value, 1, lands in the fourth word, followed
  // by the per-call count 3 given to MakeList and then the 7.
  const uint32_t header[] = {0xFE, 0x20001, 0x20002, 1, 3, 7};
  for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(Read32(block + i * 4), header[i]) << i;
  EXPECT_EQ(Call("__imp__XamGetPrivateEnumStructureFromHandle", 0xF0F0F0F0, out), 0xC0000008u);
}

TEST(StaticItemListValue, CopiesAreIndependentAndMovesKeepTheCursor) {
  xam::StaticItemList list(2, 4);
  for (int i = 0; i < 3; ++i) std::memset(list.Append(), i + 1, 4);
  uint8_t buffer[8] = {};
  uint32_t count = 0;
  ASSERT_EQ(list.Write(buffer, &count), 0u);
  // The first Write took items 1 and 2, so the copy starts at item 3. Exhausting the copy must
  // leave the original's cursor there, which is why the moved list below still yields item 3.
  xam::StaticItemList copy = list;
  ASSERT_EQ(copy.Write(buffer, &count), 0u);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(buffer[0], 3);
  EXPECT_EQ(copy.Write(buffer, &count), 18u);
  xam::StaticItemList moved = std::move(list);  // the original's cursor moves with it
  ASSERT_EQ(moved.Write(buffer, nullptr), 0u);
  EXPECT_EQ(buffer[0], 3);
  EXPECT_EQ(moved.GetItemCount(), 3u);
}

// Reads of one enumerator never overlap, whoever calls them, and a reader that throws gives
// its turn back.
TEST(EnumeratorObjectReads, ConcurrentReadersTakeTurnsAndAThrowingReadGivesItsTurnBack) {
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<uint32_t> reads{0};
  xam::EnumeratorObject object(1, 4, [&](uint32_t, uint8_t*, uint32_t* n) -> uint32_t {
    // fetch_add returns the earlier value, so anything but 0 means another reader is still inside.
    if (inside.fetch_add(1) != 0) overlaps++;
    const uint32_t number = reads.fetch_add(1);
    // The signal fence keeps the compiler from dropping the empty loop, which widens the window in
    // which an overlap would show.
    for (int spin = 0; spin < 200; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
    // Leaves before the throw below; otherwise a failed read would keep the counter raised and
    // later reads would be counted as overlaps.
    inside.fetch_sub(1);
    // Read 0 throws, then 97, 194 and so on up to 7954, giving 83 throws in 8000 reads, whichever
    // threads draw those numbers.
    if (number % 97 == 0) throw std::runtime_error("reader failed");
    *n = 1;
    return 0;
  });
  constexpr int kThreads = 4;
  constexpr int kReadsEach = 2000;
  std::vector<std::thread> threads;
  std::atomic<int> thrown{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      uint8_t buffer[4];
      for (int i = 0; i < kReadsEach; ++i) {
        uint32_t count = 0;
        try {
          object.Read(0, buffer, &count);
        } catch (const std::runtime_error&) {
          thrown++;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  // Throwing reads are numbered too, so the total is exactly 4 * 2000.
  EXPECT_EQ(reads.load(), static_cast<uint32_t>(kThreads * kReadsEach));
  EXPECT_GT(thrown.load(), 0);
}

}  // namespace
}  // namespace orb::testkit
