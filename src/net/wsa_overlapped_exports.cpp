// Overlapped socket I/O: WSARecv and WSARecvFrom (a receive that cannot finish at once goes to
// the socket's receive worker), WSASend and WSASendTo (performed at once and completed before
// they return), and the cancellation of a pending receive.
#include <cstring>
#include <mutex>
#include <vector>

#include "module/family_toolkit.h"
#include "module/result_codes.h"
#include "module/thunk.h"
#include "module/xam_state.h"
#include "net/guest_events.h"
#include "net/overlapped_receive.h"
#include "net/socket_guest.h"
#include "net/wsa_guest.h"

namespace orb::xam {

// The Berkeley-style receive that a WSARecv without a WSAOVERLAPPED is.
int32_t NetDll_recvfrom_entry(uint32_t caller, uint32_t handle, memory::MappedPtr<uint8_t> buffer, int32_t length,
                              int32_t flags, memory::MappedPtr<X_SOCKADDR_IN> from, WordPtr from_length);

namespace {

namespace ws = platform::winsock;

using SockaddrPtr = memory::MappedPtr<X_SOCKADDR_IN>;
using WsaOverlappedPtr = memory::MappedPtr<WSAOVERLAPPED>;

constexpr uint32_t kReceiveReady = 1;
constexpr uint32_t kSendReady = 2;
// What one WSASend gathers at most: the host copies the title's buffers, and the title's
// lengths must not make it allocate without bound.
constexpr uint64_t kMaxGatheredSend = 64u << 20;

// The one receive buffer (the first WSABUF), checked: committed guest memory throughout.
struct ReceiveBuffer {
  uint32_t address = 0;
  uint32_t length = 0;
};
// No value means a fault to report to the title. Only the first WSABUF is read, whatever count the
// title passed.
std::optional<ReceiveBuffer> FirstReceiveBuffer(XamState& state, const memory::MappedPtr<WSABUF>& buffers) {
  if (!buffers || !state.kernel.guest_memory->IsRangeCommitted(buffers.guest_address(), sizeof(WSABUF))) {
    return std::nullopt;
  }
  const ReceiveBuffer buffer{buffers->buffer.get(), buffers->length.get()};
  // An empty buffer is valid with any address, even null, because nothing will be written to it.
  if (buffer.length == 0) return buffer;
  if (buffer.address == 0 || !memory::GuestRangeFits(buffer.address, buffer.length) ||
      !state.kernel.guest_memory->IsRangeCommitted(buffer.address, buffer.length)) {
    return std::nullopt;
  }
  return buffer;
}

// Where a receive's results go in the guest, captured when the receive starts.
struct ReceiveTarget {
  // The target holds guest addresses and is copied into the completion callback, since the call
  // that started the receive has returned by the time it runs. The dispatcher and the table must
  // outlive the receive.
  kernel::IOverlappedDispatcher* dispatcher = nullptr;
  kernel::IObjectTable* table = nullptr;
  uint32_t overlapped = 0;
  uint32_t event = 0;
  uint32_t buffer = 0;
  uint32_t from = 0;
  uint32_t from_length = 0;
  uint32_t from_limit = 0;  // bytes of the sender address the guest has room for
};

// Turns an outcome into the WSAOVERLAPPED's completion; runs on the worker's thread or on the
// cancelling thread.
void CompleteReceive(const ReceiveTarget& target, const ReceiveOutcome& outcome) {
  // The order matters: data and sender first, then InternalHigh, and last Internal with the event,
  // so that whoever sees the request finished finds its results in place.
  uint32_t error = 0;
  uint32_t bytes = 0;
  // Cancellation is tested first, so a cancelled outcome delivers no data and reports 0 bytes.
  if (outcome.cancelled) {
    error = ws::kWsaecancelled;
  } else if (outcome.bytes < 0) {
    error = outcome.error;
  } else {
    bytes = static_cast<uint32_t>(outcome.bytes);
    // Receiving 0 bytes is a success, not an error; only the copy is skipped.
    if (bytes != 0) WriteGuestFromHost(target.buffer, outcome.data, bytes, "WSARecv");
    if (target.from != 0 && target.from_length != 0) {
      X_SOCKADDR_IN sender;
      sender.family = outcome.sender.family;
      std::memcpy(sender.data, outcome.sender.data, sizeof(sender.data));
      // The address is built in a local first so that it can be cut to the guest's room. With a
      // limit of 8 only its first 8 bytes are written, yet the length word below still gets the
      // sender's full length.
      if (target.from_limit != 0) WriteGuestFromHost(target.from, &sender, target.from_limit, "WSARecvFrom");
      WriteGuestWordFromHost(target.from_length, outcome.sender_length, "WSARecvFrom");
    }
  }
  WriteGuestWordFromHost(target.overlapped + kWsaOverlappedInternalHigh, bytes, "WSARecv");
  CompleteWsaOverlapped(*target.dispatcher, *target.table, target.overlapped, error, target.event);
}

// ReceiveFrom turns these into the last error: pending, would-block and no-buffers.
enum class StartResult { kStarted, kBusy, kFailed };

// Under the socket's mutex: a receive still in progress refuses the new one before anything of
// the title's is touched; a finished one is finished off first. The WSAOVERLAPPED is marked
// pending (and its event reset) before the worker can complete it.
StartResult StartReceive(XamState& state, uint32_t handle, SocketObject& socket, WSAOVERLAPPED& overlapped,
                         const ReceiveTarget& target, uint32_t length) {
  std::lock_guard lock(socket.mutex);
  if (socket.pending_receive) {
    if (!socket.pending_receive->finished()) return StartResult::kBusy;
    // The old receive leaves the socket and is destroyed at the end of this block, before the new
    // request is marked. If the title reuses the same WSAOVERLAPPED, nothing the old one does here
    // can overwrite the new marks.
    std::unique_ptr<PendingReceive> done = std::move(socket.pending_receive);
    done->Finish();
  }
  overlapped.internal_high = 0;
  // Marking after the start could overwrite a result the worker had already stored, and the
  // request would then look pending for good.
  overlapped.internal = X_ERROR_IO_INCOMPLETE;
  // An event left set by an earlier request would wake a waiter before this one has finished.
  ResetKernelEvent(*state.object_table, target.event);
  std::unique_ptr<OverlappedReceive> receive =
      OverlappedReceive::Start(*state.object_table, handle, socket, length,
                               [target](const ReceiveOutcome& outcome) { CompleteReceive(target, outcome); });
  if (!receive) {
    // Replaces the pending mark, so that a later query sees a finished, failed request instead of
    // waiting for a worker that was not started.
    overlapped.internal = ws::kWsaenobufs;
    return StartResult::kFailed;
  }
  // The socket owns the running receive; the next StartReceive finds it here and refuses or
  // finishes it.
  socket.pending_receive = std::move(receive);
  return StartResult::kStarted;
}

// There are three ways through: without a WSAOVERLAPPED, a plain recvfrom; with one, a receive
// tried at once on the calling thread; and, when that would block, a receive handed to the worker.
int32_t ReceiveFrom(uint32_t handle, const memory::MappedPtr<WSABUF>& buffers, WordPtr bytes_out, WordPtr flags_out,
                    SockaddrPtr from, WordPtr from_length, WsaOverlappedPtr overlapped) {
  XamState* state = CurrentState();
  if (state == nullptr) return kSocketError;
  SocketRef socket = ResolveSocket(handle);
  if (!socket) return kSocketError;
  const std::optional<ReceiveBuffer> buffer = FirstReceiveBuffer(*state, buffers);
  // The outputs are checked before anything is received, because data taken from the socket could
  // not be put back after a fault.
  if (!buffer || !OutputsCommitted({{bytes_out.guest_address(), 4},
                                    {flags_out.guest_address(), 4},
                                    {from.guest_address(), kSockaddrSize},
                                    {from_length.guest_address(), 4},
                                    {overlapped.guest_address(), sizeof(WSAOVERLAPPED)}})) {
    return FailSocketCall(ws::kWsaefault);
  }
  // The title's receive flags are not used.
  if (flags_out) *flags_out = 0;
  const memory::MappedPtr<uint8_t> data(buffer->length ? state->membase() + buffer->address : nullptr, buffer->address);

  if (!overlapped) {
    // recvfrom returns the byte count, whereas this call returns 0 and gives the count through
    // `bytes_out`.
    const int32_t got = NetDll_recvfrom_entry(0, handle, data, static_cast<int32_t>(buffer->length), 0, from, from_length);
    if (got < 0) return kSocketError;
    if (bytes_out) *bytes_out = static_cast<uint32_t>(got);
    return 0;
  }

  const uint32_t event = overlapped->event.get();
  platform::SocketAddress sender;
  int sender_length = sizeof(sender);
  // The host takes a signed length: 0xFFFFFFFF would become -1, so it is cut to 0x7FFFFFFF.
  const int32_t length = static_cast<int32_t>(std::min<uint32_t>(buffer->length, 0x7FFFFFFF));
  const int got = socket->socket.RecvFrom(data.get(), length, 0, &sender, &sender_length);
  if (got >= 0) {
    if (bytes_out) *bytes_out = static_cast<uint32_t>(got);
    // The guest's length word is read here as the room for the address; the next line replaces it
    // with the actual length, so the two cannot be swapped.
    if (from) WriteGuestSocketAddress(from.get(), sender, from_length ? static_cast<int32_t>(from_length->get()) : kSockaddrSize);
    if (from_length) *from_length = static_cast<uint32_t>(sender_length);
    // A receive that finishes at once still completes the WSAOVERLAPPED and sets the event, so a
    // title that waits on either sees the same as after a pending one. InternalHigh has to be
    // stored before the completion.
    overlapped->internal_high = static_cast<uint32_t>(got);
    CompleteWsaOverlapped(*state->overlapped, *state->object_table, overlapped.guest_address(), 0, event);
    return 0;
  }
  // Only would-block goes on to the worker. Other errors are reported by the call itself, and the
  // WSAOVERLAPPED stays untouched.
  if (!platform::IsSocketWouldBlock()) return FailSocketCall(socket->HostError());

  ReceiveTarget target;
  target.dispatcher = state->overlapped;
  target.table = state->object_table;
  target.overlapped = overlapped.guest_address();
  target.event = event;
  target.buffer = buffer->address;
  target.from = from.guest_address();
  target.from_length = from_length.guest_address();
  // The room is read now, while the length word still holds the title's value. It stays 0 unless
  // both pointers are given, and then no address is written; a length word of 8 gives a limit of
  // 8.
  if (from && from_length) target.from_limit = std::min<uint32_t>(from_length->get(), kSockaddrSize);
  switch (StartReceive(*state, handle, *socket.object, *overlapped, target, buffer->length)) {
    // As in Winsock, a started request returns the error value with "pending" as the last error;
    // it is not a failure, and the result arrives through the WSAOVERLAPPED.
    case StartResult::kStarted: return FailSocketCall(X_ERROR_IO_PENDING);
    // A socket carries one pending receive at a time.
    case StartResult::kBusy: return FailSocketCall(ws::kWsaewouldblock);
    case StartResult::kFailed: break;
  }
  return FailSocketCall(ws::kWsaenobufs);
}

int32_t SendTo(uint32_t handle, const memory::MappedPtr<WSABUF>& buffers, uint32_t count, WordPtr bytes_out,
               uint32_t flags, SockaddrPtr to, int32_t to_length, WsaOverlappedPtr overlapped) {
  XamState* state = CurrentState();
  if (state == nullptr) return kSocketError;
  SocketRef socket = ResolveSocket(handle);
  if (!socket) return kSocketError;
  // A count of 0 needs no WSABUF array and goes on as an empty send.
  if (!OutputsCommitted({{bytes_out.guest_address(), 4}, {overlapped.guest_address(), sizeof(WSAOVERLAPPED)}}) ||
      (count != 0 && (!buffers || !InputCommitted(buffers.guest_address(), uint64_t{count} * sizeof(WSABUF))))) {
    return FailSocketCall(ws::kWsaefault);
  }
  // The buffers' data, in order, as one block; a buffer that is not committed memory is not read.
  uint64_t total = 0;
  // The sum is kept in 64 bits: lengths of 0xFFFFFFFF and 1 would add up to 0 in 32 bits and pass
  // the limit. A total of exactly 64 MiB is accepted.
  for (uint32_t i = 0; i < count; ++i) total += buffers[i].length.get();
  if (total > kMaxGatheredSend) return FailSocketCall(ws::kWsaenobufs);
  std::vector<uint8_t> data;
  data.reserve(total);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t address = buffers[i].buffer.get();
    const uint32_t length = buffers[i].length.get();
    if (length == 0) continue;
    if (address == 0 || !InputCommitted(address, length)) return FailSocketCall(ws::kWsaefault);
    // One block is needed because on a datagram socket all the buffers together form a single
    // message.
    data.insert(data.end(), state->membase() + address, state->membase() + address + length);
  }
  platform::SocketAddress destination;
  if (to) {
    // The comparison is signed, so a negative length is refused as too short.
    if (to_length < static_cast<int32_t>(kSockaddrSize) || !InputCommitted(to.guest_address(), kSockaddrSize)) {
      return FailSocketCall(ws::kWsaefault);
    }
    destination = HostSocketAddress(*to);
  }
  // The port and address are put together from network-order bytes: 0x0B and 0xB8 log as port
  // 3000. Without a destination both are logged as 0.
  ORB_XAM_NET_LOG(Level::kWarning, "WSASendTo socket {} len {} port {} addr {:08X}", handle, data.size(),
                  to ? static_cast<uint32_t>(destination.data[0]) << 8 | destination.data[1] : 0u,
                  to ? static_cast<uint32_t>(destination.data[2]) << 24 | static_cast<uint32_t>(destination.data[3]) << 16 |
                           static_cast<uint32_t>(destination.data[4]) << 8 | destination.data[5]
                     : 0u);
  uint32_t error = 0;
  int sent;
  // After a failed send the thread waits for the socket to become writable and tries again, each
  // wait having the full send timeout. When the wait gives up, the host's error ends the loop. Any
  // count of 0 or more also ends it and is reported as it is.
  for (;;) {
    sent = socket->socket.SendTo(data.data(), static_cast<int>(data.size()), static_cast<int>(flags),
                                 to ? &destination : nullptr, kSockaddrSize);
    if (sent >= 0) break;
    if (!socket->WaitUntilReady(kSendReady, socket->socket.send_timeout_ms())) {
      error = socket->HostError();
      break;
    }
  }
  const uint32_t count_sent = sent >= 0 ? static_cast<uint32_t>(sent) : 0;
  if (bytes_out) *bytes_out = count_sent;
  if (overlapped) {
    overlapped->internal_high = count_sent;
    // Unlike a receive that fails at once, a failed send also completes the WSAOVERLAPPED, with
    // the error in Internal and 0 bytes, besides returning the error.
    CompleteWsaOverlapped(*state->overlapped, *state->object_table, overlapped.guest_address(), error,
                          overlapped->event.get());
  }
  if (error != 0) return FailSocketCall(error);
  return 0;
}

}  // namespace

