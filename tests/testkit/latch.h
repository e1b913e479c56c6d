#pragma once
// A single-use count-down latch on a mutex and a condition variable. The C++ library of the
// Windows toolchain can miss the wake-up of a std::latch waiter (its wait and notify without a
// futex), which hangs a test there; this one wakes on both hosts.
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace orb::testkit {

class Latch {
 public:
  explicit Latch(std::ptrdiff_t count) : count_(count) {}
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  void count_down(std::ptrdiff_t n = 1) {
    std::lock_guard lock(mutex_);
    count_ -= n;
    if (count_ <= 0) zero_.notify_all();
  }
  bool try_wait() const {
    std::lock_guard lock(mutex_);
    return count_ <= 0;
  }
  void wait() const {
    std::unique_lock lock(mutex_);
    zero_.wait(lock, [this] { return count_ <= 0; });
  }
  void arrive_and_wait(std::ptrdiff_t n = 1) {
    count_down(n);
    wait();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable zero_;
  std::ptrdiff_t count_;
};

}  // namespace orb::testkit
