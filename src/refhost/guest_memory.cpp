/*
 * Hands out page-rounded blocks of a reserved 4 GiB range and answers whether addresses lie in
 * them. An ordered map from start address to size records the committed blocks; allocation
 * searches its gaps, and freeing and range checks look blocks up in it. One mutex guards the map
 * and the counters, and is held across each commit or decommit so that the map and the pages
 * agree.
 */
#include "refhost/guest_memory.h"

#include <cstring>
#include <stdexcept>

#include "base/platform/address_space.h"

namespace orb::refhost {
namespace {

// Works for any nonzero step, not just powers of two: 0x1001 in steps of 0x1000 gives 0x2000.
uint64_t RoundUp(uint64_t value, uint64_t to) { return (value + to - 1) / to * to; }

}  // namespace

GuestMemory::GuestMemory() {
  membase_ = platform::ReserveAddressSpace(kGuestSpace + kGuardSize);
  if (membase_ == nullptr) throw std::runtime_error("cannot reserve the 4 GiB guest address space");
}

GuestMemory::~GuestMemory() { platform::ReleaseAddressSpace(membase_, kGuestSpace + kGuardSize); }

// Callers hold the mutex and pass page-rounded sizes, as for Decommit, so the byte count stays in
// step with the map.
bool GuestMemory::Commit(uint32_t address, uint32_t size) {
  if (!platform::CommitPages(membase_ + address, size)) return false;
  committed_ += size;
  return true;
}

void GuestMemory::Decommit(uint32_t address, uint32_t size) {
  platform::DecommitPages(membase_ + address, size);
  committed_ -= size;
}

uint32_t GuestMemory::AllocateIn(uint32_t begin, uint32_t end, uint32_t size, uint32_t alignment) {
  if (size == 0) size = 1;
  // An alignment of 0 becomes one page, and 0x1800 becomes 0x2000. The arithmetic is 64-bit so
  // that sums near the top of the space do not wrap.
  const uint64_t align = std::max<uint64_t>(RoundUp(std::max<uint32_t>(alignment, 1), kPageSize), kPageSize);
  const uint64_t length = RoundUp(size, kPageSize);
  std::lock_guard lock(mutex_);
  uint64_t candidate = RoundUp(begin, align);
  // First fit over the gaps between committed blocks.
  auto it = blocks_.lower_bound(begin);
  // A block that starts below the range can still reach into it, so the search must begin after
  // its end.
  if (it != blocks_.begin()) {
    auto prev = std::prev(it);
    if (static_cast<uint64_t>(prev->first) + prev->second > candidate) {
      candidate = RoundUp(static_cast<uint64_t>(prev->first) + prev->second, align);
    }
  }
  for (;; ++it) {
    const uint64_t gap_end = (it == blocks_.end() || it->first >= end) ? end : it->first;
    // With blocks of one page at 0x40000000 and 0x40003000, a request for 0x3000 bytes tries
    // 0x40001000, would end at 0x40004000, and so moves on to 0x40004000.
    if (candidate + length <= gap_end) break;
    if (it == blocks_.end() || it->first >= end) return 0;
    candidate = RoundUp(static_cast<uint64_t>(it->first) + it->second, align);
  }
  const uint32_t address = static_cast<uint32_t>(candidate);
  if (!Commit(address, static_cast<uint32_t>(length))) return 0;
  blocks_.emplace(address, static_cast<uint32_t>(length));
  return address;
}

uint32_t GuestMemory::Allocate(uint32_t size, uint32_t alignment, uint32_t /*flags*/) {
  return AllocateIn(kVirtualBegin, kVirtualEnd, size, alignment);
}

uint32_t GuestMemory::AllocatePhysical(uint32_t size, uint32_t page_size, uint32_t protection, uint32_t lowest,
                                       uint32_t highest, uint32_t alignment) {
  {
    // Released before AllocateIn, which locks the same non-recursive mutex. Requests refused below
    // are recorded too.
    std::lock_guard lock(mutex_);
    ++physical_request_count_;
    last_physical_request_ = PhysicalRequest{size, page_size, protection, lowest, highest, alignment};
  }
  // Physical addresses are offsets into the physical window; clamp the requested range to it.
  const uint64_t begin = std::max<uint64_t>(kPhysicalBegin, static_cast<uint64_t>(kPhysicalBegin) + lowest);
  uint64_t end = kPhysicalEnd;
  // The upper bound is inclusive, hence the 1: 0x0FFFFFFF ends the search at 0xB0000000. Both 0
  // and 0xFFFFFFFF mean no bound.
  if (highest != 0 && highest != 0xFFFFFFFF) end = std::min<uint64_t>(end, static_cast<uint64_t>(kPhysicalBegin) + highest + 1);
  // Also keeps the casts below exact, since a large lower bound can push the start past 32 bits.
  if (begin >= end) return 0;
  return AllocateIn(static_cast<uint32_t>(begin), static_cast<uint32_t>(end), size, std::max(page_size, alignment));
}

uint32_t GuestMemory::StrayFrees() {
  std::lock_guard lock(mutex_);
  return stray_frees_;
}

uint64_t GuestMemory::PhysicalRequestCount() {
  std::lock_guard lock(mutex_);
  return physical_request_count_;
}

std::optional<PhysicalRequest> GuestMemory::LastPhysicalRequest() {
  std::lock_guard lock(mutex_);
  return last_physical_request_;
}

void GuestMemory::Free(uint32_t address, uint32_t /*flags*/) {
  std::lock_guard lock(mutex_);
  auto it = blocks_.find(address);
  // Only a block's exact start matches; an address inside a block frees nothing and is counted as
  // stray.
  if (it == blocks_.end()) {
    ++stray_frees_;
    return;
  }
  Decommit(it->first, it->second);
  blocks_.erase(it);
}

uint32_t GuestMemory::QueryBlockSize(uint32_t address) {
  std::lock_guard lock(mutex_);
  auto it = blocks_.find(address);
  return it == blocks_.end() ? 0 : it->second;
}

bool GuestMemory::IsCommitted(uint32_t address) { return IsRangeCommitted(address, 1); }

bool GuestMemory::IsRangeCommitted(uint32_t address, uint64_t size) {
  std::lock_guard lock(mutex_);
  return RangeCommittedLocked(address, size);
}

bool GuestMemory::RangeCommittedLocked(uint32_t address, uint64_t size) const {
  if (size == 0) size = 1;
  // A range may end exactly at 4 GiB, but not beyond; a size of 0 is checked as one byte.
  if (static_cast<uint64_t>(address) + size > kGuestSpace) return false;
  uint64_t cursor = address;
  const uint64_t last = static_cast<uint64_t>(address) + size;
  // The step back from here yields the last block starting at or below the address, the only one
  // that can hold its first byte.
  auto it = blocks_.upper_bound(address);
  if (it == blocks_.begin()) return false;
  --it;
  // Blocks may abut: walk them while they cover the range without a gap.
  while (it != blocks_.end() && it->first <= cursor) {
    cursor = std::max<uint64_t>(cursor, static_cast<uint64_t>(it->first) + it->second);
    if (cursor >= last) return true;
    ++it;
  }
  return false;
}

bool GuestMemory::WriteCommitted(uint32_t address, const void* data, uint32_t size) {
  if (size == 0) return true;
  // The copy runs under the mutex, so the block cannot be freed between the check and the write.
  return WithCommitted(address, size, [&](uint8_t* host) { std::memcpy(host, data, size); });
}

bool GuestMemory::CommitFixed(uint32_t address, uint32_t size) {
  const uint32_t begin = address & ~(kPageSize - 1);
  // The offset into the first page counts as well: 0x1000 bytes at 0x70000800 need two pages from
  // 0x70000000.
  const uint64_t length = RoundUp(static_cast<uint64_t>(address - begin) + size, kPageSize);
  if (begin + length > kGuestSpace) return false;
  std::lock_guard lock(mutex_);
  auto it = blocks_.lower_bound(begin);
  // Any overlap refuses the whole request: first a block starting inside the range, then one
  // reaching in from below.
  if (it != blocks_.end() && it->first < begin + length) return false;
  if (it != blocks_.begin()) {
    auto prev = std::prev(it);
    if (static_cast<uint64_t>(prev->first) + prev->second > begin) return false;
  }
  if (!Commit(begin, static_cast<uint32_t>(length))) return false;
  blocks_.emplace(begin, static_cast<uint32_t>(length));
  return true;
}

// The size is not needed: the whole block recorded at this page start goes, so pass the address
// given to CommitFixed.
void GuestMemory::DecommitFixed(uint32_t address, uint32_t /*size*/) { Free(address & ~(kPageSize - 1), 0); }

uint64_t GuestMemory::CommittedBytes() {
  std::lock_guard lock(mutex_);
  return committed_;
}

}  // namespace orb::refhost