int32_t NetDll_WSARecv_entry(uint32_t, uint32_t handle, memory::MappedPtr<WSABUF> buffers, uint32_t /*count*/,
                             WordPtr bytes_out, WordPtr flags_out, WsaOverlappedPtr overlapped) {
  // The empty sender pointers mean no address is reported. The buffer count is ignored, as only
  // the first WSABUF is filled.
  return ReceiveFrom(handle, buffers, bytes_out, flags_out, {}, {}, overlapped);
}

int32_t NetDll_WSARecvFrom_entry(uint32_t, uint32_t handle, memory::MappedPtr<WSABUF> buffers, uint32_t /*count*/,
                                 WordPtr bytes_out, WordPtr flags_out, SockaddrPtr from, WordPtr from_length,
                                 WsaOverlappedPtr overlapped) {
  return ReceiveFrom(handle, buffers, bytes_out, flags_out, from, from_length, overlapped);
}

int32_t NetDll_WSASend_entry(uint32_t, uint32_t handle, memory::MappedPtr<WSABUF> buffers, uint32_t count,
                             WordPtr bytes_out, uint32_t flags, WsaOverlappedPtr overlapped) {
  // Without a destination the host gets a null address, so the data goes to the connected peer.
  return SendTo(handle, buffers, count, bytes_out, flags, {}, 0, overlapped);
}

int32_t NetDll_WSASendTo_entry(uint32_t, uint32_t handle, memory::MappedPtr<WSABUF> buffers, uint32_t count,
                               WordPtr bytes_out, uint32_t flags, SockaddrPtr to, int32_t to_length,
                               WsaOverlappedPtr overlapped) {
  return SendTo(handle, buffers, count, bytes_out, flags, to, to_length, overlapped);
}

// Succeeds once the handle resolves, whatever the cancellation found. Sends need no cancelling, as
// they are complete before their call returns.
int32_t NetDll_WSACancelOverlappedIO_entry(uint32_t, uint32_t handle) {
  SocketRef socket = ResolveSocket(handle);
  if (!socket) return kSocketError;
  socket->CancelPendingReceive();
  return 0;
}

ORB_XAM_EXPORT_FAMILY(WsaOverlapped) {
  ORB_XAM_EXPORT(NetDll_WSARecv);
  ORB_XAM_EXPORT(NetDll_WSARecvFrom);
  ORB_XAM_EXPORT(NetDll_WSASend);
  ORB_XAM_EXPORT(NetDll_WSASendTo);
  ORB_XAM_EXPORT(NetDll_WSACancelOverlappedIO);
}

}  // namespace orb::xam
