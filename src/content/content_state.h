#pragma once
// The content state file, content_state.toml in the content root: which content items are
// enabled, for every user or for one. Items it does not mention are enabled.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orb::xam {

inline constexpr std::string_view kContentStateFileName = "content_state.toml";
// Where the text of a content state file that could not be read in full is kept before the file
// is rewritten ("content_state.toml.unreadable", then ".unreadable.1", ... when that is taken).
inline constexpr std::string_view kUnreadableSuffix = ".unreadable";

// One entry of the content state file: whether an item is visible, for one user or for all.
struct ContentStateEntry {
  uint32_t title_id = 0;
  uint32_t content_type = 0;
  std::string file_name;  // compared byte for byte
  std::optional<uint64_t> xuid;
  bool enabled = true;

  bool operator==(const ContentStateEntry&) const = default;
};

// The content state file read into entries. `complete` is false when the text held something
// that the entries do not carry (a malformed entry, an unknown key, a value of the wrong kind):
// writing the entries back would lose it.
struct ParsedContentState {
  std::vector<ContentStateEntry> entries;
  bool complete = true;
};
// A TOML parse failure is the parser's description of it.
Expected<ParsedContentState> ParseContentState(std::string_view text, std::string_view source_name);
std::string SerializeContentState(const std::vector<ContentStateEntry>& entries);

// How a failure is named in the content state's log lines: "Success" for no error, else the
// message with " (code N)" when the error carries a value.
std::string ContentStateErrorText(const Error& error);

}  // namespace orb::xam
