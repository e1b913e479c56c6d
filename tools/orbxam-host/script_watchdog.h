#pragma once
// Ends a guest call that does not return: after the time limit the script's guest thread is
// asked to stop, so a wait inside the export unwinds with the stop exception.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace orb::refhost {
class GuestThread;
}

namespace orbhost::script {

class CallWatchdog {
 public:
  explicit CallWatchdog(std::chrono::milliseconds limit);
  ~CallWatchdog();
  CallWatchdog(const CallWatchdog&) = delete;
  CallWatchdog& operator=(const CallWatchdog&) = delete;

  // Arms the watchdog for one call on `thread`; Disarm reports whether it fired (the thread's
  // stop flag is then cleared again).
  void Arm(orb::refhost::GuestThread& thread);
  bool Disarm();
  std::chrono::milliseconds limit();
  void set_limit(std::chrono::milliseconds limit);

 private:
  void Run();

  std::chrono::milliseconds limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  orb::refhost::GuestThread* armed_ = nullptr;
  std::chrono::steady_clock::time_point deadline_;
  bool fired_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace orbhost::script
