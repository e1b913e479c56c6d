/*
 * Makes links through the standard library and swaps directory entries with the kernel's exchange
 * rename on Linux, or with three renames elsewhere. Whether links work is found out by making one
 * and removing it again.
 */
#include "testkit/host_links.h"

#include <fcntl.h>
#include <stdio.h>

namespace orb::testkit {

std::error_code MakeSymlink(const std::filesystem::path& target, const std::filesystem::path& link, bool directory) {
  std::error_code ec;
  if (directory) {
    std::filesystem::create_directory_symlink(target, link, ec);
  } else {
    std::filesystem::create_symlink(target, link, ec);
  }
  return ec;
}

std::string SymlinksUnavailableIn(const std::filesystem::path& directory) {
  const std::filesystem::path probe = directory / ".link-probe";
  if (const std::error_code ec = MakeSymlink(".", probe, true)) {
    return "this host makes no symbolic links here (" + ec.message() + ")";
  }
  std::error_code ignored;
  std::filesystem::remove(probe, ignored);
  return {};
}

// The exchange is one step, so no observer finds either name missing; both entries must exist. Its
// result is dropped, and after a failure both entries stay as they were.
void SwapEntries(const std::filesystem::path& a, const std::filesystem::path& b) {
#if defined(__linux__)
  (void)::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
#else
  SwapEntriesThroughAThirdName(a, b);
#endif
}

}  // namespace orb::testkit
