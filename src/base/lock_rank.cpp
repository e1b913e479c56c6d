#include "base/lock_rank.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
// Ranks of the ranked locks this thread holds, in the order they were taken.
thread_local std::vector<uint32_t> t_held_ranks;

std::string DescribeHighest(const std::vector<uint32_t>& held) {
  if (held.empty()) {
    return "none";
  }
  return fmt::format("0x{:08X}", *std::max_element(held.begin(), held.end()));
}
#endif

}  // namespace

void PushLockRank([[maybe_unused]] uint32_t rank) {
#if defined(ORB_LOCK_RANK_CHECKS)
  auto& held = t_held_ranks;
  if (!held.empty()) {
    const uint32_t highest = *std::max_element(held.begin(), held.end());
    if (rank < highest) {
      // Record the lock anyway so that its release still matches when the handler returns.
      held.push_back(rank);
      ReportViolation(fmt::format("lock rank violation: taking rank 0x{:08X} while holding rank 0x{:08X}",
                                  rank, highest));
      return;
    }
  }
  held.push_back(rank);
#endif
}

void PopLockRank([[maybe_unused]] uint32_t rank) {
#if defined(ORB_LOCK_RANK_CHECKS)
  auto& held = t_held_ranks;
  const auto it = std::find(held.rbegin(), held.rend(), rank);
  if (it == held.rend()) {
    ReportViolation(fmt::format("lock rank violation: releasing rank 0x{:08X} which is not held "
                                "(highest held rank {})",
                                rank, DescribeHighest(held)));
    return;
  }
  held.erase(std::next(it).base());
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
