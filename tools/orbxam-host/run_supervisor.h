#pragma once
// Stops a `run` from outside without leaving anything behind: SIGINT, SIGTERM, the run's time
// limit and a crash. A stop asks the script that runs to end (its Lua code raises an error, a
// guest call in progress unwinds), and the run then ends as after a script error, printing its
// totals. A script that does not end within a few seconds is cut short: the totals so far are
// printed, the temporary work directory removed and the process ends. A crash prints the totals
// so far and removes the temporary work directory before the process dies.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/stop_signals.h"

namespace orbhost::script {

class ScriptSession;

struct RunStop {
  int signal = 0;          // SIGINT or SIGTERM; 0 when the time limit ran out
  std::string reason;      // "stopped by SIGTERM", "the run's time limit of 2 s ran out"
};

// One per process, created before any other thread.
class RunSupervisor {
 public:
  explicit RunSupervisor(std::optional<std::chrono::milliseconds> time_limit);
  ~RunSupervisor();
  RunSupervisor(const RunSupervisor&) = delete;
  RunSupervisor& operator=(const RunSupervisor&) = delete;

  // The file that runs now; its temporary work directory once it has one (a kept or given
  // directory is never named here); its session while it is open.
  void BeginFile(const std::string& file);
  void SetTemporaryDir(const std::filesystem::path& dir);
  void ClearTemporaryDir();
  void Attach(ScriptSession& session);
  void Detach();
  // The file's counts join the totals (after Detach).
  void EndFile(int passed, int failed);

  std::optional<RunStop> stop();

  // Prints "N passed, M failed" with the totals, unless a stop that cut the run short has
  // printed them already; then this call waits for the process to end and never returns.
  void PrintTotals();

 private:
  void Watch();
  void CutShort();
  static void OnCrash(int signal) noexcept;

  const std::optional<std::chrono::steady_clock::time_point> deadline_;
  const std::optional<std::chrono::milliseconds> time_limit_;
  orb::platform::StopSignalWatch watch_;
  std::mutex mutex_;
  std::optional<RunStop> stop_;
  ScriptSession* session_ = nullptr;  // for stop requests
  std::string file_;
  std::filesystem::path temporary_dir_;
  bool closing_ = false;
  std::atomic<bool> totals_printed_{false};
  std::atomic<int> passed_{0};  // of the files that ended
  std::atomic<int> failed_{0};
  // The session whose counts are not yet in the totals; read by a crash's handler too.
  std::atomic<ScriptSession*> uncounted_{nullptr};
  // Copies for a crash's handler, which may read only plain memory and atomics.
  char crash_file_[1024] = {};
  char crash_dir_[4096] = {};
  std::atomic<bool> crash_dir_set_{false};
  std::thread watcher_;
};

}  // namespace orbhost::script
