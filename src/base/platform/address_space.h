#pragma once
// Reserved address space whose pages are committed and decommitted on demand (the guest's
// 4 GiB space lives in one such reservation).
#include <cstdint>

#include "base/api.h"

namespace orb::platform {

// Reserves `size` bytes of address space, every page inaccessible; nullptr when the host
// cannot reserve that much.
ORBBASE_API uint8_t* ReserveAddressSpace(uint64_t size);
// Gives back a whole reservation made by ReserveAddressSpace.
ORBBASE_API void ReleaseAddressSpace(uint8_t* base, uint64_t size);
// Makes [at, at + size) readable and writable and zero-filled; page-aligned. False when the
// host has no memory for it.
ORBBASE_API bool CommitPages(uint8_t* at, uint64_t size);
// Drops the contents of [at, at + size) and makes the pages inaccessible again (still reserved).
ORBBASE_API void DecommitPages(uint8_t* at, uint64_t size);

}  // namespace orb::platform
