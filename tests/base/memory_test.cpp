/*
 * Exercises the 16-bit byte-swapping copies, the bounds-checked ByteStream cursor and the raw
 * block allocator. Buffers are prefilled with a marker value and checked afterwards, so a write
 * outside the intended range shows up as well as a wrong result. The stream tests share a fixture
 * that refills its block before each test and gives the stream only the first half. Refused
 * operations are expected to leave both the cursor and the memory as they were.
 */
#include "base/memory.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace {

using orb::memory::ByteStream;

// Five units are copied into a buffer of six, so the last 0x5555 shows that the count is in units
// and that nothing past it is written.
TEST(CopyAndSwap16, AlignedSwapsEachUnitAndHandlesInPlace) {
  const uint16_t source[] = {0x1234, 0xABCD, 0x00FF, 0xFF00, 0x0000};
  uint16_t dest[6] = {0x5555, 0x5555, 0x5555, 0x5555, 0x5555, 0x5555};
  orb::memory::copy_and_swap_16_aligned(dest, source, 5);
  EXPECT_EQ(std::vector<uint16_t>(dest, dest + 6),
            (std::vector<uint16_t>{0x3412, 0xCDAB, 0xFF00, 0x00FF, 0x0000, 0x5555}));

  uint16_t in_place[] = {0x0102, 0x0304};
  orb::memory::copy_and_swap_16_aligned(in_place, in_place, 2);
  EXPECT_EQ(in_place[0], 0x0201);
  EXPECT_EQ(in_place[1], 0x0403);
}

TEST(CopyAndSwap16, UnalignedWorksAtEveryOffset) {
  // The sanitizer build traps misaligned 16-bit accesses, so this also checks the unaligned
  // form never makes one.
  for (size_t src_off = 0; src_off < 2; ++src_off) {
    // The extra 1 in both pointers gives start offsets 1 and 2, so odd and even addresses meet in
    // all four combinations.
    for (size_t dst_off = 0; dst_off < 2; ++dst_off) {
      alignas(8) uint8_t src[16];
      alignas(8) uint8_t dst[16];
      for (size_t i = 0; i < sizeof(src); ++i) src[i] = static_cast<uint8_t>(0x10 + i);
      // Source bytes run from 0x10 to 0x1F, so 0xEE cannot come from a copy and marks the
      // untouched bytes.
      std::memset(dst, 0xEE, sizeof(dst));
      orb::memory::copy_and_swap_16_unaligned(dst + 1 + dst_off, src + 1 + src_off, 3);
      std::array<uint8_t, 16> expected;
      expected.fill(0xEE);
      for (size_t u = 0; u < 3; ++u) {
        // With both offsets 0, the first unit puts src[2] = 0x12 into expected[1] and src[1] =
        // 0x11 into expected[2].
        expected[1 + dst_off + 2 * u] = src[1 + src_off + 2 * u + 1];
        expected[1 + dst_off + 2 * u + 1] = src[1 + src_off + 2 * u];
      }
      EXPECT_EQ(std::memcmp(dst, expected.data(), sizeof(dst)), 0) << src_off << "," << dst_off;
    }
  }
}

// The stream covers the first 8 bytes of a 16-byte block; the rest must never change.
class ByteStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { block_.fill(0xAA); }
  bool TailIntact() const {
    for (size_t i = 8; i < block_.size(); ++i) {
      if (block_[i] != 0xAA) return false;
    }
    return true;
  }
  std::array<uint8_t, 16> block_;
};

TEST_F(ByteStreamTest, WritesUpToTheEndAndRefusesTheRest) {
  ByteStream stream(block_.data(), 8);
  const uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_TRUE(stream.Write(bytes, 3));
  // On a little-endian host this value is stored as 1, 2, 3, 4, which is what the final comparison
  // expects.
  EXPECT_TRUE(stream.Write(uint32_t{0x04030201}));
  EXPECT_EQ(stream.offset(), 7u);
  // One byte too many: nothing is written and the cursor stays.
  EXPECT_FALSE(stream.Write(bytes, 2));
  EXPECT_FALSE(stream.Write(uint16_t{0xFFFF}));
  EXPECT_EQ(stream.offset(), 7u);
  EXPECT_EQ(block_[7], 0xAA);
  EXPECT_TRUE(stream.Write(bytes, 1));
  EXPECT_EQ(stream.remaining(), 0u);
  EXPECT_FALSE(stream.Write(bytes, 1));
  EXPECT_TRUE(stream.Write(bytes, 0));
  EXPECT_TRUE(stream.Advance(0));
  EXPECT_FALSE(stream.Advance(1));
  EXPECT_EQ(stream.offset(), 8u);
  const uint8_t expected[] = {1, 2, 3, 1, 2, 3, 4, 1};
  EXPECT_EQ(std::memcmp(block_.data(), expected, 8), 0);
  EXPECT_TRUE(TailIntact());
}

// A check written as offset + n <= size would wrap: from offset 3, adding max - 2 gives 0 and
// would be let through. The last length, 9, is the plain case of one byte more than the whole
// stream.
TEST_F(ByteStreamTest, HugeLengthsDoNotWrapAround) {
  const size_t huge[] = {std::numeric_limits<size_t>::max(), std::numeric_limits<size_t>::max() - 2,
                         std::numeric_limits<size_t>::max() / 2 + 1, 9};
  for (size_t start = 0; start <= 8; start += 3) {
    for (const size_t n : huge) {
      ByteStream stream(block_.data(), 8, start);
      EXPECT_FALSE(stream.Advance(n)) << start << " + " << n;
      EXPECT_FALSE(stream.Write(block_.data(), n)) << start << " + " << n;
      EXPECT_EQ(stream.offset(), start);
    }
  }
  EXPECT_TRUE(TailIntact());
}

TEST_F(ByteStreamTest, StartingOffsetIsHonouredAndClamped) {
  ByteStream stream(block_.data(), 8, 6);
  EXPECT_TRUE(stream.Write(uint16_t{0x0102}));
  EXPECT_FALSE(stream.Advance(1));

  ByteStream past(block_.data(), 8, 100);
  // The start is clamped to the size; otherwise remaining would be 8 - 100, which wraps to a huge
  // unsigned number.
  EXPECT_EQ(past.offset(), 8u);
  EXPECT_EQ(past.remaining(), 0u);
  EXPECT_FALSE(past.Write(uint8_t{1}));
  EXPECT_TRUE(TailIntact());
}

TEST(NewBlock, GivesDistinctUsableBlocksEvenForZeroBytes) {
  void* a = orb::memory::detail::NewBlock(0);
  void* b = orb::memory::detail::NewBlock(0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  auto* big = static_cast<uint8_t*>(orb::memory::detail::NewBlock(4096));
  ASSERT_NE(big, nullptr);
  std::memset(big, 0x5A, 4096);  // the sanitizers check the whole block is ours
  EXPECT_EQ(big[4095], 0x5A);
  orb::memory::detail::DeleteBlock(big);
  orb::memory::detail::DeleteBlock(b);
  orb::memory::detail::DeleteBlock(a);
  // Deleting null must be accepted, as with free.
  orb::memory::detail::DeleteBlock(nullptr);
}

}  // namespace
