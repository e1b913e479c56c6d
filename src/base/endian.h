#pragma once
// Big-endian values as guest memory holds them: the one definition shared by the module, the
// hosts, the command line, the tests and the benchmarks.
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace orb {

// A value of type T stored in guest memory with endianness E (1 = big-endian).
template <class T, int E>
struct EndianValue {
  static_assert(E == 1, "guest values are big-endian");
  static_assert(std::is_arithmetic_v<T> || std::is_enum_v<T>);

  EndianValue() = default;
  EndianValue(T value) { set(value); }  // NOLINT: implicit like the value it stands for

  static T Swap(T value) {
    if constexpr (sizeof(T) == 1) {
      return value;
    } else if constexpr (std::is_enum_v<T>) {
      return static_cast<T>(std::byteswap(static_cast<std::underlying_type_t<T>>(value)));
    } else if constexpr (std::is_floating_point_v<T>) {
      using U = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
      return std::bit_cast<T>(std::byteswap(std::bit_cast<U>(value)));
    } else {
      return std::byteswap(value);
    }
  }

  T get() const {
    T raw;
    std::memcpy(&raw, bytes_, sizeof(T));
    return Swap(raw);
  }
  void set(T value) {
    T raw = Swap(value);
    std::memcpy(bytes_, &raw, sizeof(T));
  }
  operator T() const { return get(); }  // NOLINT
  EndianValue& operator=(T value) {
    set(value);
    return *this;
  }

 private:
  unsigned char bytes_[sizeof(T)];  // byte storage: guest fields may sit at any alignment
};

template <class T>
using be = EndianValue<T, 1>;

static_assert(sizeof(be<uint32_t>) == 4 && alignof(be<uint32_t>) == 1);

// Big-endian values at any byte address (host copies of guest bytes, files, raw guest memory).
template <class T>
inline T LoadBe(const void* at) {
  return reinterpret_cast<const be<T>*>(at)->get();
}
template <class T>
inline void StoreBe(void* at, T value) {
  reinterpret_cast<be<T>*>(at)->set(value);
}

// A big-endian 32-bit guest word that other threads read or write at the same time (the words
// of an XOVERLAPPED, say). Aligned words are accessed atomically; a word the title placed
// unaligned is copied, which is all the console promises for it too.
inline uint32_t LoadBe32Atomic(const void* at, std::memory_order order = std::memory_order_acquire) {
  uint32_t raw;
  if ((reinterpret_cast<uintptr_t>(at) & 3) == 0) {
    raw = std::atomic_ref<uint32_t>(*const_cast<uint32_t*>(static_cast<const uint32_t*>(at))).load(order);
  } else {
    std::memcpy(&raw, at, 4);
  }
  return std::byteswap(raw);
}
inline void StoreBe32Atomic(void* at, uint32_t value, std::memory_order order = std::memory_order_release) {
  const uint32_t raw = std::byteswap(value);
  if ((reinterpret_cast<uintptr_t>(at) & 3) == 0) {
    std::atomic_ref<uint32_t>(*static_cast<uint32_t*>(at)).store(raw, order);
  } else {
    std::memcpy(at, &raw, 4);
  }
}

}  // namespace orb
