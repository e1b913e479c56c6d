// WSA events over the object table's kernel events, the wait on several of them, and the
// result of an overlapped socket request.
#include <vector>

#include "base/error.h"
#include "base/socket.h"
#include "module/family_toolkit.h"
#include "module/result_codes.h"
#include "module/thunk.h"
#include "module/xam_state.h"
#include "net/guest_events.h"
#include "net/socket_object.h"
#include "net/wsa_guest.h"

namespace orb::xam {
namespace {

namespace ws = platform::winsock;

// A larger count is refused with an invalid-parameter error before the handle array is looked at.
constexpr uint32_t kMaxWaitEvents = 64;
constexpr uint32_t kWaitFailed = 0xFFFFFFFF;
constexpr uint32_t kInfinite = 0xFFFFFFFF;
// The wait service counts wait types as NT does; Winsock callers pass a wait-all flag.
constexpr uint32_t kWaitTypeAll = 0;
constexpr uint32_t kWaitTypeAny = 1;
constexpr uint32_t kWaitReasonUserRequest = 6;
constexpr uint32_t kUserMode = 1;


// Sets or resets the kernel event behind a handle: 1, or 0 with ERROR_INVALID_HANDLE as the last
// error when the handle names no event.
uint32_t SignalEvent(uint32_t handle, bool set) {
  XamState* state = CurrentState();
  if (state == nullptr) return 0;
  if (set ? SetKernelEvent(*state->object_table, handle) : ResetKernelEvent(*state->object_table, handle)) return 1;
  // The last error holds Win32 codes, so the NT status is converted before it is stored.
  SetLastSocketError(kernel::xboxkrnl::RtlNtStatusToDosError(X_STATUS_INVALID_HANDLE));
  return 0;
}

}  // namespace

// Internal is written before the event is set, so a thread woken by the event no longer finds the
// request pending. The result of setting the event is ignored, which lets a request without an
// event pass through here too.
void CompleteWsaOverlapped(kernel::IOverlappedDispatcher& dispatcher, kernel::IObjectTable& table, uint32_t overlapped,
                           uint32_t error, uint32_t event) {
  dispatcher.CompleteWith(overlapped, [&table, overlapped, error, event] {
    WriteGuestWordFromHost(overlapped, error, "WSAOVERLAPPED completion");
    SetKernelEvent(table, event);
  });
}

uint32_t NetDll_WSAWaitForMultipleEvents_entry(uint32_t count, memory::MappedPtr<be<uint32_t>> handles,
                                               uint32_t wait_all, uint32_t timeout_ms, bool alertable) {
  XamState* state = CurrentState();
  if (state == nullptr) return kWaitFailed;
  // A count of 0 skips the array check and reaches the wait service as an empty list.
  if (count > kMaxWaitEvents || (count != 0 && !GuestRangeUsable(handles, uint64_t{count} * 4))) {
    SetLastSocketError(X_ERROR_INVALID_PARAMETER);
    return kWaitFailed;
  }
  std::vector<uint32_t> list(count);
  for (uint32_t i = 0; i < count; ++i) list[i] = handles[i].get();
  // A negative timeout is relative, in units of 100 ns: 5 ms becomes -50000. Widening comes before
  // the multiplication, as large millisecond values would overflow 32 bits. An infinite timeout is
  // passed as a null pointer instead.
  const int64_t relative = -static_cast<int64_t>(timeout_ms) * 10000;
  const int64_t* timeout = timeout_ms == kInfinite ? nullptr : &relative;
  const uint32_t wait_type = wait_all != 0 ? kWaitTypeAll : kWaitTypeAny;
  uint32_t status;
  // An alert does not end the call; the wait is issued again with the same arguments.
  do {
    status = state->thread_registry->WaitService().WaitForHandles(list, wait_type, kWaitReasonUserRequest, kUserMode,
                                                                  alertable, timeout);
  } while (status == kernel::kStatusAlerted);
  // NT error statuses have the top bit set and so are negative as signed values. Others, such as
  // the timeout status 0x102, go back to the caller unchanged.
  if (static_cast<int32_t>(status) < 0) {
    SetLastSocketError(kernel::xboxkrnl::RtlNtStatusToDosError(status));
    return kWaitFailed;
  }
  return status;
}

uint32_t NetDll_WSACreateEvent_entry() {
  XamState* state = CurrentState();
  if (state == nullptr) return 0;
  Expected<uint32_t> handle = state->object_table->CreateEvent(true, false);
  return handle ? *handle : 0;
}

uint32_t NetDll_WSACloseEvent_entry(uint32_t handle) {
  XamState* state = CurrentState();
  if (state == nullptr) return 0;
  Expected<void> closed = state->object_table->CloseHandle(handle);
  if (closed) return 1;
  // The close error becomes first an NT status and then a Win32 code, the form the last error is
  // kept in.
  SetLastSocketError(kernel::xboxkrnl::RtlNtStatusToDosError(kernel::ToXStatus(closed.error(), X_STATUS_NOT_IMPLEMENTED)));
  return 0;
}

uint32_t NetDll_WSAResetEvent_entry(uint32_t handle) { return SignalEvent(handle, false); }

uint32_t NetDll_WSASetEvent_entry(uint32_t handle) { return SignalEvent(handle, true); }

// Returns 1 only for a request that finished with result 0. A request still pending leaves `bytes`
// and `flags` untouched and becomes the last error; one that finished with an error still reports
// its byte count.
uint32_t NetDll_WSAGetOverlappedResult_entry(uint32_t, memory::MappedPtr<WSAOVERLAPPED> overlapped, WordPtr bytes,
                                             bool wait, WordPtr flags) {
  XamState* state = CurrentState();
  if (state == nullptr) return 0;
  if (!overlapped || !GuestRangeUsable(overlapped, sizeof(WSAOVERLAPPED)) ||
      !GuestRangeUsable(bytes, 4, Presence::kOptional) || !GuestRangeUsable(flags, 4, Presence::kOptional)) {
    SetLastSocketError(ws::kWsaefault);
    return 0;
  }
  WSAOVERLAPPED* record = overlapped.get();
  // Internal is read through the dispatcher so that the query keeps in step with
  // CompleteWsaOverlapped, which writes it there.
  const auto query = [&] { return state->overlapped->Query([record] { return record->internal.get(); }); };
  uint32_t status = query();
  // A wake-up alone does not prove completion, since the title can set the event itself, so the
  // status is queried again each time. Without an event there is nothing to wait on, and the
  // request is reported as incomplete even when `wait` is set.
  while (status == X_ERROR_IO_INCOMPLETE) {
    const uint32_t event = record->event.get();
    if (!wait || event == 0) break;
    const uint32_t waited =
        state->thread_registry->WaitService().WaitForHandle(event, 0, kUserMode, false, nullptr);
    if (static_cast<int32_t>(waited) < 0) break;
    status = query();
  }
  if (status != X_ERROR_IO_INCOMPLETE) {
    // The count can be read now because completions store InternalHigh before Internal leaves the
    // pending value.
    if (bytes) *bytes = record->internal_high.get();
    if (flags) *flags = 0;
  }
  if (status == 0) return 1;
  SetLastSocketError(status);
  return 0;
}

ORB_XAM_EXPORT_FAMILY(WsaEvents) {
  ORB_XAM_EXPORT(NetDll_WSAWaitForMultipleEvents);
  ORB_XAM_EXPORT_AS(NetDll_WSACreateEvent, kZero);
  ORB_XAM_EXPORT_AS(NetDll_WSACloseEvent, kZero);
  ORB_XAM_EXPORT_AS(NetDll_WSAResetEvent, kZero);
  ORB_XAM_EXPORT_AS(NetDll_WSASetEvent, kZero);
  ORB_XAM_EXPORT_AS(NetDll_WSAGetOverlappedResult, kZero);
}

}  // namespace orb::xam
