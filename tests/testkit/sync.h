#pragma once
// A latch and semaphores for tests, on a mutex and a condition variable. The standard ones of
// libstdc++ 12 lose wake-ups on hosts without a futex (the MinGW-w64 build for Windows), so a
// test waiting on them there can hang. Header-only, like temp_dir.h.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <limits>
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
    if (count_ <= 0) reached_.notify_all();
  }
  bool try_wait() const {
    std::lock_guard lock(mutex_);
    return count_ <= 0;
  }
  void wait() const {
    std::unique_lock lock(mutex_);
    reached_.wait(lock, [this] { return count_ <= 0; });
  }
  void arrive_and_wait(std::ptrdiff_t n = 1) {
    count_down(n);
    wait();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable reached_;
  std::ptrdiff_t count_;
};

template <std::ptrdiff_t kMax = std::numeric_limits<std::ptrdiff_t>::max()>
class CountingSemaphore {
 public:
  explicit CountingSemaphore(std::ptrdiff_t desired) : count_(desired) {}
  CountingSemaphore(const CountingSemaphore&) = delete;
  CountingSemaphore& operator=(const CountingSemaphore&) = delete;

  void release(std::ptrdiff_t n = 1) {
    std::lock_guard lock(mutex_);
    count_ += n;
    available_.notify_all();
  }
  void acquire() {
    std::unique_lock lock(mutex_);
    available_.wait(lock, [this] { return count_ > 0; });
    --count_;
  }
  bool try_acquire() {
    std::lock_guard lock(mutex_);
    if (count_ <= 0) return false;
    --count_;
    return true;
  }
  template <class Rep, class Period>
  bool try_acquire_for(const std::chrono::duration<Rep, Period>& timeout) {
    std::unique_lock lock(mutex_);
    if (!available_.wait_for(lock, timeout, [this] { return count_ > 0; })) return false;
    --count_;
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable available_;
  std::ptrdiff_t count_;
};

using BinarySemaphore = CountingSemaphore<1>;

}  // namespace orb::testkit
