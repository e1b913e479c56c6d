#include "base/lock_rank.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include <fmt/format.h>

namespace orb::platform {

namespace {

void DefaultViolationHandler(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

struct HandlerSlot {
  std::mutex mutex;
  std::shared_ptr<const LockRankViolationHandler> handler;
};

HandlerSlot& Slot() {
  static auto* slot = new HandlerSlot;  // leaked: locks may be taken during static teardown
  return *slot;
}

[[maybe_unused]] void ReportViolation(const std::string& message) {
  std::shared_ptr<const LockRankViolationHandler> handler;
  {
    auto& slot = Slot();
    std::lock_guard lock(slot.mutex);
    handler = slot.handler;
  }
  if (handler && *handler) {
    (*handler)(message);
  } else {
    DefaultViolationHandler(message);
  }
}

#if defined(ORB_LOCK_RANK_CHECKS)
// Ranks of the ranked locks this thread holds, in the order they were taken. Plain storage
// without a destructor: the storage of thread-local objects with destructors is gone before
// static objects are destroyed at exit, and their destructors take ranked locks too.
constexpr size_t kMaxHeldRanks = 64;
struct HeldRanks {
  uint32_t ranks[kMaxHeldRanks];
  size_t count;
  // Locks taken while `ranks` was full; not checked, and their releases are not reported.
  size_t untracked;
};
static_assert(std::is_trivially_destructible_v<HeldRanks>);
constinit thread_local HeldRanks t_held{};

uint32_t Highest(const HeldRanks& held) { return *std::max_element(held.ranks, held.ranks + held.count); }

std::string DescribeHighest(const HeldRanks& held) {
  if (held.count == 0) {
    return "none";
  }
  return fmt::format("0x{:08X}", Highest(held));
}
#endif

}  // namespace

void PushLockRank([[maybe_unused]] uint32_t rank) {
#if defined(ORB_LOCK_RANK_CHECKS)
  HeldRanks& held = t_held;
  if (held.count == kMaxHeldRanks) {
    ++held.untracked;
    ReportViolation(fmt::format("lock rank violation: taking rank 0x{:08X} while holding {} ranked locks", rank,
                                kMaxHeldRanks));
    return;
  }
  if (held.count > 0) {
    const uint32_t highest = Highest(held);
    if (rank < highest) {
      // Record the lock anyway so that its release still matches when the handler returns.
      held.ranks[held.count++] = rank;
      ReportViolation(fmt::format("lock rank violation: taking rank 0x{:08X} while holding rank 0x{:08X}",
                                  rank, highest));
      return;
    }
  }
  held.ranks[held.count++] = rank;
#endif
}

void PopLockRank([[maybe_unused]] uint32_t rank) {
#if defined(ORB_LOCK_RANK_CHECKS)
  HeldRanks& held = t_held;
  size_t at = held.count;
  while (at > 0 && held.ranks[at - 1] != rank) --at;
  if (at == 0) {
    if (held.untracked > 0) {
      --held.untracked;
      return;
    }
    ReportViolation(fmt::format("lock rank violation: releasing rank 0x{:08X} which is not held "
                                "(highest held rank {})",
                                rank, DescribeHighest(held)));
    return;
  }
  std::copy(held.ranks + at, held.ranks + held.count, held.ranks + at - 1);
  --held.count;
#endif
}

void SetLockRankViolationHandler(LockRankViolationHandler handler) {
  std::shared_ptr<const LockRankViolationHandler> next;
  if (handler) {
    next = std::make_shared<const LockRankViolationHandler>(std::move(handler));
  }
  auto& slot = Slot();
  std::lock_guard lock(slot.mutex);
  slot.handler.swap(next);
}

bool LockRankChecksEnabled() {
#if defined(ORB_LOCK_RANK_CHECKS)
  return true;
#else
  return false;
#endif
}

}  // namespace orb::platform
