#pragma once
// Reading the small TOML files of the content storage (the content state, package manifests):
// parsing text into a table, and the lenient reading of their integer fields.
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

}  // namespace orb::xam
