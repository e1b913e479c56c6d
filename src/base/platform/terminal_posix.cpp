#include "base/terminal.h"

#include <unistd.h>

namespace orb::platform {

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

}  // namespace orb::platform
