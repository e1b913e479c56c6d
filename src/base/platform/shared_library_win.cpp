#include "base/platform/shared_library.h"

#include <windows.h>

#include "base/platform/win_text.h"

namespace orb::platform {

Expected<void*> OpenSharedLibrary(const std::filesystem::path& path) {
  // A library named by a path: its own folder is searched for the DLLs it needs, as the
  // program's folder is (the loader takes that only with a path that has a folder). A bare
  // name is found by the loader's ordinary search.
  HMODULE handle = path.has_parent_path()
                       ? LoadLibraryExW(win::NativePath(path).c_str(), nullptr,
                                        LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS)
                       : LoadLibraryW(path.c_str());
  if (handle == nullptr) return MakeError(ErrorCode::kNotFound, win::ErrorText(GetLastError()));
  return static_cast<void*>(handle);
}

void* FindLibrarySymbol(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void CloseSharedLibrary(void* library) {
  if (library != nullptr) FreeLibrary(static_cast<HMODULE>(library));
}

std::filesystem::path RunningProgramPath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace orb::platform
