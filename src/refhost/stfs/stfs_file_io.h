#pragma once
// The package reader's file calls are the platform layer's positional files.
#include "base/platform/positional_file.h"

namespace orb::refhost::stfs {

using platform::NewFile;
using platform::ReadOnlyFile;
using platform::UsableProcessors;

}  // namespace orb::refhost::stfs
