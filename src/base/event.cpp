/*
 * Implements a waitable flag with a mutex and condition variable, mirrored into a wake handle that
 * is created on demand. Flag and handle change together under the mutex, and once the handle
 * exists it is touched only when the flag flips.
 */
#include "base/event.h"

#include "base/platform/wake_handle.h"

namespace orb::platform {

namespace {
// Timeouts this long are waited on as infinite: adding them to the clock would overflow.
constexpr auto kEffectivelyForever = std::chrono::hours(24 * 365 * 100);
}  // namespace

std::unique_ptr<Event> Event::CreateManualResetEvent(bool initial_state) {
  return std::make_unique<Event>(true, initial_state);
}

std::unique_ptr<Event> Event::CreateAutoResetEvent(bool initial_state) {
  return std::make_unique<Event>(false, initial_state);
}

Event::~Event() {
  if (wake_handle_ >= 0) CloseWakeHandle(wake_handle_);
}

int Event::WakeHandle() {
  std::lock_guard lock(mutex_);
  if (wake_handle_ < 0) {
    wake_handle_ = CreateWakeHandle();
    // Set skips the handle while signaled_ is true, so an event that was set earlier must signal
    // its new handle here.
    if (wake_handle_ >= 0 && signaled_) SignalWakeHandle(wake_handle_);
  }
  return wake_handle_;
}

void Event::Set() {
  {
    std::lock_guard lock(mutex_);
    if (!signaled_ && wake_handle_ >= 0) SignalWakeHandle(wake_handle_);
    signaled_ = true;
  }
  if (manual_reset_) {
    cv_.notify_all();
  } else {
    cv_.notify_one();
  }
}

void Event::Reset() {
  std::lock_guard lock(mutex_);
  if (signaled_ && wake_handle_ >= 0) ClearWakeHandle(wake_handle_);
  signaled_ = false;
}

bool Event::IsSet() const {
  std::lock_guard lock(mutex_);
  return signaled_;
}

bool Event::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  const auto is_signaled = [this] { return signaled_; };
  if (timeout.count() < 0 || timeout >= kEffectivelyForever) {
    cv_.wait(lock, is_signaled);
  } else if (!cv_.wait_for(lock, timeout, is_signaled)) {
    return false;
  }
  // The lock is still held, so one waiter consumes the signal; another woken thread finds
  // signaled_ false and keeps waiting.
  if (!manual_reset_) {
    if (wake_handle_ >= 0) ClearWakeHandle(wake_handle_);
    signaled_ = false;
  }
  return true;
}

}  // namespace orb::platform
