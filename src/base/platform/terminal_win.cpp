#include "base/terminal.h"

#include <io.h>
#include <windows.h>

namespace orb::platform {

// A console (not a pipe or a file, which the C library also counts as no terminal).
bool IsTerminal(int fd) {
  const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  return ::GetConsoleMode(handle, &mode) != 0;
}

}  // namespace orb::platform
