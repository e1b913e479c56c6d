#pragma once
// An anonymous pipe as two C descriptors, for feeding and reading a stream a host component
// takes as descriptors (read and write them with base/terminal.h). Header-only.
#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace orb::testkit {

// fds[0] reads what fds[1] writes; neither end is inherited by child processes.
inline bool OpenPipe(int fds[2]) {
#if defined(_WIN32)
  return ::_pipe(fds, 1 << 16, _O_BINARY | _O_NOINHERIT) == 0;
#else
  return ::pipe2(fds, O_CLOEXEC) == 0;
#endif
}

// Closes a pipe end and marks it closed (-1); a closed one stays so.
inline void ClosePipeEnd(int& fd) {
  if (fd < 0) return;
#if defined(_WIN32)
  ::_close(fd);
#else
  ::close(fd);
#endif
  fd = -1;
}

}  // namespace orb::testkit
