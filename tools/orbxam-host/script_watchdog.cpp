/*
 * Keeps a worker thread that asks an armed guest thread to stop once its deadline passes. Arm
 * stores the thread and deadline and wakes the worker; Disarm takes the thread back and reports
 * whether the worker fired. This state is shared under one mutex, and the worker uses the thread
 * pointer while holding it, so a thread must be disarmed before it is destroyed.
 */
#include "tools/orbxam-host/script_watchdog.h"

#include "refhost/thread_registry.h"

namespace orbhost::script {

CallWatchdog::CallWatchdog(std::chrono::milliseconds limit) : limit_(limit), worker_([this] { Run(); }) {}

CallWatchdog::~CallWatchdog() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

std::chrono::milliseconds CallWatchdog::limit() {
  std::lock_guard lock(mutex_);
  return limit_;
}

void CallWatchdog::set_limit(std::chrono::milliseconds limit) {
  std::lock_guard lock(mutex_);
  limit_ = limit;
}

void CallWatchdog::Arm(orb::refhost::GuestThread& thread) {
  {
    std::lock_guard lock(mutex_);
    armed_ = &thread;
    fired_ = false;
    deadline_ = std::chrono::steady_clock::now() + limit_;
  }
  changed_.notify_all();
}

bool CallWatchdog::Disarm() {
  std::lock_guard lock(mutex_);
  orb::refhost::GuestThread* thread = std::exchange(armed_, nullptr);
  const bool fired = std::exchange(fired_, false);
  // Only a stop that came with a firing is cleared; without one, a stop requested elsewhere stays
  // set.
  if (fired && thread != nullptr) thread->ClearStop();
  changed_.notify_all();
  return fired;
}

void CallWatchdog::Run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (armed_ == nullptr || fired_) {
      changed_.wait(lock);
      continue;
    }
    // A later Arm may have moved the deadline during the wait, so a timeout counts only if the
    // current deadline has passed too.
    if (changed_.wait_until(lock, deadline_) == std::cv_status::timeout && armed_ != nullptr && !fired_ &&
        std::chrono::steady_clock::now() >= deadline_) {
      fired_ = true;
      armed_->RequestStop();
    }
  }
}

}  // namespace orbhost::script
