#include "base/terminal.h"

#include <io.h>
#include <windows.h>

#include <cerrno>

namespace orb::platform {

// A console (not a pipe or a file, which the C library also counts as no terminal).
bool IsTerminal(int fd) {
  const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  return ::GetConsoleMode(handle, &mode) != 0;
}

bool WaitForInput(int fd, int timeout_ms) {
  const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) return true;  // the read reports the error
  if (::GetFileType(handle) == FILE_TYPE_PIPE) {
    // Pipes signal nothing to wait on: look for bytes (or the end) a slice at a time.
    const ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
      DWORD available = 0;
      if (!::PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr) || available > 0) return true;
      if (::GetTickCount64() >= deadline) return false;
      ::Sleep(10);
    }
  }
  // A console is signalled while it holds input events; a file is always ready.
  return ::WaitForSingleObject(handle, timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms)) == WAIT_OBJECT_0;
}

long ReadInput(int fd, char* buffer, size_t size) {
  const int got = ::_read(fd, buffer, static_cast<unsigned>(size > 0x7FFFFFFF ? 0x7FFFFFFF : size));
  return got < 0 ? -1 : static_cast<long>(got);
}

bool WriteOutput(int fd, std::string_view text) {
  while (!text.empty()) {
    const int put = ::_write(fd, text.data(), static_cast<unsigned>(text.size() > 0x7FFFFFFF ? 0x7FFFFFFF : text.size()));
    if (put < 0) return false;
    text.remove_prefix(static_cast<size_t>(put));
  }
  return true;
}

}  // namespace orb::platform
