/*
 * Reserves inaccessible address space, then commits and decommits ranges by mapping over them in
 * place.
 */
#include "base/platform/address_space.h"

#include <sys/mman.h>

namespace orb::platform {

uint8_t* ReserveAddressSpace(uint64_t size) {
  void* base = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return base == MAP_FAILED ? nullptr : static_cast<uint8_t*>(base);
}

void ReleaseAddressSpace(uint8_t* base, uint64_t size) {
  if (base != nullptr) munmap(base, size);
}

// Committing a range again zeroes it, because MAP_FIXED replaces the old mapping.
bool CommitPages(uint8_t* at, uint64_t size) {
  // A fresh anonymous mapping over the range: committed and zero-filled.
  return mmap(at, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED;
}

void DecommitPages(uint8_t* at, uint64_t size) {
  // Unmapping instead would let unrelated mappings take the range.
  mmap(at, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
}

}  // namespace orb::platform
