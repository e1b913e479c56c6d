/*
 * Runs a watcher thread that sleeps until a stop signal, the deadline or the destructor wakes it,
 * then asks the attached session to stop and, after a grace period, prints the totals and ends the
 * process itself. The thread that runs the scripts reports progress through BeginFile, Attach,
 * Detach and EndFile under one mutex. A crash handler cannot take that mutex, so what it needs is
 * mirrored in atomics and plain buffers. Normal end, cut-short and crash each claim
 * totals_printed_ by exchange, so just one of them prints the totals.
 */
#include "tools/orbxam-host/run_supervisor.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/string_util.h"
#include "tools/orbxam-host/script_fault_guard.h"
#include "tools/orbxam-host/script_session.h"
#include "base/platform/remove_tree.h"

namespace orbhost::script {
namespace {

// How long a stopped script has to end before the run is cut short.
constexpr std::chrono::seconds kGrace{3};

std::atomic<RunSupervisor*> g_supervisor{nullptr};

const char* SignalName(int signal) { return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "a signal"; }

std::optional<std::chrono::steady_clock::time_point> DeadlineOf(std::optional<std::chrono::milliseconds> limit) {
  if (!limit) return std::nullopt;
  return std::chrono::steady_clock::now() + *limit;
}

// Decimal digits of `value` into `out` (at least 12 bytes); returns their number.
size_t Digits(int value, char* out) {
  char reversed[12];
  size_t n = 0;
  // Negating as unsigned keeps the lowest int defined: -2147483648 gives magnitude 2147483648. For
  // -42 the loop stores '2' then '4', and the copy writes "-42" and returns 3.
  unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  do {
    reversed[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  size_t at = 0;
  if (value < 0) out[at++] = '-';
  while (n > 0) out[at++] = reversed[--n];
  return at;
}

// "PREFIXN passed, M failed\n" with async-signal-safe calls only.
void WriteCounts(const char* prefix, int passed, int failed) {
  char line[1200];
  size_t at = 0;
  // The 64 bytes held back cover two numbers of at most 11 characters and 17 of fixed text, 39 in
  // all; a longer prefix is cut.
  const size_t prefix_length = std::min(std::strlen(prefix), sizeof line - 64);
  std::memcpy(line, prefix, prefix_length);
  at += prefix_length;
  at += Digits(passed, line + at);
  std::memcpy(line + at, " passed, ", 9);
  at += 9;
  at += Digits(failed, line + at);
  std::memcpy(line + at, " failed\n", 8);
  at += 8;
  orb::platform::WriteFromSignalHandler(1, std::string_view(line, at));
}

}  // namespace

RunSupervisor::RunSupervisor(std::optional<std::chrono::milliseconds> time_limit)
    : deadline_(DeadlineOf(time_limit)), time_limit_(time_limit) {
  // The pointer is set before the hook that reads it, and the watcher starts last, once the state
  // it uses is ready.
  g_supervisor.store(this);
  SetFatalSignalHook(&RunSupervisor::OnCrash);
  watcher_ = std::thread([this] { Watch(); });
}

RunSupervisor::~RunSupervisor() {
  {
    std::lock_guard lock(mutex_);
    // Set before the wake, so that Watch finds it at either of its two checks and returns rather
    // than cutting the run short.
    closing_ = true;
  }
  watch_.Wake();
  watcher_.join();
  SetFatalSignalHook(nullptr);
  g_supervisor.store(nullptr);
}

void RunSupervisor::BeginFile(const std::string& file) {
  std::lock_guard lock(mutex_);
  file_ = file;
  const size_t length = std::min(file.size(), sizeof crash_file_ - 1);
  std::memcpy(crash_file_, file.data(), length);
  crash_file_[length] = '\0';
}

void RunSupervisor::SetTemporaryDir(const std::filesystem::path& dir) {
  std::lock_guard lock(mutex_);
  temporary_dir_ = dir;
  const std::string text = orb::string::PathToUTF8(dir);
  // A path that does not fit whole is not copied, as a shortened one would name another directory.
  // The flag goes up after the bytes, so a handler that sees it newly set finds the path complete.
  if (text.size() < sizeof crash_dir_) {
    std::memcpy(crash_dir_, text.c_str(), text.size() + 1);
    crash_dir_set_.store(true);
  }
}

void RunSupervisor::ClearTemporaryDir() {
  std::lock_guard lock(mutex_);
  crash_dir_set_.store(false);
  temporary_dir_.clear();
}

void RunSupervisor::Attach(ScriptSession& session) {
  std::lock_guard lock(mutex_);
  session_ = &session;
  uncounted_.store(&session);
  // A stop that came before the script started ends it at its first instructions.
  if (stop_) session.RequestStop(stop_->reason);
}

void RunSupervisor::Detach() {
  std::lock_guard lock(mutex_);
  session_ = nullptr;
  uncounted_.store(nullptr);
}

void RunSupervisor::EndFile(int passed, int failed) {
  std::lock_guard lock(mutex_);
  passed_ += passed;
  failed_ += failed;
}

std::optional<RunStop> RunSupervisor::stop() {
  std::lock_guard lock(mutex_);
  return stop_;
}

void RunSupervisor::PrintTotals() {
  if (totals_printed_.exchange(true)) {
    // The run is being cut short on the watcher's thread, which ends the process.
    watcher_.join();
    std::_Exit(2);
  }
  std::fflush(stderr);
  fmt::print("{} passed, {} failed\n", passed_.load(), failed_.load());
  std::fflush(stdout);
}

void RunSupervisor::Watch() {
  const int got = watch_.Wait(deadline_);
  {
    std::lock_guard lock(mutex_);
    if (closing_ || got == orb::platform::StopSignalWatch::kWoken) return;
    RunStop stop;
    if (got > 0) {
      stop.signal = got;
      stop.reason = fmt::format("stopped by {}", SignalName(got));
    } else {
      stop.reason = fmt::format("the run's time limit of {:g} s ran out", static_cast<double>(time_limit_->count()) / 1000);
    }
    stop_ = stop;
    if (session_ != nullptr) session_->RequestStop(stop.reason);
    fmt::print(stderr, "orbxam-host: run: {}\n", stop.reason);
    std::fflush(stderr);
  }
  // The script has a few seconds to end; another SIGINT or SIGTERM cuts it short at once.
  watch_.Wait(std::chrono::steady_clock::now() + kGrace);
  {
    std::lock_guard lock(mutex_);
    if (closing_) return;
  }
  CutShort();
}

void RunSupervisor::CutShort() {
  if (totals_printed_.exchange(true)) return;
  // Held until the process ends, so the script's thread cannot detach the session or change the
  // totals while they are added up.
  std::lock_guard lock(mutex_);
  int passed = passed_.load();
  int failed = failed_.load();
  std::fflush(stdout);
  if (ScriptSession* session = uncounted_.load()) {
    const int file_passed = session->passed();
    const int file_failed = session->failed() + 1;
    fmt::print("{}: {} passed, {} failed\n", file_, file_passed, file_failed);
    passed += file_passed;
    failed += file_failed;
  }
  fmt::print(stderr, "orbxam-host: run: the script did not end: the run is cut short\n");
  std::fflush(stderr);
  fmt::print("{} passed, {} failed\n", passed, failed);
  std::fflush(stdout);
  if (!temporary_dir_.empty()) (void)orb::platform::RemoveTree(temporary_dir_);
  // Neither destructors nor stream flushes run in _Exit, so the flushing and the directory's
  // removal come first. A time limit leaves the signal at 0 and ends with status 2.
  if (stop_->signal != 0) orb::platform::ExitBySignal(stop_->signal);
  std::_Exit(2);
}

void RunSupervisor::OnCrash(int) noexcept {
  RunSupervisor* self = g_supervisor.load();
  if (self == nullptr || self->totals_printed_.exchange(true)) return;
  int passed = self->passed_.load();
  int failed = self->failed_.load();
  if (ScriptSession* session = self->uncounted_.load()) {
    const int file_passed = session->passed();
    const int file_failed = session->failed() + 1;
    // Room for 1023 bytes of name, the two characters of ": " and the NUL that the 3-byte copy
    // brings along.
    char prefix[sizeof self->crash_file_ + 2];
    const size_t length = std::strlen(self->crash_file_);
    std::memcpy(prefix, self->crash_file_, length);
    std::memcpy(prefix + length, ": ", 3);
    WriteCounts(prefix, file_passed, file_failed);
    passed += file_passed;
    failed += file_failed;
  }
  WriteCounts("", passed, failed);
  if (self->crash_dir_set_.load()) orb::platform::RemoveTreeFromSignalHandler(self->crash_dir_);
}

}  // namespace orbhost::script
