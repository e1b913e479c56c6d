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
struct WSAOVERLAPPED {
  be<uint32_t> internal;
  be<uint32_t> internal_high;
  be<uint32_t> offset;
  be<uint32_t> offset_high;
  be<uint32_t> event;
};
static_assert(sizeof(WSAOVERLAPPED) == 20);
static_assert(offsetof(WSAOVERLAPPED, internal_high) == 4);
static_assert(offsetof(WSAOVERLAPPED, event) == 16);

inline constexpr uint32_t kWsaOverlappedInternalHigh = offsetof(WSAOVERLAPPED, internal_high);

// Completes a WSAOVERLAPPED whose InternalHigh is already written: in step with the
// dispatcher's queries, Internal becomes `error` and the event (when it names a kernel event)
// is set. Callable from any thread: guest memory is written only while it is committed.
void CompleteWsaOverlapped(kernel::IOverlappedDispatcher& dispatcher, kernel::IObjectTable& table, uint32_t overlapped,
                           uint32_t error, uint32_t event);

}  // namespace orb::xam
