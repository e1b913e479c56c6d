#pragma once
// The terminal the process runs in: whether a stream is one (so that it may show a progress
// bar), and plain reads and writes on its descriptors for hosts that talk to the user there.
#include <cstddef>
#include <string_view>

#include "base/api.h"

namespace orb::platform {

// Whether the file descriptor refers to a terminal.
ORBBASE_API bool IsTerminal(int fd);

// Waits at most `timeout_ms` milliseconds for `fd` to have input (or its end); true when a
// read would not block.
ORBBASE_API bool WaitForInput(int fd, int timeout_ms);

// Reads what `fd` has, at most `size` bytes: the count, 0 at the end of input, -1 on an error.
ORBBASE_API long ReadInput(int fd, char* buffer, size_t size);

// Writes all of `text` to `fd` (retrying short writes); false on an error.
ORBBASE_API bool WriteOutput(int fd, std::string_view text);

}  // namespace orb::platform
