/*
 * Loads libraries and finds their symbols through the dl functions, and finds the program's own
 * file through /proc.
 */
#include "base/platform/shared_library.h"

#include <dlfcn.h>

namespace orb::platform {

Expected<void*> OpenSharedLibrary(const std::filesystem::path& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror clears its message once read, so it is called a single time and the result kept.
    const char* why = dlerror();
    return MakeError(ErrorCode::kNotFound, why ? why : "unknown error");
  }
  return handle;
}

void* FindLibrarySymbol(void* library, const char* name) { return dlsym(library, name); }

void CloseSharedLibrary(void* library) {
  if (library != nullptr) dlclose(library);
}

std::filesystem::path RunningProgramPath() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : self;
}

}  // namespace orb::platform
