/*
 * Makes links through the Win32 call and then checks that a link really came to be, since success
 * alone does not prove it. The probe relies on this check: it makes a link to "." and turns the
 * error code into a reason a test can print.
 */
#include "testkit/host_links.h"

#include <windows.h>

namespace orb::testkit {

std::error_code MakeSymlink(const std::filesystem::path& target, const std::filesystem::path& link, bool directory) {
  std::wstring text = target.native();
  // The target text is stored in the link as given, and Windows does not take '/' as a separator
  // when it resolves a link, so "a/b" must be stored as "a\b".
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
  // The last error is read before any other system call can replace it; it belongs to the second
  // attempt if there was one.
  if (!made) return std::error_code(static_cast<int>(::GetLastError()), std::system_category());
  // Wine reports success and makes no link (at most a plain entry, which goes again).
  const DWORD attributes = ::GetFileAttributesW(link.c_str());
  // The attributes are those of the entry itself, not of its target, so a real link shows the
  // reparse point flag even when it dangles.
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
  return {};
}

std::string SymlinksUnavailableIn(const std::filesystem::path& directory) {
  const std::filesystem::path probe = directory / ".link-probe";
  const std::error_code ec = MakeSymlink(".", probe, true);
  // This code is the one MakeSymlink returns for a success without a link, so it is told apart
  // before the general refusal.
  if (ec == std::errc::function_not_supported) return "CreateSymbolicLinkW succeeds and makes no link here (Wine)";
  if (ec) return "this host makes no symbolic links here (" + ec.message() + ")";
  ::RemoveDirectoryW(probe.c_str());
  return {};
}

void SwapEntries(const std::filesystem::path& a, const std::filesystem::path& b) { SwapEntriesThroughAThirdName(a, b); }

}  // namespace orb::testkit
