#pragma once
// Symbolic links made by a test, on both hosts. Windows makes them only with a privilege or in
// developer mode (and the C++ library there makes none): a test that cannot have one is told so
// and goes on without it or skips that case.
#include <filesystem>

namespace orb::testkit {

// Makes `link` a symbolic link to `target` (a directory link when `target` is a directory);
// false when the host refuses.
bool MakeSymlink(const std::filesystem::path& target, const std::filesystem::path& link);

}  // namespace orb::testkit
