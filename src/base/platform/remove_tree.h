#pragma once
// Removing a file or a directory with everything below it, by host path, never following a
// symbolic link, junction or other reparse point on the way: a link inside the tree goes as it
// is and what it points to stays. (std::filesystem::remove_all cannot promise that on every
// host: where the standard library does not recognise the host's links, it walks into them.)
#include <cstdint>
#include <filesystem>

#include "base/api.h"
#include "base/platform/dir_handle.h"

namespace orb::platform {

// The number of entries removed (the path itself included); ENOENT when there is nothing at
// `path`. A link at `path` itself is removed, not followed. The directory holding `path` is
// found by the host's own path rules.
ORBBASE_API SysResult<uint64_t> RemoveTree(const std::filesystem::path& path);

}  // namespace orb::platform
