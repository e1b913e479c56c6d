/*
 * Copies text between guest memory and host strings, swapping the bytes of 16-bit units on the
 * way. The readers stop at a NUL, the caller's maximum or the end of guest space, whichever comes
 * first. The writers check no bounds, so the caller must provide text.size() * 2 + 2 bytes.
 */
#include "module/guest.h"

#include "base/memory.h"

namespace orb::memory {

std::string ReadGuestString(const uint8_t* membase, uint32_t address, size_t max) {
  std::string out;
  if (address == 0) return out;
  const uint64_t limit = std::min<uint64_t>(max, 0x1'0000'0000ull - address);
  const char* p = reinterpret_cast<const char*>(membase + address);
  for (uint64_t i = 0; i < limit && p[i] != '\0'; ++i) out.push_back(p[i]);
  return out;
}

std::u16string ReadGuestWideString(const uint8_t* membase, uint32_t address, size_t max_units) {
  std::u16string out;
  if (address == 0) return out;
  // Halving counts whole units only: at 0xFFFFFFFD three bytes remain, so at most one unit is
  // read.
  const uint64_t limit = std::min<uint64_t>(max_units, (0x1'0000'0000ull - address) / 2);
  for (uint64_t i = 0; i < limit; ++i) {
    const uint16_t unit = reinterpret_cast<const be<uint16_t>*>(membase + address + i * 2)->get();
    if (unit == 0) break;
    out.push_back(static_cast<char16_t>(unit));
  }
  return out;
}

void WriteGuestWideString(uint8_t* membase, uint32_t address, std::u16string_view text) {
  WriteWideText(membase + address, text);
}

void WriteWideText(uint8_t* dest, std::u16string_view text) {
  // The aligned copy needs both pointers on a 32-byte boundary.
  if ((reinterpret_cast<uintptr_t>(dest) % 32) == 0 && (reinterpret_cast<uintptr_t>(text.data()) % 32) == 0) {
    copy_and_swap_16_aligned(dest, text.data(), text.size());
  } else {
    copy_and_swap_16_unaligned(dest, text.data(), text.size());
  }
  const uint16_t zero = 0;
  std::memcpy(dest + text.size() * 2, &zero, 2);
}

}  // namespace orb::memory
