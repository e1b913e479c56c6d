#pragma once
// Guest values and pointers as the module sees them: big-endian values in guest memory and
// 32-bit guest addresses mapped to host pointers.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/endian.h"
#include "base/thread_stop.h"

namespace orb::memory {

// A guest pointer in host form: the host pointer (null for guest address 0) and the guest
// address it came from. Two 8-byte fields, so it travels in two registers and every copy
// writes and reads whole words (a guest address split over two 4-byte fields is stored in
// halves and read back in one load, which cannot be forwarded from the stores and stalls).
template <class T>
class MappedPtr {
 public:
  MappedPtr() = default;
  MappedPtr(T* host, uint32_t guest) : host_(host), guest_(guest) {}
  static MappedPtr FromGuest(uint8_t* membase, uint32_t guest) {
    return MappedPtr(guest ? reinterpret_cast<T*>(membase + guest) : nullptr, guest);
  }

  T* get() const { return host_; }
  T* operator->() const { return host_; }
  T& operator*() const { return *host_; }
  T& operator[](size_t i) const { return host_[i]; }
  explicit operator bool() const { return host_ != nullptr; }
  uint32_t guest_address() const { return static_cast<uint32_t>(guest_); }

 private:
  T* host_ = nullptr;
  uint64_t guest_ = 0;  // the guest address, zero-extended
};
static_assert(sizeof(MappedPtr<uint8_t>) == 16);
static_assert(std::is_trivially_copyable_v<MappedPtr<uint8_t>>);

// Guest memory is 4 GiB: a sized range is usable only when it stays below 2^32.
inline bool GuestRangeFits(uint32_t address, uint64_t size) {
  return static_cast<uint64_t>(address) + size <= 0x1'0000'0000ull;
}

// Big-endian word access at a guest address.
inline uint32_t LoadGuest32(const uint8_t* membase, uint32_t address) {
  return reinterpret_cast<const be<uint32_t>*>(membase + address)->get();
}
inline void StoreGuest32(uint8_t* membase, uint32_t address, uint32_t value) {
  reinterpret_cast<be<uint32_t>*>(membase + address)->set(value);
}

// Narrow guest text up to its NUL, at most `max` bytes, never past the end of guest space.
std::string ReadGuestString(const uint8_t* membase, uint32_t address, size_t max = 0x10000);
// UTF-16BE guest text up to its NUL (at most `max_units` units), as host-order UTF-16.
std::u16string ReadGuestWideString(const uint8_t* membase, uint32_t address, size_t max_units = 0x10000);
// Writes host UTF-16 text as UTF-16BE with a 16-bit NUL terminator.
void WriteGuestWideString(uint8_t* membase, uint32_t address, std::u16string_view text);
// The same at a host pointer (guest memory, or a host copy of a guest buffer).
void WriteWideText(uint8_t* dest, std::u16string_view text);

}  // namespace orb::memory
