#pragma once
// Whether an output stream of the process is a terminal (so that it may show a progress bar).
#include "base/api.h"

namespace orb::platform {

// Whether the file descriptor refers to a terminal.
ORBBASE_API bool IsTerminal(int fd);

}  // namespace orb::platform
