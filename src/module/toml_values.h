#pragma once
// Reading the module's small TOML files (the content state, package manifests, achievement
// definitions and unlock saves): parsing text into a table, and the lenient reading of their
// integer fields.
#include <cstdint>
#include <string_view>

#include <toml++/toml.h>

#include "base/error.h"

namespace orb::xam {

// The table of a TOML text; a parse failure is the parser's description of it (kCorrupt).
Expected<toml::table> ParseTomlText(std::string_view text, std::string_view source_name);

// An integer field: integers as they are, finite integral floats by value, booleans as 0 or 1,
// anything else (or no node) 0; kept as 32 bits. `complete` is cleared when the file said more
// than that.
uint32_t ReadTomlInteger(const toml::node* node, bool& complete);

// An integer field kept whole (64 bits, for FILETIMEs): integers, booleans, and finite floats
// with an integral value that fits; anything else (or no node) 0.
uint64_t ReadTomlInteger64(const toml::node* node);

}  // namespace orb::xam
