/*
 * Hands out blocks of one guest address range that stays committed for the object's whole life.
 * The ordered map of used blocks is the only record: free space is whatever lies between its
 * entries, so a free just erases one and needs no merging. The mutex guards the map and the
 * stray-free count.
 */
#include "refhost/title_workspace.h"

#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "refhost/guest_memory.h"

namespace orb::refhost {

TitleWorkspace::TitleWorkspace(GuestMemory& memory, uint32_t base, uint32_t size)
    : memory_(memory), base_(base), size_(size) {
  if (!memory_.CommitFixed(base_, size_)) throw std::runtime_error("the title workspace range is in use");
}

TitleWorkspace::~TitleWorkspace() { memory_.DecommitFixed(base_, size_); }

Expected<uint32_t> TitleWorkspace::Allocate(uint32_t size, bool zero_fill) {
  // A request of 0 still takes 16 bytes, so no two blocks share an address, and 17 becomes 32. The
  // sum is 64-bit so that sizes near 4 GiB do not wrap.
  const uint64_t length = (static_cast<uint64_t>(std::max<uint32_t>(size, 1)) + kAlignment - 1) / kAlignment * kAlignment;
  std::lock_guard lock(mutex_);
  uint64_t candidate = base_;
  for (const auto& [address, used] : used_) {
    if (candidate + length <= address) break;
    candidate = static_cast<uint64_t>(address) + used;
  }
  if (candidate + length > static_cast<uint64_t>(base_) + size_) {
    return MakeError(ErrorCode::kOutOfMemory, fmt::format("the title workspace has no room for {:#x} bytes", size));
  }
  const uint32_t address = static_cast<uint32_t>(candidate);
  used_.emplace(address, static_cast<uint32_t>(length));
  if (zero_fill) std::memset(memory_.membase() + address, 0, length);
  return address;
}

void TitleWorkspace::Free(uint32_t address) {
  std::lock_guard lock(mutex_);
  if (used_.erase(address) == 0) ++stray_frees_;
}

uint32_t TitleWorkspace::StrayFrees() {
  std::lock_guard lock(mutex_);
  return stray_frees_;
}

bool TitleWorkspace::Owns(uint32_t address) {
  std::lock_guard lock(mutex_);
  return used_.contains(address);
}

uint32_t TitleWorkspace::BytesInUse() {
  std::lock_guard lock(mutex_);
  uint32_t total = 0;
  for (const auto& [address, used] : used_) total += used;
  return total;
}

}  // namespace orb::refhost
