#include "base/host_file.h"

#include <fmt/format.h>

#include <string>
#include <system_error>

#include "base/string_util.h"

namespace orb::platform {

bool IsTemporaryName(std::string_view name) {
  // Ignoring case as the host's name lookups do: on a disk or through a lookup that ignores
  // case, ".ORBXAM-TMP.x" names the same entry as ".orbxam-tmp.x".
  return string::utf8_starts_with_case(name, kTemporaryPrefix);
}

Expected<void> WriteHostFile(const std::filesystem::path& path, std::string_view text) {
  return WriteHostFile(path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::filesystem::path KeptCopyPath(const std::filesystem::path& path, std::string_view suffix, int copies) {
  std::filesystem::path kept;
  for (int n = 0; n < copies; ++n) {
    kept = path;
    kept += std::string(suffix) + (n == 0 ? std::string() : fmt::format(".{}", n));
    std::error_code ec;
    if (std::filesystem::symlink_status(kept, ec).type() == std::filesystem::file_type::not_found) break;
  }
  return kept;
}

}  // namespace orb::platform
