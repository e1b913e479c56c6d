#pragma once
#include <map>
#include <mutex>

#include "host/services.h"

namespace orb::refhost {

class GuestMemory;

// The title workspace heap: a first-fit allocator over its own guest range, committed up front.
class TitleWorkspace final : public kernel::ITitleWorkspace {
 public:
  static constexpr uint32_t kDefaultBase = 0x3000'0000;
  static constexpr uint32_t kDefaultSize = 0x0400'0000;  // 64 MiB

  TitleWorkspace(GuestMemory& memory, uint32_t base = kDefaultBase, uint32_t size = kDefaultSize);
  ~TitleWorkspace() override;

  Expected<uint32_t> Allocate(uint32_t size, bool zero_fill) override;
  void Free(uint32_t address) override;
  bool Owns(uint32_t address) override;

  uint32_t BytesInUse();
  // Frees asked for at addresses that are no block of this heap (a caller's mistake).
  uint32_t StrayFrees();

 private:
  uint32_t stray_frees_ = 0;
  static constexpr uint32_t kAlignment = 16;
  GuestMemory& memory_;
  const uint32_t base_;
  const uint32_t size_;
  std::mutex mutex_;
  std::map<uint32_t, uint32_t> used_;  // address -> size
};

}  // namespace orb::refhost
