// Linux: the process registers for expedited private barriers once; a heavy fence is then one
// membarrier call, which interrupts the processors running the process's threads. Elsewhere
// both fences are full fences.
#include "base/platform/asymmetric_fence.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#if defined(__linux__)
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace orb::platform {
namespace {

bool Register() {
#if defined(__linux__)
  const long commands = syscall(__NR_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
  if (commands < 0 || (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return false;
  return syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
#else
  return false;
#endif
}

}  // namespace

bool AsymmetricFences() {
  static const bool registered = Register();
  return registered;
}

void HeavyFence() {
#if defined(__linux__)
  if (AsymmetricFences()) {
    // The light sides rely on it: after the registration it cannot fail, and if it did,
    // going on would break every pair of fences of the process.
    while (syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "membarrier failed after its registration (errno %d)\n", errno);
      std::abort();
    }
    return;
  }
#endif
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

}  // namespace orb::platform
