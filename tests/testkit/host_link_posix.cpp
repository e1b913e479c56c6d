/*
 * Makes a link with the standard library call that fits the target's kind and reports failure as
 * false.
 */
#include "testkit/host_link.h"

#include <system_error>

namespace orb::testkit {

bool MakeSymlink(const std::filesystem::path& target, const std::filesystem::path& link) {
  std::error_code ec;
  if (std::filesystem::is_directory(target, ec)) {
    std::filesystem::create_directory_symlink(target, link, ec);
  } else {
    // A missing target lands here too; this call overwrites `ec`, so the failed look-up does not
    // count.
    std::filesystem::create_symlink(target, link, ec);
  }
  return !ec;
}

}  // namespace orb::testkit
