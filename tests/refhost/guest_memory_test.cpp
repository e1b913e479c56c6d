// Guest memory's committed-range answers and the writes host threads make through it.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <thread>

#include "refhost/guest_memory.h"

namespace orb::refhost {
namespace {

TEST(GuestMemoryTest, RangeCommittedFollowsBlocksAndTheirGaps) {
  GuestMemory memory;
  const uint32_t a = memory.Allocate(0x2000, 0x1000, 1);
  ASSERT_NE(a, 0u);
  struct Case {
    uint32_t address;
    uint64_t size;
    bool committed;
  };
  const Case cases[] = {
      {a, 0, true},                  // size 0 asks for one byte
      {a, 0x2000, true},             // the whole block
      {a + 0x1FFF, 1, true},         // its last byte
      {a + 0x1FFF, 2, false},        // one past it
      {a - 1, 2, false},             // one before it
      {0xFFFFFFFF, 2, false},        // leaves the guest space
      {0, 0x1'0000'0000ull, false},  // all of it
  };
  for (const Case& c : cases) {
    EXPECT_EQ(memory.IsRangeCommitted(c.address, c.size), c.committed) << std::hex << c.address << "+" << c.size;
  }
}

TEST(GuestMemoryTest, WriteCommittedWritesOnlyIntoCommittedMemory) {
  GuestMemory memory;
  const uint32_t a = memory.Allocate(0x1000, 0x1000, 1);
  ASSERT_NE(a, 0u);
  const std::array<uint8_t, 4> bytes{1, 2, 3, 4};
  EXPECT_TRUE(memory.WriteCommitted(a + 0xFFC, bytes.data(), 4));
  EXPECT_EQ(std::memcmp(memory.membase() + a + 0xFFC, bytes.data(), 4), 0);
  // A range running one byte past the block writes nothing at all.
  const std::array<uint8_t, 4> other{9, 9, 9, 9};
  EXPECT_FALSE(memory.WriteCommitted(a + 0xFFD, other.data(), 4));
  EXPECT_EQ(std::memcmp(memory.membase() + a + 0xFFC, bytes.data(), 4), 0);
  memory.Free(a, 0);
  EXPECT_FALSE(memory.WriteCommitted(a, bytes.data(), 4));  // freed: dropped, no fault
}

TEST(GuestMemoryTest, WritesRacingFreesNeverFault) {
  GuestMemory memory;
  std::atomic<uint32_t> current{0};
  std::atomic<bool> done{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    const std::array<uint8_t, 64> bytes{};
    while (!done.load()) {
      const uint32_t at = current.load();
      if (at != 0 && memory.WriteCommitted(at, bytes.data(), bytes.size())) written.fetch_add(1);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    const uint32_t block = memory.Allocate(0x1000, 0x1000, 1);
    ASSERT_NE(block, 0u);
    current.store(block);
    current.store(0);
    memory.Free(block, 0);
  }
  done.store(true);
  writer.join();
  EXPECT_EQ(memory.CommittedBytes(), 0u);
}

}  // namespace
}  // namespace orb::refhost
