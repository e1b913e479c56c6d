#pragma once
// Fences for a pair of code paths of which one runs all the time and the other seldom: the
// frequent side orders its store before its load with LightFence (a compiler barrier where the
// host can do the rest from the other side), the seldom side with HeavyFence, which makes
// every running thread of the process pass a full memory barrier. Between a LightFence of one
// thread and a HeavyFence of another, either the first thread's stores before its fence are
// seen after the HeavyFence, or its loads after its fence see what the other thread stored
// before the HeavyFence: the guarantee of a full fence on both sides.
//
// Where the host cannot do it, AsymmetricFences() is false and both fences are full fences.
#include <atomic>

#include "base/api.h"

namespace orb::platform {

// Whether HeavyFence does the frequent side's part; the same answer on every call. The first
// call prepares the process (thread-safe): call it before the fences are used, for example in
// the constructor of what uses them, and pass the answer to LightFence.
ORBBASE_API bool AsymmetricFences();

inline void LightFence(bool asymmetric) {
  if (asymmetric) {
    std::atomic_signal_fence(std::memory_order_seq_cst);
  } else {
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }
}

// A full fence on every thread of the process that is running, or the next time it runs.
ORBBASE_API void HeavyFence();

}  // namespace orb::platform
