#pragma once
// Guest structures of the overlapped socket calls and the completion of a WSAOVERLAPPED.
#include <cstddef>
#include <cstdint>

#include "base/endian.h"
#include "host/kernel.h"

namespace orb::xam {

struct WSABUF {
  be<uint32_t> length;
  be<uint32_t> buffer;
};
static_assert(sizeof(WSABUF) == 8);

// Internal holds the result (996 while a receive is pending), InternalHigh the byte count.
using WSAOVERLAPPED = kernel::X_WIN32_OVERLAPPED;

inline constexpr uint32_t kWsaOverlappedInternalHigh = offsetof(WSAOVERLAPPED, internal_high);

// Completes a WSAOVERLAPPED whose InternalHigh is already written: in step with the
// dispatcher's queries, Internal becomes `error` and the event (when it names a kernel event)
// is set. Callable from any thread: guest memory is written only while it is committed.
void CompleteWsaOverlapped(kernel::IOverlappedDispatcher& dispatcher, kernel::IObjectTable& table, uint32_t overlapped,
                           uint32_t error, uint32_t event);

}  // namespace orb::xam
