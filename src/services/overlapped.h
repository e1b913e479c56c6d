#pragma once
// The guest XOVERLAPPED as the module reads it, and completing one through the host.
#include <cstdint>

#include "host/kernel.h"
#include "module/guest.h"

namespace orb::xam {

using kernel::X_OVERLAPPED;

// Completes an XOVERLAPPED now with a result (and optionally extended error and length).
void CompleteOverlapped(uint32_t overlapped, const kernel::CompletionRecord& record);

}  // namespace orb::xam
