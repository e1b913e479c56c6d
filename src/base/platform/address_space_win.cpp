#include "base/platform/address_space.h"

#include <windows.h>

namespace orb::platform {

uint8_t* ReserveAddressSpace(uint64_t size) {
  return static_cast<uint8_t*>(VirtualAlloc(nullptr, static_cast<SIZE_T>(size), MEM_RESERVE, PAGE_NOACCESS));
}

void ReleaseAddressSpace(uint8_t* base, uint64_t /*size*/) {
  if (base != nullptr) VirtualFree(base, 0, MEM_RELEASE);
}

bool CommitPages(uint8_t* at, uint64_t size) {
  // Pages committed after a decommit come back zero-filled, as fresh ones do.
  return VirtualAlloc(at, static_cast<SIZE_T>(size), MEM_COMMIT, PAGE_READWRITE) != nullptr;
}

void DecommitPages(uint8_t* at, uint64_t size) { VirtualFree(at, static_cast<SIZE_T>(size), MEM_DECOMMIT); }

}  // namespace orb::platform
