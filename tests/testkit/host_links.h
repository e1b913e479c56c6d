#pragma once
// Symbolic links for tests, on both hosts. Windows makes them with CreateSymbolicLinkW (in
// developer mode no privilege is needed); a host that makes none (Wine, or Windows without the
// privilege) says why, so that a test of links can skip there.
#include <filesystem>
#include <string>
#include <system_error>

namespace orb::testkit {

// Makes `link`, pointing at `target` (kept as given, relative or absolute).
std::error_code MakeSymlink(const std::filesystem::path& target, const std::filesystem::path& link, bool directory);

// The same, a directory link when `target` is a directory; false when the host makes none.
bool MakeSymlink(const std::filesystem::path& target, const std::filesystem::path& link);

// Empty when links can be made in `directory`, else the reason they cannot.
std::string SymlinksUnavailableIn(const std::filesystem::path& directory);

// Swaps the entries `a` and `b` of one directory: at once where the host can (Linux), else
// through a third name.
void SwapEntries(const std::filesystem::path& a, const std::filesystem::path& b);
void SwapEntriesThroughAThirdName(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace orb::testkit
