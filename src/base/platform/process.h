#pragma once
// A child process: a program started with arguments, environment changes and its output in
// files or in pipes read while it runs; waited for with a time limit, or ended at once.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/api.h"

namespace orb::platform {

struct ProcessOutput {
  enum class Kind { kInherit, kDiscard, kFile, kPipe };
  Kind kind = Kind::kInherit;
  std::filesystem::path file;  // kFile: created, or emptied when it exists

  static ProcessOutput Inherit() { return {}; }
  static ProcessOutput Discard() { return {Kind::kDiscard, {}}; }
  static ProcessOutput ToFile(std::filesystem::path path) { return {Kind::kFile, std::move(path)}; }
  static ProcessOutput ToPipe() { return {Kind::kPipe, {}}; }
};

struct ProcessSpec {
  // UTF-8; the first is the program: a path, or a bare name looked up on PATH. The program
  // sees exactly these words as its arguments (on Windows each is quoted as the C runtime's
  // command-line parser takes it apart again).
  std::vector<std::string> args;
  // Variables set for the child on top of this process's environment; an empty value unsets
  // the variable. A later change of the same name wins.
  std::vector<std::pair<std::string, std::string>> environment;
  // stdin reads nothing (the null device) unless it is inherited.
  bool inherit_stdin = false;
  ProcessOutput out;
  ProcessOutput err;
};

// How a child ended: its exit status, or (POSIX) the signal that ended it. On Windows an
// exception that ended a program is its exit status (0xC0000005 for an access violation).
struct ProcessEnd {
  int status = -1;  // -1 when it did not exit
  int signal = 0;
};

class ORBBASE_API ChildProcess {
 public:
  ChildProcess() = default;
  // Starts the program; when it cannot start, the result is not running and `error()` says why.
  static ChildProcess Start(const ProcessSpec& spec);
  // A child still running is ended (as by Terminate) and waited for.
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return started_; }
  const std::string& error() const { return error_; }
  // The system's process id (a pid on POSIX), 0 when not started.
  int id() const { return id_; }

  // Waits until the child has ended or the deadline passed (nullopt: no limit); its end, or
  // nullopt at the deadline. Once it ended, every call returns the same end.
  std::optional<ProcessEnd> Wait(std::optional<std::chrono::steady_clock::time_point> deadline);
  std::optional<ProcessEnd> WaitFor(std::chrono::milliseconds limit) {
    return Wait(std::chrono::steady_clock::now() + limit);
  }
  // Ends the child at once (SIGKILL; TerminateProcess), without waiting for it.
  void Terminate();

  // Piped output: waits until more of stdout or stderr arrived, both reached their end or
  // the deadline passed; false at the deadline or when both have ended.
  bool ReadSome(std::chrono::steady_clock::time_point deadline);
  // Reads the pipes until `stream` (1 stdout, 2 stderr) holds `text`; false when it does not
  // come by the deadline or the pipes end first.
  bool ReadUntil(int stream, const std::string& text, std::chrono::steady_clock::time_point deadline);
  // What the pipes brought so far.
  const std::string& piped_out() const { return text_[0]; }
  const std::string& piped_err() const { return text_[1]; }
  bool pipes_open() const;

 // The host's own state of a started child.
  struct Native;

 private:
  void Reset() noexcept;

  bool started_ = false;
  std::string error_;
  int id_ = 0;
  std::optional<ProcessEnd> end_;
  std::string text_[2];
  Native* native_ = nullptr;
};

// The child's command line as CreateProcessW takes it apart again (exposed for its tests;
// built on every host).
ORBBASE_API std::string QuoteCommandLine(const std::vector<std::string>& args);

}  // namespace orb::platform
