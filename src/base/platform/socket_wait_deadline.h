#pragma once
// What the socket waits of every host share: which entries name a socket, the deadline of a
// wait and the poll timeout left until it.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>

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

}  // namespace orb::platform
