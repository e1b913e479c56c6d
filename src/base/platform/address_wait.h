#pragma once
// Sleeping while a 32-bit atomic word holds a value, and waking those sleeping on it: the host's
// own address wait (a futex on Linux, WaitOnAddress on Windows). Code in this project uses these
// instead of std::atomic<T>::wait: the MinGW-w64 C++ library of GCC 12 can lose a wake-up there
// (a waiter then sleeps for ever).
#include <atomic>
#include <cstdint>

#include "base/api.h"

namespace orb::platform {

// Returns once `word` no longer holds `value` (it may also return spuriously: callers re-check).
ORBBASE_API void WaitWhileEquals(const std::atomic<uint32_t>& word, uint32_t value);
ORBBASE_API void WakeAllWaiters(std::atomic<uint32_t>& word);

}  // namespace orb::platform
