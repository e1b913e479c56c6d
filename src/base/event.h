#pragma once
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/api.h"

namespace orb::platform {

// A host event that threads wait on. Socket waits watch it through its wake handle, a host
// handle that is readable exactly while the event is set.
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

  // The wake handle, made on first use; -1 when the host refused one.
  int WakeHandle();

  Event(bool manual_reset, bool initial_state) : manual_reset_(manual_reset), signaled_(initial_state) {}
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

 private:
  const bool manual_reset_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool signaled_;
  int wake_handle_ = -1;  // guarded by mutex_; follows signaled_
};

}  // namespace orb::platform
