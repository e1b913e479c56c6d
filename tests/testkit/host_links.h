#pragma once
// Symbolic links for tests, on both hosts. Windows makes them with CreateSymbolicLinkW (in
// developer mode no privilege is needed); a host that makes none (Wine, or Windows without the
// privilege) says why, so that a test of links can skip there. Header-only, like temp_dir.h.
#include <filesystem>
#include <string>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#elif defined(__linux__)
#include <fcntl.h>
#include <stdio.h>
#endif

namespace orb::testkit {

// Makes `link`, pointing at `target` (kept as given, relative or absolute).
inline std::error_code MakeSymlink(const std::filesystem::path& target, const std::filesystem::path& link,
                                   bool directory) {
  std::error_code ec;
#if defined(_WIN32)
  std::wstring text = target.native();
  for (wchar_t& c : text) {
    if (c == L'/') c = L'\\';
  }
  constexpr DWORD kUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  DWORD flags = (directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) | kUnprivileged;
  bool made = ::CreateSymbolicLinkW(link.c_str(), text.c_str(), flags) != 0;
  // Systems before developer mode know no unprivileged flag.
  if (!made && ::GetLastError() == ERROR_INVALID_PARAMETER) {
    flags &= ~kUnprivileged;
    made = ::CreateSymbolicLinkW(link.c_str(), text.c_str(), flags) != 0;
  }
  if (!made) return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
  // Wine reports success and makes no link (at most a plain entry, which goes again).
  const DWORD attributes = ::GetFileAttributesW(link.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        ::RemoveDirectoryW(link.c_str());
      } else {
        ::DeleteFileW(link.c_str());
      }
    }
    return std::make_error_code(std::errc::function_not_supported);
  }
#else
  if (directory) {
    std::filesystem::create_directory_symlink(target, link, ec);
  } else {
    std::filesystem::create_symlink(target, link, ec);
  }
#endif
  return ec;
}

// The same, a directory link when `target` is a directory; false when the host makes none.
inline bool MakeSymlink(const std::filesystem::path& target, const std::filesystem::path& link) {
  std::error_code ec;
  return !MakeSymlink(target, link, std::filesystem::is_directory(target, ec));
}

// Empty when links can be made in `directory`, else the reason they cannot.
inline std::string SymlinksUnavailableIn(const std::filesystem::path& directory) {
  const std::filesystem::path probe = directory / ".link-probe";
  const std::error_code ec = MakeSymlink(".", probe, true);
#if defined(_WIN32)
  if (ec == std::errc::function_not_supported) return "CreateSymbolicLinkW succeeds and makes no link here (Wine)";
#endif
  if (ec) return "this host makes no symbolic links here (" + ec.message() + ")";
#if defined(_WIN32)
  ::RemoveDirectoryW(probe.c_str());
#else
  std::error_code ignored;
  std::filesystem::remove(probe, ignored);
#endif
  return {};
}

// Swaps the entries `a` and `b` of one directory: at once where the host can (Linux), else
// through a third name.
inline void SwapEntries(const std::filesystem::path& a, const std::filesystem::path& b) {
#if defined(__linux__)
  (void)::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
#else
  std::filesystem::path aside = a;
  aside += ".swap";
  std::error_code ec;
  std::filesystem::rename(a, aside, ec);
  if (ec) return;
  std::filesystem::rename(b, a, ec);
  std::filesystem::rename(aside, ec ? a : b, ec);
#endif
}

}  // namespace orb::testkit
