#pragma once
// What every export family uses: the XOVERLAPPED parameter and completing one now, the
// committed-output check before an asynchronous dispatch, writes from host threads into guest
// memory, guest-range checks, list enumerators, notifications and the gated log lines.
// docs/adding-exports.md is the guide to these conventions.
#include <cstdint>
#include <initializer_list>
#include <optional>

#include "host/kernel.h"
#include "module/guest.h"
#include "module/log_categories.h"
#include "module/runtime_settings.h"

namespace orb::xam {

class StaticItemList;
struct EnumeratorInit;

using kernel::X_OVERLAPPED;

// The XOVERLAPPED argument of every asynchronous export (null: the call is synchronous).
using OverlappedPtr = memory::MappedPtr<X_OVERLAPPED>;
// A guest word the export writes (a count, a handle, a size).
using WordPtr = memory::MappedPtr<be<uint32_t>>;

// --- completion -------------------------------------------------------------------------------
//
// Failures through an XOVERLAPPED: an export that has an XOVERLAPPED and fails while doing the
// work reports the failure in the completion (result, extended error) and answers 997; an
// export that refuses its arguments before any work (bad pointers, uncommitted outputs, bad
// handles) answers the refusal directly and leaves the XOVERLAPPED untouched, exactly as it
// answers without one.

// Completes an XOVERLAPPED now through the running title's dispatcher (nothing without a title).
void CompleteOverlapped(uint32_t overlapped, const kernel::CompletionRecord& record);

// Without an XOVERLAPPED: answers `result`. With one: completes it now with `result` (and the
// extended error and length when given) and answers 997.
uint32_t CompleteNow(OverlappedPtr overlapped, uint32_t result, std::optional<uint32_t> extended_error = std::nullopt,
                     std::optional<uint32_t> length = std::nullopt);

// --- guest ranges -----------------------------------------------------------------------------
//
// A range [address, address + size) may be touched on the calling thread when:
//   - size is 0: always (nothing is touched, whatever the pointer);
//   - the pointer is null (address 0): only when the argument is optional (nothing is touched);
//   - otherwise when it ends at or below 4 GiB (it never wraps past the guest space).
// A refused range gets the export's invalid-parameter result.
enum class Presence : uint8_t { kRequired, kOptional };

constexpr bool GuestRangeUsable(uint32_t address, uint64_t size, Presence presence = Presence::kRequired) {
  if (size == 0) return true;
  if (address == 0) return presence == Presence::kOptional;
  return memory::GuestRangeFits(address, size);
}
template <class T>
bool GuestRangeUsable(const memory::MappedPtr<T>& pointer, uint64_t size, Presence presence = Presence::kRequired) {
  return GuestRangeUsable(pointer.guest_address(), size, presence);
}

// --- asynchronous outputs ---------------------------------------------------------------------

// One guest output an asynchronous worker will write; address 0 is an absent optional output.
struct GuestOutput {
  uint32_t address = 0;
  uint64_t size = 0;
};

// Before dispatching: whether every present output is committed guest memory now. A request
// whose outputs are not is refused as the synchronous path refuses a bad buffer. (Memory freed
// after this check is the business of WriteGuestFromHost.)
bool OutputsCommitted(std::initializer_list<GuestOutput> outputs);
// Whether a guest input of `size` bytes is committed memory, checked before an export makes a
// host copy of that size (a title's size word must never make the host allocate gigabytes).
inline bool InputCommitted(uint32_t address, uint64_t size) { return size == 0 || OutputsCommitted({{address, size}}); }

// Writes host bytes into guest memory from a host thread (a dispatcher worker): the range is
// checked and written in step with frees, so a title that freed it meanwhile cannot make the
// host fault. A write that cannot be made is dropped and logged at warning level with `what`.
bool WriteGuestFromHost(uint32_t address, const void* data, uint32_t size, const char* what);
// The same for one big-endian word.
bool WriteGuestWordFromHost(uint32_t address, uint32_t value, const char* what);

// --- enumerators ------------------------------------------------------------------------------

// The guest buffer an enumerator of `items` items of `item_size` bytes needs, or none when that
// does not fit in 32 bits (the creating export refuses it with its invalid-parameter result).
std::optional<uint32_t> EnumeratorBufferSize(uint64_t items, uint64_t item_size);

struct ListEnumeratorInit {
  // The guest block's header (user index, app id, open and close messages, flags).
  const EnumeratorInit& block;
  // Bytes of the block's private area after the header, and what fills it once the handle
  // exists (may be null).
  uint32_t private_size = 0;
  void (*fill_private)(uint8_t* area, uint32_t handle) = nullptr;
};

// Creates an enumeration handle over a filled list and writes it to `handle_out` (which the
// caller has checked). The export's code: 0; 0x80070057 when the list's buffer size does not fit
// in 32 bits; 8 when guest memory is exhausted; the object table's refusal as an NTSTATUS.
uint32_t CreateListEnumerator(const ListEnumeratorInit& init, StaticItemList items, WordPtr handle_out);

// --- notifications ----------------------------------------------------------------------------

// Broadcasts through the host's notifier of the running title; nothing without a title.
void BroadcastNotification(uint32_t id, uint32_t parameter);

}  // namespace orb::xam

// A line with a fixed prefix, written only while `gate()` is true and the xam category is
// enabled at the level; the arguments are not evaluated otherwise.
#define ORB_XAM_GATED_LOG(gate, prefix, level, format, ...)                                 \
  do {                                                                                      \
    if (gate()) ORB_LOG(::orb::xam::XamLog(), level, prefix format __VA_OPT__(, ) __VA_ARGS__); \
  } while (false)

// Lines of the networking family: "[net] ...", only while "kernel.net_log" is on.
#define ORB_XAM_NET_LOG(level, format, ...) \
  ORB_XAM_GATED_LOG(::orb::xam::NetLogEnabled, "[net] ", level, format __VA_OPT__(, ) __VA_ARGS__)
// Message-dispatch lines: "[xmsg] ...", only while "kernel.xam_message_log" is on.
#define ORB_XAM_MESSAGE_LOG(level, format, ...) \
  ORB_XAM_GATED_LOG(::orb::xam::MessageLogEnabled, "[xmsg] ", level, format __VA_OPT__(, ) __VA_ARGS__)
