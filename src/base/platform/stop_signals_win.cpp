// Stop requests and cleanup at a fatal signal on Windows. A console's Ctrl+C and Ctrl+Break
// count as SIGINT; closing the console, logging off and shutting down as SIGTERM. They arrive
// on a thread of the system's, which hands them to Wait through an event.
#if defined(_WIN32)

#include <io.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/platform/win_text.h"
#include "base/stop_signals.h"

namespace orb::platform {

namespace {

// One watch at a time: its state is the process's.
HANDLE g_stop_event = nullptr;
HANDLE g_wake_event = nullptr;
std::atomic<int> g_pending{0};

BOOL WINAPI OnConsoleEvent(DWORD type) {
  int signal = 0;
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      signal = SIGINT;
      break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      signal = SIGTERM;
      break;
    default:
      return FALSE;
  }
  int none = 0;
  g_pending.compare_exchange_strong(none, signal);
  ::SetEvent(g_stop_event);
  return TRUE;
}

}  // namespace

StopSignalWatch::StopSignalWatch() {
  g_pending.store(0);
  g_stop_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_wake_event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (g_stop_event == nullptr || g_wake_event == nullptr || !::SetConsoleCtrlHandler(OnConsoleEvent, TRUE)) {
    const std::string reason = win::ErrorText(::GetLastError());
    if (g_stop_event != nullptr) ::CloseHandle(g_stop_event);
    if (g_wake_event != nullptr) ::CloseHandle(g_wake_event);
    g_stop_event = g_wake_event = nullptr;
    throw std::runtime_error("cannot watch for stop requests: " + reason);
  }
}

StopSignalWatch::~StopSignalWatch() {
  ::SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  ::CloseHandle(g_stop_event);
  ::CloseHandle(g_wake_event);
  g_stop_event = g_wake_event = nullptr;
}

int StopSignalWatch::Wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
  for (;;) {
    DWORD timeout_ms = INFINITE;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return kDeadline;
      timeout_ms = left.count() >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(left.count());
    }
    const HANDLE events[2] = {g_stop_event, g_wake_event};
    const DWORD ready = ::WaitForMultipleObjects(2, events, FALSE, timeout_ms);
    if (ready == WAIT_OBJECT_0 + 1) return kWoken;
    if (ready == WAIT_OBJECT_0) {
      const int signal = g_pending.exchange(0);
      ::ResetEvent(g_stop_event);
      if (signal != 0) return signal;
      continue;
    }
    if (ready == WAIT_TIMEOUT) continue;  // the deadline is checked above
    return kWoken;  // nothing left to wait on
  }
}

void StopSignalWatch::Wake() { ::SetEvent(g_wake_event); }

void ExitBySignal(int signal) {
  // The exit status a console program stopped by Ctrl+C has.
  if (signal == SIGINT || signal == SIGTERM) ::ExitProcess(STATUS_CONTROL_C_EXIT);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
  ::_exit(128 + signal);
}

void WriteFromSignalHandler(int fd, std::string_view text) noexcept {
  while (!text.empty()) {
    const int put = ::_write(fd, text.data(), static_cast<unsigned>(std::min<size_t>(text.size(), 1u << 30)));
    if (put <= 0) return;
    text.remove_prefix(static_cast<size_t>(put));
  }
}

namespace {

constexpr int kMaxDepth = 32;

// Removes what is in `directory` (ending in a separator), never following a link.
void EmptyDirectory(const std::wstring& directory, int depth) noexcept {
  WIN32_FIND_DATAW found{};
  const std::wstring pattern = directory + L"*";
  HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    const std::wstring_view name(found.cFileName);
    if (name == L"." || name == L"..") continue;
    const std::wstring path = directory + std::wstring(name);
    if (found.dwFileAttributes & FILE_ATTRIBUTE_READONLY) {
      ::SetFileAttributesW(path.c_str(), found.dwFileAttributes & ~FILE_ATTRIBUTE_READONLY);
    }
    const bool is_directory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const bool is_link = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (is_directory) {
      if (!is_link && depth < kMaxDepth) EmptyDirectory(path + L"\\", depth + 1);
      ::RemoveDirectoryW(path.c_str());
    } else {
      ::DeleteFileW(path.c_str());
    }
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
}

}  // namespace

// A stop on Windows arrives on a thread of its own, not inside an interrupted one: the
// ordinary calls may be used here.
void RemoveTreeFromSignalHandler(const char* path) noexcept {
  if (path == nullptr) return;
  std::wstring wide;
  try {
    wide = win::Wide(path);
  } catch (...) {
    return;
  }
  // Absolute only: a drive ("C:\...") or a share ("\\server\...").
  const bool absolute = (wide.size() >= 3 && wide[1] == L':' && (wide[2] == L'\\' || wide[2] == L'/')) ||
                        (wide.size() >= 2 && (wide[0] == L'\\' || wide[0] == L'/') && wide[1] == wide[0]);
  if (!absolute) return;
  while (wide.size() > 3 && (wide.back() == L'\\' || wide.back() == L'/')) wide.pop_back();
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return;
  }
  EmptyDirectory(wide + L"\\", 0);
  ::RemoveDirectoryW(wide.c_str());
}

}  // namespace orb::platform

#endif  // _WIN32
