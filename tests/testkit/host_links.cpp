/*
 * Builds on the host's own link call to choose the link kind from the target, and swaps two
 * entries with three renames, between which a name can be missing.
 */
#include "testkit/host_links.h"

namespace orb::testkit {

bool MakeSymlink(const std::filesystem::path& target, const std::filesystem::path& link) {
  std::error_code ec;
  return !MakeSymlink(target, link, std::filesystem::is_directory(target, ec));
}

void SwapEntriesThroughAThirdName(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::filesystem::path aside = a;
  aside += ".swap";
  std::error_code ec;
  std::filesystem::rename(a, aside, ec);
  if (ec) return;
  std::filesystem::rename(b, a, ec);
  // `ec` still tells how the second rename went: on success the old `a` becomes `b`, on failure it
  // returns to its own name.
  std::filesystem::rename(aside, ec ? a : b, ec);
}

}  // namespace orb::testkit
