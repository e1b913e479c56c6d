#pragma once
// The guest address space: 4 GiB reserved with no access, plus a guard region above it.
// Pages are committed when a block is allocated and decommitted when it is freed, so a stray
// access to memory that was never handed out faults.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "host/services.h"

namespace orb::refhost {

// What a physical allocation asked for, as the host received it.
struct PhysicalRequest {
  uint32_t size, page_size, protection, lowest, highest, alignment;
  bool operator==(const PhysicalRequest&) const = default;
};

class GuestMemory final : public kernel::IGuestMemory {
 public:
  static constexpr uint64_t kGuestSpace = 0x1'0000'0000ull;
  static constexpr uint64_t kGuardSize = 0x1000'0000ull;  // 256 MiB past the top: wide accesses fault too
  static constexpr uint32_t kPageSize = 0x1000;
  // Heaps: [begin, end) guest ranges.
  static constexpr uint32_t kVirtualBegin = 0x4000'0000, kVirtualEnd = 0x8000'0000;
  static constexpr uint32_t kPhysicalBegin = 0xA000'0000, kPhysicalEnd = 0xC000'0000;

  GuestMemory();
  ~GuestMemory() override;
  GuestMemory(const GuestMemory&) = delete;
  GuestMemory& operator=(const GuestMemory&) = delete;

  uint32_t Allocate(uint32_t size, uint32_t alignment, uint32_t flags) override;
  void Free(uint32_t address, uint32_t flags) override;
  bool IsCommitted(uint32_t address) override;
  uint32_t AllocatePhysical(uint32_t size, uint32_t page_size, uint32_t protection, uint32_t lowest,
                            uint32_t highest, uint32_t alignment) override;
  uint8_t* GetMembase() override { return membase_; }
  uint32_t QueryBlockSize(uint32_t address) override;
  bool IsRangeCommitted(uint32_t address, uint64_t size) override;
  bool WriteCommitted(uint32_t address, const void* data, uint32_t size) override;

  uint8_t* membase() const { return membase_; }
  // Runs `step` on the host bytes of [address, address + size) with the range known committed
  // and no free or decommit able to run meanwhile; false (step not run) when it is not committed.
  template <class F>
  bool WithCommitted(uint32_t address, uint64_t size, F&& step) {
    std::lock_guard lock(mutex_);
    if (!RangeCommittedLocked(address, size)) return false;
    step(membase_ + address);
    return true;
  }
  // Commits and zero-fills a fixed range (for host-owned regions such as a workspace heap or
  // guest stacks); false when any page of it is already in use.
  bool CommitFixed(uint32_t address, uint32_t size);
  void DecommitFixed(uint32_t address, uint32_t size);
  // Bytes of guest memory committed now.
  uint64_t CommittedBytes();
  // How many physical allocations were asked for, and the last request (for tests).
  uint64_t PhysicalRequestCount();
  std::optional<PhysicalRequest> LastPhysicalRequest();
  // Frees asked for at addresses where no block starts (a caller's mistake).
  uint32_t StrayFrees();

 private:
  uint32_t AllocateIn(uint32_t begin, uint32_t end, uint32_t size, uint32_t alignment);
  bool RangeCommittedLocked(uint32_t address, uint64_t size) const;
  bool Commit(uint32_t address, uint32_t size);
  void Decommit(uint32_t address, uint32_t size);

  uint8_t* membase_ = nullptr;
  std::mutex mutex_;
  std::map<uint32_t, uint32_t> blocks_;  // address -> size (page-rounded), every committed range
  uint64_t committed_ = 0;
  uint64_t physical_request_count_ = 0;  // kept as a count: a title may allocate forever
  std::optional<PhysicalRequest> last_physical_request_;
  uint32_t stray_frees_ = 0;
};

}  // namespace orb::refhost
