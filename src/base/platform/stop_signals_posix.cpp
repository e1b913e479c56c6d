// Stop signals and cleanup at a fatal signal on POSIX systems (Linux: signalfd, eventfd).
#if !defined(_WIN32)

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "base/stop_signals.h"

namespace orb::platform {

namespace {

// The constructor blocks this set and hands the same set to signalfd: a stop signal has to be
// blocked to stay pending for the descriptor, or its default action would end the process.
sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

static_assert(sizeof(sigset_t) <= 128);

}  // namespace

StopSignalWatch::StopSignalWatch() {
  const sigset_t set = StopSet();
  sigset_t old;
  // The mask belongs to the calling thread and is inherited by threads it starts later, so the
  // watch has to exist before them.
  if (pthread_sigmask(SIG_BLOCK, &set, &old) != 0) throw std::runtime_error("cannot block SIGINT and SIGTERM");
  std::memcpy(saved_mask_, &old, sizeof old);
  restore_mask_ = true;
  signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (signal_fd_ < 0 || wake_fd_ < 0) {
    // Read before the closes below, which may overwrite errno. The destructor does not run after a
    // throwing constructor, so descriptors and mask are put back here.
    const std::string reason = std::strerror(errno);
    if (signal_fd_ >= 0) close(signal_fd_);
    if (wake_fd_ >= 0) close(wake_fd_);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    throw std::runtime_error("cannot watch for SIGINT and SIGTERM: " + reason);
  }
}

StopSignalWatch::~StopSignalWatch() {
  close(signal_fd_);
  close(wake_fd_);
  if (restore_mask_) {
    sigset_t old;
    std::memcpy(&old, saved_mask_, sizeof old);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
}

int StopSignalWatch::Wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      // Rounded up, so 0.4 ms left polls for 1 ms instead of spinning on 0. A poll that times out,
      // even at the INT32_MAX cap, finds both revents zero and comes back here, where the deadline
      // decides.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return kDeadline;
      timeout_ms = left.count() > INT32_MAX ? INT32_MAX : static_cast<int>(left.count());
    }
    pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int ready = poll(fds, 2, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return kWoken;  // nothing left to wait on
    }
    // Looked at before the signal: when both are ready, the signal stays queued for the next Wait.
    // The read sets the counter to zero, so several wakes before it count as one.
    if (fds[1].revents != 0) {
      uint64_t count = 0;
      [[maybe_unused]] const ssize_t got = read(wake_fd_, &count, sizeof count);
      return kWoken;
    }
    if (fds[0].revents != 0) {
      signalfd_siginfo info{};
      if (read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        return static_cast<int>(info.ssi_signo);
      }
    }
  }
}

// The count stays in the eventfd, so a wake sent while no thread waits ends the next Wait.
void StopSignalWatch::Wake() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t put = write(wake_fd_, &one, sizeof one);
}

void ExitBySignal(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  // A blocked signal would only stay pending at the raise, and the watch blocks SIGINT and
  // SIGTERM.
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal);
  // A signal whose default action does not end the process.
  _exit(128 + signal);
}

void WriteFromSignalHandler(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t put = write(fd, text.data(), text.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    text.remove_prefix(static_cast<size_t>(put));
  }
}

namespace {

// The kernel's record for getdents64, called directly because readdir's stream lives on the heap,
// which a signal handler must not touch. Records vary in length, so d_reclen leads to the next.
struct LinuxDirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// Each level holds a descriptor and a 1024-byte buffer on the stack; depths 0 to 32 make at most
// 33 of each.
constexpr int kMaxDepth = 32;

// Empties the directory open as `dir`: each pass reads from its start and removes what it
// finds; it ends when a pass finds nothing left or removes nothing.
void EmptyDirectory(int dir, int depth) noexcept {
  alignas(8) char buffer[1024];
  for (int pass = 0; pass < 1024; ++pass) {
    if (lseek(dir, 0, SEEK_SET) != 0) return;
    bool found = false;
    bool removed = false;
    for (;;) {
      const long got = syscall(SYS_getdents64, dir, buffer, sizeof buffer);
      if (got <= 0) break;
      for (long at = 0; at < got;) {
        const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer + at);
        at += entry->d_reclen;
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        found = true;
        // Takes files and links themselves; a directory fails here and is emptied, then removed,
        // below.
        if (unlinkat(dir, name, 0) == 0) {
          removed = true;
          continue;
        }
        if (depth >= kMaxDepth) continue;
        const int child = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) continue;
        EmptyDirectory(child, depth + 1);
        close(child);
        if (unlinkat(dir, name, AT_REMOVEDIR) == 0) removed = true;
      }
    }
    // With three files, one of them undeletable, the first pass removes two, the second none, and
    // the loop ends.
    if (!found || !removed) return;
  }
}

}  // namespace

void RemoveTreeFromSignalHandler(const char* path) noexcept {
  if (path == nullptr || path[0] != '/') return;
  const int dir = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return;
  EmptyDirectory(dir, 0);
  close(dir);
  // Fails harmlessly if something inside could not be removed.
  rmdir(path);
}

}  // namespace orb::platform

#endif  // !defined(_WIN32)
