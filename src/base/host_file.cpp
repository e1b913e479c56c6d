#include "base/host_file.h"

namespace orb::platform {

Expected<void> WriteHostFile(const std::filesystem::path& path, std::string_view text) {
  return WriteHostFile(path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace orb::platform
