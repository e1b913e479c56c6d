#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/api.h"

namespace orb::memory {

// Copy `count` 16-bit units, swapping the bytes of each. The aligned form requires both
// pointers to be 2-byte aligned; the unaligned form takes any pointers.
ORBBASE_API void copy_and_swap_16_aligned(void* destination, const void* source, size_t count);
ORBBASE_API void copy_and_swap_16_unaligned(void* destination, const void* source, size_t count);

// A cursor over a fixed buffer. Writes and advances that would pass the end write nothing,
// leave the offset where it was and return false. An initial offset past the end is clamped
// to the end.
class ORBBASE_API ByteStream {
 public:
  ByteStream(uint8_t* buffer, size_t size, size_t offset = 0);

  bool Write(const void* data, size_t n);
  template <class T>
  bool Write(const T& value) { return Write(&value, sizeof(T)); }
  bool Advance(size_t n);

  size_t offset() const { return offset_; }
  size_t size() const { return size_; }
  size_t remaining() const { return size_ - offset_; }
  uint8_t* data() const { return buffer_; }

 private:
  uint8_t* buffer_;
  size_t size_;
  size_t offset_;
};

namespace detail {
// The module's own heap blocks: operator new / operator delete. NewBlock(0) gives a unique
// non-null pointer; DeleteBlock(nullptr) does nothing.
ORBBASE_API void* NewBlock(size_t size);
ORBBASE_API void DeleteBlock(void* block);
}  // namespace detail

}  // namespace orb::memory
