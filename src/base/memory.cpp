/*
 * Copies 16-bit units with their bytes swapped, and writes through a cursor that keeps offset_ <=
 * size_, so remaining() never wraps.
 */
#include "base/memory.h"

#include <new>

namespace orb::memory {

void copy_and_swap_16_aligned(void* destination, const void* source, size_t count) {
  auto* dest = static_cast<uint16_t*>(destination);
  const auto* src = static_cast<const uint16_t*>(source);
  for (size_t i = 0; i < count; ++i) {
    dest[i] = __builtin_bswap16(src[i]);
  }
}

void copy_and_swap_16_unaligned(void* destination, const void* source, size_t count) {
  auto* dest = static_cast<uint8_t*>(destination);
  const auto* src = static_cast<const uint8_t*>(source);
  for (size_t i = 0; i < count; ++i) {
    uint16_t unit;
    // A local filled by memcpy allows odd addresses and lets source equal destination.
    std::memcpy(&unit, src + i * 2, sizeof(unit));
    unit = __builtin_bswap16(unit);
    std::memcpy(dest + i * 2, &unit, sizeof(unit));
  }
}

ByteStream::ByteStream(uint8_t* buffer, size_t size, size_t offset)
    : buffer_(buffer), size_(size), offset_(offset <= size ? offset : size) {}

bool ByteStream::Write(const void* data, size_t n) {
  // Comparing with the space left avoids overflow: at offset 6 of 8, n = 3 exceeds 2 and is
  // refused.
  if (n > remaining()) {
    return false;
  }
  // memcpy must not get null pointers, even for zero bytes.
  if (n != 0) {
    std::memcpy(buffer_ + offset_, data, n);
    offset_ += n;
  }
  return true;
}

bool ByteStream::Advance(size_t n) {
  if (n > remaining()) {
    return false;
  }
  offset_ += n;
  return true;
}

namespace detail {

// Throws std::bad_alloc on failure instead of returning null.
void* NewBlock(size_t size) { return ::operator new(size); }

void DeleteBlock(void* block) { ::operator delete(block); }

}  // namespace detail

}  // namespace orb::memory
