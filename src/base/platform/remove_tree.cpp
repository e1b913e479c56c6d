/*
 * Splits a path into its parent directory and last name, then has a handle on the parent remove
 * that name.
 */
#include "base/platform/remove_tree.h"

#include <cerrno>

#include "base/string_util.h"

namespace orb::platform {

SysResult<uint64_t> RemoveTree(const std::filesystem::path& path) {
  std::filesystem::path entry = path;
  // "dir/" names dir itself.
  if (!entry.has_filename() && entry.has_relative_path()) entry = entry.parent_path();
  const std::filesystem::path name = entry.filename();
  // The root, "." and "a/.." leave no name that a parent could remove, so they fail here.
  if (name.empty() || name == "." || name == "..") return std::unexpected(EINVAL);
  const std::filesystem::path parent = entry.has_parent_path() ? entry.parent_path() : std::filesystem::path(".");
  auto directory = DirHandle::Open(parent);
  if (!directory) return std::unexpected(directory.error());
  return directory->RemoveTreeAt(string::PathToUTF8(name));
}

}  // namespace orb::platform
