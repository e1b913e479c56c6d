#pragma once
// A command-line program that is stopped from outside (SIGINT, SIGTERM) or crashes still has
// to leave nothing behind: these are the process-level pieces it needs.
#include <chrono>
#include <optional>
#include <string_view>

#include "base/api.h"

namespace orb::platform {

// Takes SIGINT and SIGTERM off their default action for the whole process and hands them to
// Wait instead. The constructor blocks both on the calling thread; threads it starts later
// inherit that, so create the watch before any other thread. One watch at a time.
class ORBBASE_API StopSignalWatch {
 public:
  StopSignalWatch();
  ~StopSignalWatch();  // the calling thread's signal mask as it was
  StopSignalWatch(const StopSignalWatch&) = delete;
  StopSignalWatch& operator=(const StopSignalWatch&) = delete;

  static constexpr int kWoken = 0;
  static constexpr int kDeadline = -1;
  // Waits until SIGINT or SIGTERM arrives (returns its number), Wake is called (kWoken) or
  // the deadline passes (kDeadline). For one thread at a time.
  int Wait(std::optional<std::chrono::steady_clock::time_point> deadline);
  // Ends the current or the next Wait; callable from any thread.
  void Wake();

 private:
  int signal_fd_ = -1;
  int wake_fd_ = -1;
  bool restore_mask_ = false;
  unsigned char saved_mask_[128] = {};  // the constructing thread's sigset_t
};

// Ends the process by `signal` with its default action, as if it had never been caught, so the
// parent sees how it ended. Does not return.
[[noreturn]] ORBBASE_API void ExitBySignal(int signal);

// For a handler of a fatal signal: only async-signal-safe calls.
// Writes all of `text` to `fd`.
ORBBASE_API void WriteFromSignalHandler(int fd, std::string_view text) noexcept;
// Removes the directory tree at `path` (absolute), never following a link; as much as it can.
ORBBASE_API void RemoveTreeFromSignalHandler(const char* path) noexcept;

}  // namespace orb::platform
