// select and __WSAFDIsSet: readiness of several guest sockets at once.
#include <chrono>
#include <vector>

#include "base/clock.h"
#include "module/family_toolkit.h"
#include "module/thunk.h"
#include "module/xam_state.h"
#include "net/socket_guest.h"
#include "net/socket_object.h"

namespace orb::xam {

namespace ws = platform::winsock;

namespace {

using SteadyClock = std::chrono::steady_clock;

// An fd_set: its count, then that many handles.
struct GuestFdSet {
  uint32_t address = 0;
  uint32_t count = 0;
};

// A null address is an absent set and succeeds with a count of 0. The size is taken in 64 bits: a
// count of 0x40000000 asks for 0x100000004 bytes, which 32 bits would wrap to 4 and let through.
bool ReadFdSet(uint8_t* membase, uint32_t address, GuestFdSet* set) {
  set->address = address;
  if (address == 0) return true;
  if (!GuestRangeUsable(address, 4)) return false;
  set->count = memory::LoadGuest32(membase, address);
  return GuestRangeUsable(address, 4 + uint64_t{4} * set->count);
}

}  // namespace

// The guest's sets are rewritten only after a poll found something or the deadline passed, so a
// failing call leaves them as they were.
int32_t NetDll_select_entry(uint32_t /*caller*/, uint32_t /*nfds*/, uint32_t read_set, uint32_t write_set,
                            uint32_t except_set, memory::MappedPtr<be<int32_t>> timeout) {
  XamState* state = CurrentState();
  if (state == nullptr) return FailSocketCall(ws::kWsaenetdown);
  uint8_t* membase = state->membase();
  const uint32_t addresses[3] = {read_set, write_set, except_set};
  constexpr uint32_t kModes[3] = {platform::kSocketReadable, platform::kSocketWritable, platform::kSocketExceptional};
  GuestFdSet sets[3];
  for (int s = 0; s < 3; ++s) {
    if (!ReadFdSet(membase, addresses[s], &sets[s])) return FailSocketCall(ws::kWsaefault);
  }
  if (timeout && !GuestRangeUsable(timeout, 8)) return FailSocketCall(ws::kWsaefault);

  // One wait list: the read set's sockets, then the write set's, then the except set's.
  std::vector<SocketRef> sockets;
  std::vector<platform::SocketWait> waits;
  for (int s = 0; s < 3; ++s) {
    for (uint32_t i = 0; i < sets[s].count; ++i) {
      SocketRef socket = ResolveSocket(memory::LoadGuest32(membase, sets[s].address + 4 + 4 * i));
      if (!socket) return kSocketError;
      // `waits` and `sockets` grow together, one entry per handle, so a socket named in two sets
      // has two entries, each with its own mode.
      waits.push_back(socket->WaitEntry(kModes[s]));
      sockets.push_back(std::move(socket));
    }
  }
  // With no handle in any set the call fails even when a timeout is given, so it cannot serve as a
  // sleep.
  if (waits.empty()) return FailSocketCall(ws::kWsaeinval);

  // An empty deadline means waiting without limit.
  std::optional<SteadyClock::time_point> deadline;
  if (timeout) {
    int32_t seconds = timeout[0];
    int32_t microseconds = timeout[1];
    Clock::ScaleGuestDurationTimeval(&seconds, &microseconds);
    // Microseconds round up after scaling, so a tiny timeout does not become a mere poll: 1 s and
    // 1500 us give 1000 + 2499 / 1000 = 1002 ms. A negative total becomes 0.
    const int64_t ms = std::max<int64_t>(0, int64_t{seconds} * 1000 + (int64_t{microseconds} + 999) / 1000);
    deadline = SteadyClock::now() + std::chrono::milliseconds(ms);
  }
  const auto any_closing = [&] {
    for (const SocketRef& socket : sockets) {
      if (socket->is_closing()) return true;
    }
    return false;
  };

  std::vector<platform::SocketReady> ready(waits.size());
  int count = 0;
  for (;;) {
    // Polling comes before the deadline test, so a zero timeout still gets one look at the
    // sockets, and so does a wait that has just run out.
    count = platform::PollSockets(waits, ready);
    if (count > 0) break;
    if (count < 0) return FailSocketCall(static_cast<uint32_t>(platform::GetSocketError()));
    const SteadyClock::time_point now = SteadyClock::now();
    if (deadline && now >= *deadline) break;
    if (any_closing()) return FailSocketCall(ws::kWsaeintr);
    // Rounding up makes 0.4 ms left a wait of 1 ms; rounding down would give 0 and spin until the
    // deadline.
    const int64_t wait_ms = deadline ? std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count() : -1;
    // Only failure is taken from the wait. Any other result goes back to the poll, which alone
    // decides what is ready.
    if (state->thread_registry->WaitService().WaitForSockets(waits, wait_ms) ==
        static_cast<uint32_t>(platform::WaitResult::kFailed)) {
      return FailSocketCall(static_cast<uint32_t>(platform::GetSocketError()));
    }
    if (any_closing()) return FailSocketCall(ws::kWsaeintr);
  }

  // Each set keeps its ready handles, in the order given.
  size_t entry = 0;
  // `entry` runs on across the sets in the order `waits` was filled; an absent set added no
  // entries, so skipping it keeps the two in step.
  for (int s = 0; s < 3; ++s) {
    if (sets[s].address == 0) continue;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < sets[s].count; ++i, ++entry) {
      if (ready[entry].modes == 0) continue;
      const uint32_t handle = memory::LoadGuest32(membase, sets[s].address + 4 + 4 * i);
      // `kept` never exceeds `i`, so a store cannot overwrite a handle not yet read. If only B and
      // C of {A, B, C} are ready, the set becomes B, C with a count of 2.
      memory::StoreGuest32(membase, sets[s].address + 4 + 4 * kept++, handle);
    }
    memory::StoreGuest32(membase, sets[s].address, kept);
  }
  return count;
}

// Compares raw handle values without resolving them to sockets; a null or unusable set counts as
// not containing the handle.
uint32_t NetDll___WSAFDIsSet_entry(uint32_t handle, uint32_t set) {
  XamState* state = CurrentState();
  if (state == nullptr) return 0;
  GuestFdSet fds;
  if (set == 0 || !ReadFdSet(state->membase(), set, &fds)) return 0;
  for (uint32_t i = 0; i < fds.count; ++i) {
    if (memory::LoadGuest32(state->membase(), set + 4 + 4 * i) == handle) return 1;
  }
  return 0;
}

ORB_XAM_EXPORT_FAMILY(SocketSelect) {
  ORB_XAM_EXPORT(NetDll_select);
  ORB_XAM_EXPORT_AS(NetDll___WSAFDIsSet, kZero);
}

}  // namespace orb::xam
