// Wake handles on Linux: an eventfd whose counter is non-zero while signalled.
#include "base/platform/wake_handle.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace orb::platform {

int CreateWakeHandle() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void SignalWakeHandle(int handle) {
  const uint64_t one = 1;
  // Only an overflowing counter can refuse, and the handle is readable then anyway.
  while (::write(handle, &one, sizeof(one)) < 0 && errno == EINTR) {
  }
}

void ClearWakeHandle(int handle) {
  uint64_t count = 0;
  // A read takes the whole counter; an empty one (EAGAIN) is already clear.
  while (::read(handle, &count, sizeof(count)) < 0 && errno == EINTR) {
  }
}

void CloseWakeHandle(int handle) { ::close(handle); }

}  // namespace orb::platform
