// Windows: FlushProcessWriteBuffers makes every processor that runs a thread of the process
// flush its write buffer, which is the heavy side's part.
#include <windows.h>

#include "base/platform/asymmetric_fence.h"

namespace orb::platform {

bool AsymmetricFences() { return true; }

void HeavyFence() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  FlushProcessWriteBuffers();
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

}  // namespace orb::platform
