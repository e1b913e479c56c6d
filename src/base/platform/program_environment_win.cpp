/*
 * Fetches text from the Windows API as UTF-16 and hands it out as UTF-8, converting names and
 * values the other way. Reads of a variable ask the system's environment, while a change goes to
 * the C runtime's copy first and then to the system's.
 */
#include "base/platform/program_environment.h"

#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include "base/platform/win_text.h"

namespace orb::platform {

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  // When the system cannot split its command line, the narrow argv serves instead.
  if (wide == nullptr) {
    std::vector<std::string> words;
    for (int i = 0; i < argc; ++i) words.emplace_back(argv[i]);
    return words;
  }
  std::vector<std::string> words;
  words.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) words.push_back(win::Utf8(wide[i]));
  ::LocalFree(wide);
  return words;
}

std::optional<std::string> EnvironmentText(std::string_view name) {
  const std::wstring key = win::Wide(name);
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(key.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      // A length of 0 means either unset or empty, and only the last error, cleared before the
      // call, tells them apart.
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return win::Utf8(value);
    }
    // A value of 300 characters gives 301 here; the next call then returns 300, which fits.
    value.resize(n);  // n counts the terminating zero here
  }
}

bool SetEnvironmentText(std::string_view name, std::optional<std::string_view> value) {
  // The C runtime keeps its own copy of the environment (getenv, and what child processes
  // started through it inherit): both are changed.
  const std::wstring key = win::Wide(name);
  const std::wstring text = value ? win::Wide(*value) : std::wstring();
  // For nullopt the text is empty, which makes _wputenv_s remove the variable.
  if (::_wputenv_s(key.c_str(), text.c_str()) != 0) return false;
  return ::SetEnvironmentVariableW(key.c_str(), value ? text.c_str() : nullptr) != 0;
}

std::optional<std::filesystem::path> LocalAppDataFolder() {
  wchar_t* folder = nullptr;
  const HRESULT result = ::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &folder);
  std::optional<std::filesystem::path> path;
  if (SUCCEEDED(result) && folder != nullptr && *folder != L'\0') path = std::filesystem::path(folder);
  ::CoTaskMemFree(folder);
  return path;
}

}  // namespace orb::platform
