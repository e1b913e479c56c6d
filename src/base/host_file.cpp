/*
 * Builds temporary file names that carry their maker's process id, reads that id back, and picks
 * names for kept copies. MakeTemporaryName and TemporaryOwner must agree on the ending, a dot, the
 * id, a dot and a counter.
 */
#include "base/host_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include <string>
#include <system_error>

#include "base/platform/temporary_names.h"
#include "base/string_util.h"

namespace orb::platform {

bool IsTemporaryName(std::string_view name) {
  // Ignoring case as the host's name lookups do: on a disk or through a lookup that ignores
  // case, ".ORBXAM-TMP.x" names the same entry as ".orbxam-tmp.x".
  return string::utf8_starts_with_case(name, kTemporaryPrefix);
}

namespace {
std::atomic<uint64_t> g_temp_counter{0};
}  // namespace

std::string MakeTemporaryName(std::string_view name) {
  const std::string suffix =
      fmt::format(".{}.{}", CurrentProcessId(), g_temp_counter.fetch_add(1, std::memory_order_relaxed));
  const size_t room = 255 - kTemporaryPrefix.size() - suffix.size();
  // Only the original name is shortened, to fit 255 bytes. The cut then moves back past UTF-8
  // continuation bytes so that no character is split.
  size_t keep = std::min(name.size(), room);
  while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return std::string(kTemporaryPrefix) + std::string(name.substr(0, keep)) + suffix;
}

std::optional<uint64_t> TemporaryOwner(std::string_view name) {
  if (!IsTemporaryName(name)) return std::nullopt;
  const size_t last = name.rfind('.');
  if (last == std::string_view::npos || last == 0 || last + 1 == name.size()) return std::nullopt;
  if (name.find_first_not_of("0123456789", last + 1) != std::string_view::npos) return std::nullopt;
  // The id lies between the last two dots: an ending of ".42.7" gives 42.
  const size_t before = name.rfind('.', last - 1);
  if (before == std::string_view::npos || before + 1 >= last) return std::nullopt;
  uint64_t pid = 0;
  for (char c : name.substr(before + 1, last - before - 1)) {
    // Checked before multiplying, so a long digit run is refused well before 64 bits could
    // overflow.
    if (c < '0' || c > '9' || pid > 0xFFFFFFFFull / 10) return std::nullopt;
    pid = pid * 10 + static_cast<uint64_t>(c - '0');
  }
  return pid;
}

Expected<void> WriteHostFile(const std::filesystem::path& path, std::string_view text) {
  return WriteHostFile(path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::filesystem::path KeptCopyPath(const std::filesystem::path& path, std::string_view suffix, int copies) {
  std::filesystem::path kept;
  // With suffix ".old" and three copies this tries ".old", ".old.1", ".old.2". If all are taken
  // the last is returned, though it exists; zero copies give an empty path.
  for (int n = 0; n < copies; ++n) {
    kept = path;
    kept += std::string(suffix) + (n == 0 ? std::string() : fmt::format(".{}", n));
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link still counts as taken.
    if (std::filesystem::symlink_status(kept, ec).type() == std::filesystem::file_type::not_found) break;
  }
  return kept;
}

}  // namespace orb::platform
