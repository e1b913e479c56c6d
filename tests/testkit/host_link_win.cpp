#include "testkit/host_link.h"

#include <windows.h>

#include <system_error>

namespace orb::testkit {

namespace {

// The volume and file index of what `path` leads to (links followed); none when it cannot be opened.
bool FileId(const std::filesystem::path& path, BY_HANDLE_FILE_INFORMATION& info) {
  HANDLE file = ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool got = ::GetFileInformationByHandle(file, &info) != 0;
  ::CloseHandle(file);
  return got;
}

}  // namespace

bool MakeSymlink(const std::filesystem::path& target, const std::filesystem::path& link) {
  std::error_code ec;
  const bool directory = std::filesystem::is_directory(target, ec);
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE | (directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
  bool made = ::CreateSymbolicLinkW(link.c_str(), target.c_str(), flags) != 0;
  // Systems before developer mode know no unprivileged flag.
  if (!made && ::GetLastError() == ERROR_INVALID_PARAMETER) {
    flags &= ~SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    made = ::CreateSymbolicLinkW(link.c_str(), target.c_str(), flags) != 0;
  }
  if (!made) return false;
  // Wine makes an entry that does not lead to the target: no link then.
  BY_HANDLE_FILE_INFORMATION at_target{}, at_link{};
  if (FileId(target, at_target) && FileId(link, at_link) &&
      at_target.dwVolumeSerialNumber == at_link.dwVolumeSerialNumber &&
      at_target.nFileIndexHigh == at_link.nFileIndexHigh && at_target.nFileIndexLow == at_link.nFileIndexLow) {
    return true;
  }
  if (directory) {
    ::RemoveDirectoryW(link.c_str());
  } else {
    ::DeleteFileW(link.c_str());
  }
  return false;
}

}  // namespace orb::testkit
