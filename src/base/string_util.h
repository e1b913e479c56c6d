#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/api.h"

namespace orb::string {

// UTF-8 <-> UTF-16 (host order). Invalid input never throws: bad sequences and unpaired
// surrogates become U+FFFD. Overlong forms, encoded surrogates and values past U+10FFFF are
// bad sequences; each broken sequence (the longest start of one that could still have
// been valid, or else a single byte) becomes one U+FFFD.
ORBBASE_API std::string ToUTF8(std::u16string_view text);
ORBBASE_API std::u16string ToUTF16(std::string_view text);
ORBBASE_API std::string PathToUTF8(const std::filesystem::path& path);
ORBBASE_API std::u16string PathToUTF16(const std::filesystem::path& path);
ORBBASE_API std::filesystem::path to_path(std::string_view utf8);

// Case-insensitive comparisons fold ASCII and the Latin-1, Latin Extended-A, Greek and
// Cyrillic letters: each letter is mapped to its lower case, and the lower-case letters that
// share an upper case with another (ς, ſ, µ, ϐ, ...) to that other one. Bytes that are not
// valid UTF-8 are compared as they are. utf8_equal_case(a, b) implies equal hashes.
// utf8_lower maps to lower case only (it keeps ς, ſ, ...) and keeps invalid bytes.
ORBBASE_API bool utf8_equal_case(std::string_view a, std::string_view b);
ORBBASE_API uint64_t utf8_hash_fnv1a_case(std::string_view text);
ORBBASE_API bool utf8_starts_with(std::string_view text, std::string_view prefix);
ORBBASE_API bool utf8_starts_with_case(std::string_view text, std::string_view prefix);
ORBBASE_API bool utf8_ends_with(std::string_view text, std::string_view suffix);
ORBBASE_API std::string utf8_lower(std::string_view text);
// Text safe to print in a message or on a terminal: control characters (below 0x20, and 0x7F)
// and any byte of `also` written as \xNN; everything else as it is.
ORBBASE_API std::string EscapeControl(std::string_view text, std::string_view also = {});

// Path helpers on text paths with an explicit separator.
// Joins with exactly one separator between the parts; an empty part gives the other one.
ORBBASE_API std::string utf8_join_paths(std::string_view a, std::string_view b, char separator);
// The last component ("a\b\c.txt" -> "c.txt"); trailing separators are ignored.
ORBBASE_API std::string utf8_find_name_from_path(std::string_view path, char separator);
// Everything before the last component ("a\b\c.txt" -> "a\b"), or "" when there is none.
ORBBASE_API std::string utf8_find_base_path(std::string_view path, char separator);

}  // namespace orb::string
