#pragma once
// What the socket waits of every host share: which entries name a socket, the deadline of a
// wait, the poll timeout left until it and the list of threads that wait now.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "base/socket.h"

namespace orb::platform {

inline bool HasSocket(const SocketWait& entry) { return entry.socket != kInvalidSocket && entry.mode != 0; }

// A wait's end: none for a negative timeout, else `timeout_ms` from now (capped far away).
inline std::chrono::steady_clock::time_point WaitDeadline(int64_t timeout_ms) {
  using Clock = std::chrono::steady_clock;
  if (timeout_ms < 0) return Clock::time_point::max();
  return Clock::now() + std::chrono::milliseconds(std::min<int64_t>(timeout_ms, int64_t{1} << 40));
}

// The milliseconds a poll may wait before the deadline; -1 for no deadline.
inline int PollTimeout(std::chrono::steady_clock::time_point deadline, bool forever) {
  if (forever) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
}

// The threads inside WaitSockets now, by system thread id (a thread may wait more than once at
// a time only through nesting, hence the count).
struct SocketWaitingThreads {
  std::mutex mutex;
  std::unordered_map<uint64_t, int> waiting;
};
inline SocketWaitingThreads& WaitingThreads() {
  // Never destroyed: a wait still under way while the process ends may reach it.
  static SocketWaitingThreads* const threads = new SocketWaitingThreads;
  return *threads;
}
inline bool IsListedWaiting(uint64_t thread_id) {
  SocketWaitingThreads& threads = WaitingThreads();
  std::lock_guard lock(threads.mutex);
  return threads.waiting.contains(thread_id);
}
// Lists the calling thread (system id `thread_id`) as waiting while it lasts.
class WaitingThread {
 public:
  explicit WaitingThread(uint64_t thread_id) : id_(thread_id) {
    SocketWaitingThreads& threads = WaitingThreads();
    std::lock_guard lock(threads.mutex);
    ++threads.waiting[id_];
  }
  ~WaitingThread() {
    SocketWaitingThreads& threads = WaitingThreads();
    std::lock_guard lock(threads.mutex);
    if (--threads.waiting[id_] == 0) threads.waiting.erase(id_);
  }
  WaitingThread(const WaitingThread&) = delete;
  WaitingThread& operator=(const WaitingThread&) = delete;

 private:
  uint64_t id_;
};

}  // namespace orb::platform
