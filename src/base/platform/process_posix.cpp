// Child processes on POSIX: posix_spawn, a thread of the child's own that reaps it (waitpid has
// no time limit), and poll on the pipes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "base/platform/process.h"

extern char** environ;

namespace orb::platform {

// The reaper thread holds this object's address, so it lives on the heap and stays put when the
// ChildProcess is moved. The mutex guards reaped and wait_status, which the reaper writes; pid is
// set before that thread starts.
struct ChildProcess::Native {
  pid_t pid = 0;
  // Read ends for stdout and stderr; -1 when that output is not piped or has reached its end.
  int fds[2] = {-1, -1};
  std::mutex mutex;
  std::condition_variable ended;
  bool reaped = false;
  int wait_status = 0;
  std::thread reaper;
};

namespace {

std::vector<std::string> EnvironmentWith(const std::vector<std::pair<std::string, std::string>>& changes) {
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    const bool changed = std::any_of(changes.begin(), changes.end(), [&](const auto& change) {
      // The size test comes first so that the index is valid, and the '=' test stops prefixes: a
      // change of PATH matches "PATH=/bin" but not "PATHS=/bin".
      return entry.size() > change.first.size() && entry.starts_with(change.first) && entry[change.first.size()] == '=';
    });
    if (!changed) entries.emplace_back(entry);
  }
  for (size_t i = 0; i < changes.size(); ++i) {
    // Only the last change of a name counts. A=1, B=2, A=3 gives B=2, A=3; A=1 followed by an
    // empty A leaves A unset, since the first is superseded and the second is empty.
    const bool later = std::any_of(changes.begin() + static_cast<std::ptrdiff_t>(i) + 1, changes.end(),
                                   [&](const auto& change) { return change.first == changes[i].first; });
    if (!later && !changes[i].second.empty()) entries.push_back(changes[i].first + "=" + changes[i].second);
  }
  return entries;
}

// The pointers borrow from `words`, which must stay alive and unchanged until the spawn returns;
// the closing null is how argv and envp end.
std::vector<char*> Pointers(std::vector<std::string>& words) {
  std::vector<char*> pointers;
  for (std::string& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Adds what the child's `fd` is to the actions; the pipe's read end for kPipe goes to `read_end`.
bool AddOutput(posix_spawn_file_actions_t* actions, int fd, const ProcessOutput& output, int& read_end,
               std::vector<int>& write_ends, std::string& error) {
  switch (output.kind) {
    case ProcessOutput::Kind::kInherit:
      return true;
    case ProcessOutput::Kind::kDiscard:
      posix_spawn_file_actions_addopen(actions, fd, "/dev/null", O_WRONLY, 0);
      return true;
    case ProcessOutput::Kind::kFile:
      posix_spawn_file_actions_addopen(actions, fd, output.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      return true;
    case ProcessOutput::Kind::kPipe: {
      int ends[2];
      // Close-on-exec keeps both ends out of any program started meanwhile; the copy dup2 makes in
      // the child lacks the flag and so survives the exec.
      if (pipe2(ends, O_CLOEXEC) != 0) {
        error = std::string("cannot make a pipe: ") + std::strerror(errno);
        return false;
      }
      posix_spawn_file_actions_adddup2(actions, ends[1], fd);
      read_end = ends[0];
      write_ends.push_back(ends[1]);
      return true;
    }
  }
  return true;
}

}  // namespace

ChildProcess ChildProcess::Start(const ProcessSpec& spec) {
  ChildProcess child;
  if (spec.args.empty()) {
    child.error_ = "no program to start";
    return child;
  }
  auto native = std::make_unique<Native>();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!spec.inherit_stdin) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<int> write_ends;
  const bool outputs = AddOutput(&actions, 1, spec.out, native->fds[0], write_ends, child.error_) &&
                       AddOutput(&actions, 2, spec.err, native->fds[1], write_ends, child.error_);
  // Stays -1 when an output could not be set up, so the cleanup below also serves that case and
  // keeps the error AddOutput wrote.
  int spawned = -1;
  if (outputs) {
    std::vector<std::string> words = spec.args;
    std::vector<char*> argv = Pointers(words);
    std::vector<std::string> environment = EnvironmentWith(spec.environment);
    std::vector<char*> envp = Pointers(environment);
    const std::string& program = spec.args.front();
    spawned = program.find('/') == std::string::npos
                  ? posix_spawnp(&native->pid, program.c_str(), &actions, nullptr, argv.data(), envp.data())
                  : posix_spawn(&native->pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    // posix_spawn returns the error number instead of setting errno.
    if (spawned != 0) child.error_ = "cannot start " + program + ": " + std::strerror(spawned);
  }
  posix_spawn_file_actions_destroy(&actions);
  // While this process holds a write end, reading the pipe could never reach its end.
  for (const int fd : write_ends) close(fd);
  if (spawned != 0) {
    // Native has no destructor that closes these, so a failed start does it here.
    for (int& fd : native->fds) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
    return child;
  }
  Native* raw = native.get();
  raw->reaper = std::thread([raw] {
    int status = 0;
    while (waitpid(raw->pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Status and flag change under one lock, so a waiter that sees reaped also sees the status.
    std::lock_guard lock(raw->mutex);
    raw->wait_status = status;
    raw->reaped = true;
    raw->ended.notify_all();
  });
  child.started_ = true;
  child.id_ = static_cast<int>(raw->pid);
  child.native_ = native.release();
  return child;
}

std::optional<ProcessEnd> ChildProcess::Wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (end_ || native_ == nullptr) return end_;
  {
    std::unique_lock lock(native_->mutex);
    const auto reaped = [this] { return native_->reaped; };
    if (deadline) {
      if (!native_->ended.wait_until(lock, *deadline, reaped)) return std::nullopt;
    } else {
      native_->ended.wait(lock, reaped);
    }
  }
  // With reaped set the thread is finishing, so the join is short. It happens once, because end_
  // set below makes later calls return early.
  native_->reaper.join();
  const int status = native_->wait_status;
  ProcessEnd end;
  // Exit code 3 gives status 3 and signal 0; a SIGKILL leaves status at -1 and gives signal 9.
  if (WIFEXITED(status)) end.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
  end_ = end;
  return end_;
}

void ChildProcess::Terminate() {
  if (native_ == nullptr) return;
  // Never once reaped: the pid may name another process by then.
  std::lock_guard lock(native_->mutex);
  if (!native_->reaped) kill(native_->pid, SIGKILL);
}

bool ChildProcess::pipes_open() const { return native_ != nullptr && (native_->fds[0] >= 0 || native_->fds[1] >= 0); }

bool ChildProcess::ReadSome(std::chrono::steady_clock::time_point deadline) {
  if (!pipes_open()) return false;
  // Rounded up, so 0.3 ms left polls for 1 ms instead of counting as passed.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  int* fds = native_->fds;
  // poll skips a negative descriptor and leaves its revents 0, so a closed stream needs no special
  // case.
  pollfd polled[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
  const int ready = poll(polled, 2, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
  // An interrupted poll returns true without new text, so that a loop such as ReadUntil tries
  // again.
  if (ready < 0) return errno == EINTR;
  if (ready == 0) return false;
  for (int i = 0; i < 2; ++i) {
    // A hang-up is reported here even though only POLLIN was asked for; the read then returns what
    // is left, or 0 at the end.
    if (polled[i].revents == 0) continue;
    char chunk[4096];
    const ssize_t got = read(fds[i], chunk, sizeof chunk);
    if (got > 0) {
      text_[i].append(chunk, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      close(fds[i]);
      fds[i] = -1;
    }
  }
  return true;
}

// Wait must have joined the reaper before the delete, since destroying a joinable std::thread ends
// the whole program. A set end_ means that join is already done.
void ChildProcess::Reset() noexcept {
  if (native_ == nullptr) return;
  for (int& fd : native_->fds) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  if (!end_) {
    Terminate();
    Wait(std::nullopt);
  }
  delete native_;
  native_ = nullptr;
}

}  // namespace orb::platform
