#pragma once
// The guest XOVERLAPPED as the module reads it, and completing one through the host.
#include <cstdint>

#include "host/kernel.h"
#include "module/guest.h"

namespace orb::xam {

struct X_OVERLAPPED {
  be<uint32_t> result;          // 997 while pending
  be<uint32_t> length;
  be<uint32_t> context;
  be<uint32_t> event;           // 0 when the title gave none
  be<uint32_t> completion_routine;
  be<uint32_t> completion_context;
  be<uint32_t> extended_error;
  be<uint32_t> reserved;
};
static_assert(sizeof(X_OVERLAPPED) == 32);
static_assert(offsetof(X_OVERLAPPED, event) == 0x0C);
static_assert(offsetof(X_OVERLAPPED, extended_error) == 0x18);

// Completes an XOVERLAPPED now with a result (and optionally extended error and length).
void CompleteOverlapped(uint32_t overlapped, const kernel::CompletionRecord& record);

}  // namespace orb::xam
