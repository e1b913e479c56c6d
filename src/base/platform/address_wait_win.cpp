/*
 * Waits on a 32-bit atomic through the Windows address wait.
 */
#include "base/platform/address_wait.h"

#include <windows.h>

namespace orb::platform {

// WaitOnAddress compares raw bytes, so the atomic must hold nothing else.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

void WaitWhileEquals(const std::atomic<uint32_t>& word, uint32_t value) {
  // WaitOnAddress may return spuriously.
  while (word.load() == value) {
    ::WaitOnAddress(const_cast<std::atomic<uint32_t>*>(&word), &value, sizeof(value), INFINITE);
  }
}

void WakeAllWaiters(std::atomic<uint32_t>& word) { ::WakeByAddressAll(&word); }

}  // namespace orb::platform
