#include "base/platform/address_wait.h"

namespace orb::platform {

// The C++ library's atomic wait is a futex on Linux.
void WaitWhileEquals(const std::atomic<uint32_t>& word, uint32_t value) { word.wait(value); }

void WakeAllWaiters(std::atomic<uint32_t>& word) { word.notify_all(); }

}  // namespace orb::platform
