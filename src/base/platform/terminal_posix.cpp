/*
 * Terminal reads, writes and waits straight on POSIX descriptors; a read or write interrupted by a
 * signal is retried, not reported as a failure.
 */
#include "base/terminal.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace orb::platform {

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

// A negative timeout waits without limit, and a failed poll gives false just as a timeout does.
bool WaitForInput(int fd, int timeout_ms) {
  pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
  const int ready = ::poll(&entry, 1, timeout_ms);
  return ready > 0;  // POLLIN, POLLHUP and POLLERR all make the next read return
}

long ReadInput(int fd, char* buffer, size_t size) {
  for (;;) {
    const ssize_t got = ::read(fd, buffer, size);
    if (got >= 0) return static_cast<long>(got);
    if (errno != EINTR) return -1;
  }
}

bool WriteOutput(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t put = ::write(fd, text.data(), text.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // After a partial write, say 3 of 10 bytes, the next round sends the other 7.
    text.remove_prefix(static_cast<size_t>(put));
  }
  return true;
}

}  // namespace orb::platform
