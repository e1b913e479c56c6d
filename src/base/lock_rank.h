#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

#include "base/api.h"

namespace orb::platform {

// Lock-order checking. Each thread keeps the ranks of the ranked locks it holds; taking a lock
// whose rank is lower than the highest rank held is out of order. Equal ranks may nest.
ORBBASE_API void PushLockRank(uint32_t rank);
ORBBASE_API void PopLockRank(uint32_t rank);
// A pop removes the most recent matching entry; locks may be released in any order.
// Called on an out-of-order push or an unmatched pop, on the offending thread, with a message
// that names the ranks involved in hex. The default handler prints the message to stderr and
// aborts; tests install their own, and nullptr restores the default. When a handler returns,
// an out-of-order push is still recorded (so its pop matches) and an unmatched pop is ignored.
// A thread holds at most 64 ranked locks at once: taking another is reported, and that lock
// and its release go unchecked. The checks work during static destruction at exit too.
// Checks are compiled in when ORB_LOCK_RANK_CHECKS is set; otherwise push and pop do nothing.
using LockRankViolationHandler = std::function<void(std::string_view message)>;
ORBBASE_API void SetLockRankViolationHandler(LockRankViolationHandler handler);
ORBBASE_API bool LockRankChecksEnabled();

// A mutex held with its lock rank: the rank is pushed before the mutex is taken and popped
// after it is released (at destruction, or earlier by unlock()).
class RankedLock {
 public:
  RankedLock(std::mutex& mutex, uint32_t rank) : mutex_(mutex), rank_(rank) {
    PushLockRank(rank_);
    mutex_.lock();
  }
  ~RankedLock() { unlock(); }
  RankedLock(const RankedLock&) = delete;
  RankedLock& operator=(const RankedLock&) = delete;
  void unlock() {
    if (!locked_) return;
    locked_ = false;
    mutex_.unlock();
    PopLockRank(rank_);
  }

 private:
  std::mutex& mutex_;
  uint32_t rank_;
  bool locked_ = true;
};

}  // namespace orb::platform
