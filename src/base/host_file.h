#pragma once
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/api.h"
#include "base/error.h"

namespace orb::platform {

// Reads `length` bytes at `offset`; a length of 0 reads to the end, so (0, 0) reads the whole
// file. A range that runs past the end gives the bytes that are there (none when `offset` is
// at or past the end): a short result is not an error. A missing file (or a missing directory
// on the way to it) is kNotFound; any other failure, including a directory, is kIo with the
// system's error text in the message and errno in `value`.
ORBBASE_API Expected<std::vector<uint8_t>> ReadHostFile(const std::filesystem::path& path,
                                                        uint64_t offset = 0, uint64_t length = 0);
// Temporary files of the host's own (atomic replacement, staging directories, shadow files of a
// title's writes) are named ".orbxam-tmp.<name>.<pid>.<n>". Guest listings never show such a
// name, a guest can never create one, and those whose process is gone are swept.
inline constexpr std::string_view kTemporaryPrefix = ".orbxam-tmp.";
// Whether a single name component starts with kTemporaryPrefix, ignoring case as the host's
// case-insensitive lookups do.
ORBBASE_API bool IsTemporaryName(std::string_view name);
// A fresh temporary name for `name`, unique within this process and never longer than 255 bytes
// (a long `name` is cut at a character boundary).
ORBBASE_API std::string MakeTemporaryName(std::string_view name);
// Removes the temporaries directly in `directory` (files and directory trees, never following a
// link) whose creating process no longer runs; returns how many it removed. A temporary whose
// process id cannot be read, or whose process still runs (this one included), is left alone.
ORBBASE_API size_t SweepStaleTemporaries(const std::filesystem::path& directory);

// Creates or replaces the file with exactly these bytes, atomically: the bytes go to a
// temporary file in the same directory (see MakeTemporaryName), which is flushed and renamed
// over the target; then the directory is flushed. Readers see either the old or the new
// content, never a mix. On failure the temporary file is removed, the target is untouched and
// the error is kIo. A replaced file keeps its permission bits; a symbolic link at `path` is
// replaced itself, not the file it points to.
ORBBASE_API Expected<void> WriteHostFile(const std::filesystem::path& path, std::span<const uint8_t> bytes);
ORBBASE_API Expected<void> WriteHostFile(const std::filesystem::path& path, std::string_view text);
// The entry of `directory` whose name equals `name` ignoring case (see utf8_equal_case), else
// directory / name (also when the directory is missing). An exact match wins; among several
// entries that differ only in case the first in byte order is taken. `name` is a single
// component: a name with a '/' is not resolved.
ORBBASE_API std::filesystem::path ResolveEntryCase(const std::filesystem::path& directory, std::string_view name);

// Where a file that could not be read is kept before it is rewritten: `path` + `suffix`, then
// `path` + `suffix` + ".1", ".2", ... for the first of them that does not exist; after `copies`
// names are taken, the last one is reused.
ORBBASE_API std::filesystem::path KeptCopyPath(const std::filesystem::path& path, std::string_view suffix,
                                               int copies);

}  // namespace orb::platform
