#pragma once
// Loading a shared library (a .so, a .dll) and finding its entry points by name.
#include <filesystem>
#include <string>

#include "base/api.h"
#include "base/error.h"

namespace orb::platform {

// The library at `path`, loaded with its symbols resolved now and kept to itself; the error
// says why the host loader refused it.
ORBBASE_API Expected<void*> OpenSharedLibrary(const std::filesystem::path& path);
ORBBASE_API void* FindLibrarySymbol(void* library, const char* name);
ORBBASE_API void CloseSharedLibrary(void* library);
// The running program's own file (for finding what was installed beside it); empty when the
// host cannot tell.
ORBBASE_API std::filesystem::path RunningProgramPath();

}  // namespace orb::platform
