#pragma once
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/api.h"

namespace orb::platform {

// A host event that threads wait on.
class ORBBASE_API Event {
 public:
  static std::unique_ptr<Event> CreateManualResetEvent(bool initial_state);
  static std::unique_ptr<Event> CreateAutoResetEvent(bool initial_state);

  void Set();
  void Reset();
  bool IsSet() const;
  // Waits until set (an auto-reset event is reset by the waiter it releases).
  // Returns false on timeout; a negative timeout (or one of a century or more) waits forever.
  bool Wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(-1));

  Event(bool manual_reset, bool initial_state) : manual_reset_(manual_reset), signaled_(initial_state) {}

 private:
  const bool manual_reset_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool signaled_;
};

}  // namespace orb::platform
