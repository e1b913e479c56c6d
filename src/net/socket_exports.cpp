// Sockets: creating, closing, binding, connecting, listening, accepting, sending and receiving.
// r3 of every call here is the console's caller type, which nothing looks at.
#include <cstring>
#include <memory>

#include "module/family_toolkit.h"
#include "module/log_categories.h"
#include "module/result_codes.h"
#include "module/thunk.h"
#include "module/xam_state.h"
#include "net/socket_guest.h"
#include "net/socket_object.h"

namespace orb::xam {

namespace ws = platform::winsock;

namespace {

// The console's VDP protocol: served as UDP.
constexpr uint32_t kProtocolVdp = 254;
// One bound serves family, type and protocol alike: SocketObject keeps each in a uint8_t, so 255
// is the largest value that survives the cast.
constexpr uint32_t kTypeLimit = 256;
constexpr uint32_t kSendMode = platform::kSocketWritable;
constexpr uint32_t kReceiveMode = platform::kSocketReadable;
// A connect in progress can end two ways: success shows as writable, while on Winsock a refused
// connection shows as an exceptional condition, which a wait for writability alone could miss.
constexpr uint32_t kConnectMode = platform::kSocketWritable | platform::kSocketExceptional;

// Reads the host error directly, without the closing check of SocketObject::HostError. It serves
// new sockets whose handle the guest has not been given yet.
uint32_t HostErrorNow() { return static_cast<uint32_t>(platform::GetSocketError()); }

// The error of a new handle the object table refused.
uint32_t CreateHandleError(const Error& error) {
  return kernel::xboxkrnl::RtlNtStatusToDosError(kernel::ToXStatus(error, X_STATUS_NOT_IMPLEMENTED));
}

void CloseNewHandle(kernel::IObjectTable& table, uint32_t handle) {
  RunTeardownStep(SystemLog(), [&] { CloseHandleStep(table, handle); });
}

}  // namespace

// Creates the guest handle before the host socket, so a refused handle leaves no host socket to
// undo. Failures answer -1, which the unsigned return type turns into 0xFFFFFFFF, the value of
// kInvalidSocketHandle.
uint32_t NetDll_socket_entry(uint32_t /*caller*/, uint32_t family, uint32_t type, uint32_t protocol) {
  if (family >= kTypeLimit) return FailSocketCall(ws::kWsaeafnosupport);
  if (type >= kTypeLimit) return FailSocketCall(ws::kWsaesocktnosupport);
  if (protocol >= kTypeLimit) return FailSocketCall(ws::kWsaeprotonosupport);
  XamState* state = CurrentState();
  if (state == nullptr || state->object_table == nullptr) return FailSocketCall(ws::kWsaenetdown);
  kernel::IObjectTable& table = *state->object_table;

  auto owned = std::make_unique<SocketObject>(static_cast<uint8_t>(family), static_cast<uint8_t>(type),
                                              static_cast<uint8_t>(protocol));
  // Ownership moves into the table on the next line, so this reference is the way to reach the
  // object afterwards.
  SocketObject& object = *owned;
  Expected<uint32_t> handle = table.CreateHandle(std::move(owned), 0);
  if (!handle) return FailSocketCall(CreateHandleError(handle.error()));

  // Only the host sees the substitution: for protocol 254 the object still records 254 while the
  // host is asked for UDP.
  const uint32_t host_protocol = protocol == kProtocolVdp ? ws::kIpprotoUdp : protocol;
  object.socket = platform::Socket::Create(static_cast<int32_t>(family), static_cast<int32_t>(type),
                                           static_cast<int32_t>(host_protocol));
  if (!object.socket.valid() || !PrepareHostSocket(object)) {
    // Saved first, because closing the handle may make host calls of its own that replace the
    // error.
    const uint32_t error = HostErrorNow();
    CloseNewHandle(table, *handle);
    return FailSocketCall(error);
  }
  return *handle;
}

// Ends the overlapped receive first, then wakes blocked calls through the closing flag, and only
// then gives up the handle.
int32_t NetDll_closesocket_entry(uint32_t /*caller*/, uint32_t handle) {
  SocketRef socket = ResolveSocket(handle);
  if (!socket) return kSocketError;
  socket->CancelPendingReceive();
  // When several threads close one handle, the one that changes the flag goes on and the others
  // get WSAENOTSOCK.
  if (!socket->MarkClosing()) return FailSocketCall(ws::kWsaenotsock);
  // `socket` still holds its reference here, so the object outlives the closed handle until this
  // function returns.
  if (!CurrentState()->object_table->CloseHandle(handle)) return FailSocketCall(ws::kWsaenotsock);
  return 0;
}

int32_t NetDll_shutdown_entry(uint32_t /*caller*/, uint32_t handle, int32_t how) {
  SocketRef socket = ResolveSocket(handle);
  if (!socket) return kSocketError;
  if (socket->socket.Shutdown(how) < 0) return FailSocketCall(socket->HostError());
  return 0;
}

int32_t NetDll_bind_entry(uint32_t /*caller*/, uint32_t handle, memory::MappedPtr<X_SOCKADDR_IN> address,
                          int32_t length) {
  SocketRef socket = ResolveSocket(handle);
  if (!socket) return kSocketError;
  // A length above 16 is accepted, but only 16 bytes are checked and used. The check has to come
  // before `*address` is read.
  if (length < static_cast<int32_t>(kSockaddrSize) || !GuestRangeUsable(address, kSockaddrSize)) {
    return FailSocketCall(ws::kWsaefault);
  }
  if (socket->socket.Bind(HostSocketAddress(*address), kSockaddrSize) < 0) return FailSocketCall(socket->HostError());
  return 0;
}

// Starts the connect on the host socket, which never blocks, and for a blocking guest socket waits
// here until the connection stands, fails or the socket is closed.
int32_t NetDll_connect_entry(uint32_t /*caller*/, uint32_t handle, memory::MappedPtr<X_SOCKADDR_IN> address,
                             int32_t length) {
  SocketRef socket = ResolveSocket(handle);
  if (!socket) return kSocketError;
  if (length < static_cast<int32_t>(kSockaddrSize) || !GuestRangeUsable(address, kSockaddrSize)) {
    return FailSocketCall(ws::kWsaefault);
  }
  if (socket->socket.Connect(HostSocketAddress(*address), kSockaddrSize) == 0) return 0;
  // In non-blocking mode the title gets the would-block error at once. Any other error is final in
  // both modes.
  if (socket->non_blocking || !platform::IsSocketWouldBlock()) return FailSocketCall(socket->HostError());
  kernel::IWaitService& waits = CurrentState()->thread_registry->WaitService();
  while (!socket->is_closing()) {
    platform::SocketWait entry = socket->WaitEntry(kConnectMode);
    // The -1 waits without a limit; the socket's send and receive timeouts play no part in a
    // connect.
    if (waits.WaitForSockets(std::span(&entry, 1), -1) != 0) return FailSocketCall(socket->HostError());
    // A close ends the wait too, so the flag is looked at before the state of the socket.
    if (socket->is_closing()) break;
    int32_t so_error = 0;
    int so_error_length = sizeof(so_error);
    if (socket->socket.GetOption(ws::kSolSocket, ws::kSoError, &so_error, &so_error_length) < 0) {
      return FailSocketCall(socket->HostError());
    }
    if (so_error != 0) {
      // SO_ERROR hands the failure back as an option value, so it is stored as the host's last
      // error, where HostError looks for it.
      platform::SetSocketError(so_error);
      return FailSocketCall(socket->HostError());
    }
    // A peer name exists only once the connection stands; a wake without one leads to another
    // wait.
    if (socket->socket.GetPeerName(nullptr, nullptr) == 0) return 0;
  }
  // Signals the event again for other threads still waiting on this socket.
  socket->wake_event->Set();
  return FailSocketCall(ws::kWsaeintr);
}

int32_t NetDll_getsockname_entry(uint32_t /*caller*/, uint32_t handle, memory::MappedPtr<X_SOCKADDR_IN> address,
                                 WordPtr length) {
  SocketRef socket = ResolveSocket(handle);
  if (!socket) return kSocketError;
  // The guest's length is compared as signed, so 0xFFFFFFFF counts as -1 and is refused as too
  // short.
  if (!GuestRangeUsable(address, kSockaddrSize) || !GuestRangeUsable(length, 4) ||
      static_cast<int32_t>(length->get()) < static_cast<int32_t>(kSockaddrSize)) {
    return FailSocketCall(ws::kWsaefault);
  }
  platform::SocketAddress local;
  if (socket->socket.GetLocalName(&local, nullptr) < 0) return FailSocketCall(socket->HostError());
  // These two bytes are the port in network order, and both must be zero to count as unbound: port
  // 256 is 01 00, with one zero byte.
  if (local.data[0] == 0 && local.data[1] == 0) return FailSocketCall(ws::kWsaeinval);  // not bound
  // The port alone: the local address is reported as 0.0.0.0.
  platform::SocketAddress reported;
  reported.family = local.family;
  std::memcpy(reported.data, local.data, 2);
  WriteGuestSocketAddress(address.get(), reported, kSockaddrSize);
  *length = kSockaddrSize;
  return 0;
}

int32_t NetDll_listen_entry(uint32_t /*caller*/, uint32_t handle, int32_t backlog) {
  SocketRef socket = ResolveSocket(handle);
  if (!socket) return kSocketError;
  if (socket->socket.Listen(backlog) < 0) return FailSocketCall(socket->HostError());
  return 0;
}

// Takes a connection from the host first and then builds a guest socket around it. The new object
// copies family, type, protocol and blocking mode from the listener, not from the host socket.
uint32_t NetDll_accept_entry(uint32_t /*caller*/, uint32_t handle, memory::MappedPtr<X_SOCKADDR_IN> address,
                             WordPtr length) {
  SocketRef listener = ResolveSocket(handle);
  if (!listener) return kInvalidSocketHandle;
  // Both are checked before a connection is taken, so a bad pointer never loses one.
  if (!GuestRangeUsable(address, kSockaddrSize) || !GuestRangeUsable(length, 4)) {
    return FailSocketCall(ws::kWsaefault);
  }
  platform::SocketAddress peer;
  platform::Socket accepted;
  for (;;) {
    accepted = listener->socket.Accept(&peer, nullptr);
    if (accepted.valid()) break;
    // Without a timeout argument a blocking accept waits until a connection arrives, the listener
    // closes or the wait fails. A non-blocking listener gets false at once and reports
    // would-block.
    if (!listener->WaitUntilReady(kReceiveMode)) return FailSocketCall(listener->HostError());
  }
  kernel::IObjectTable& table = *CurrentState()->object_table;
  auto owned = std::make_unique<SocketObject>(listener->family, listener->type, listener->protocol);
  owned->non_blocking = listener->non_blocking.load();
  SocketObject& object = *owned;
  Expected<uint32_t> new_handle = table.CreateHandle(std::move(owned), 0);
  if (!new_handle) return FailSocketCall(ws::kWsaemfile);  // `accepted` closes the host socket
  // From here the object owns the host socket, and the local `accepted` no longer closes it.
  object.socket = std::move(accepted);
  if (!PrepareHostSocket(object)) {
    const uint32_t error = HostErrorNow();
    CloseNewHandle(table, *new_handle);
    return FailSocketCall(error);
  }
  // The guest's length limits what is written, but the full size is reported back: with a length
  // of 8 the guest gets family, port and address, and reads 16 afterwards.
  WriteGuestSocketAddress(address.get(), peer, static_cast<int32_t>(length->get()));
  *length = kSockaddrSize;
  return *new_handle;
}

int32_t NetDll_recv_entry(uint32_t /*caller*/, uint32_t handle, memory::MappedPtr<uint8_t> buffer, int32_t length,
                          int32_t flags) {
  SocketRef socket = ResolveSocket(handle);
  if (!socket) return kSocketError;
  // The sign is tested before the cast, since -1 would otherwise become a range of 4294967295
  // bytes.
  if (length < 0 || !GuestRangeUsable(buffer, static_cast<uint32_t>(length))) return FailSocketCall(ws::kWsaefault);
  // Being ready is no promise of data, as another thread may take it first, so the receive is
  // tried again after each wait. The timeout starts afresh with each of these waits.
  for (;;) {
    const int got = socket->socket.Recv(buffer.get(), length, flags);
    if (got >= 0) return got;
    if (!socket->WaitUntilReady(kReceiveMode, socket->socket.receive_timeout_ms())) {
      return FailSocketCall(socket->HostError());
    }
  }
}

// Works like recv, but also reports the sender. Both sender pointers are optional and independent
// of each other; all ranges are checked before receiving, so a bad pointer does not cost a
// datagram.
int32_t NetDll_recvfrom_entry(uint32_t /*caller*/, uint32_t handle, memory::MappedPtr<uint8_t> buffer, int32_t length,
                              int32_t flags, memory::MappedPtr<X_SOCKADDR_IN> from, WordPtr from_length) {
  SocketRef socket = ResolveSocket(handle);
  if (!socket) return kSocketError;
  if (length < 0 || !GuestRangeUsable(buffer, static_cast<uint32_t>(length)) ||
      !GuestRangeUsable(from, kSockaddrSize, Presence::kOptional) ||
      !GuestRangeUsable(from_length, 4, Presence::kOptional)) {
    return FailSocketCall(ws::kWsaefault);
  }
  platform::SocketAddress sender;
  int sender_length = 0;
  for (;;) {
    const int got = socket->socket.RecvFrom(buffer.get(), length, flags, &sender, &sender_length);
    if (got >= 0) {
      if (from) {
        // The capacity is read before the same word is overwritten with the sender's length below.
        // Without a length pointer a full 16 bytes are written; a negative length is clamped to
        // none.
        const int32_t limit = from_length ? static_cast<int32_t>(from_length->get()) : kSockaddrSize;
        WriteGuestSocketAddress(from.get(), sender, limit);
      }
      if (from_length) *from_length = static_cast<uint32_t>(sender_length);
      return got;
    }
    if (!socket->WaitUntilReady(kReceiveMode, socket->socket.receive_timeout_ms())) {
      return FailSocketCall(socket->HostError());
    }
  }
}

int32_t NetDll_send_entry(uint32_t /*caller*/, uint32_t handle, memory::MappedPtr<uint8_t> buffer, int32_t length,
                          int32_t flags) {
  SocketRef socket = ResolveSocket(handle);
  if (!socket) return kSocketError;
  if (length < 0 || !GuestRangeUsable(buffer, static_cast<uint32_t>(length))) return FailSocketCall(ws::kWsaefault);
  // A blocking stream socket sends everything; anything else sends what the host takes at once.
  const bool send_all = socket->type == ws::kSockStream && !socket->non_blocking;
  // Counts the bytes the host has taken so far; it is both the offset of the next piece and the
  // result. If the host takes 600 of 1000 bytes from a blocking stream socket, the next call
  // offers the 400 from offset 600.
  int32_t sent = 0;
  do {
    const int n = socket->socket.Send(buffer.get() + sent, length - sent, flags);
    if (n < 0) {
      if (socket->WaitUntilReady(kSendMode, socket->socket.send_timeout_ms())) continue;
      // Bytes already taken cannot be called back, so a partial count is returned in place of the
      // error, even after a timeout or a close.
      if (sent > 0) return sent;
      return FailSocketCall(socket->HostError());
    }
    sent += n;
  } while (send_all && sent < length);
  return sent;
}

int32_t NetDll_sendto_entry(uint32_t /*caller*/, uint32_t handle, memory::MappedPtr<uint8_t> buffer, int32_t length,
                            int32_t flags, memory::MappedPtr<X_SOCKADDR_IN> to, int32_t to_length) {
  SocketRef socket = ResolveSocket(handle);
  if (!socket) return kSocketError;
  if (length < 0 || !GuestRangeUsable(buffer, static_cast<uint32_t>(length))) return FailSocketCall(ws::kWsaefault);
  platform::SocketAddress destination;
  // A null address is allowed and reaches the host as a null destination, which suits a connected
  // socket. `to_length` is looked at only when an address is given.
  if (to) {
    if (to_length < static_cast<int32_t>(kSockaddrSize) || !GuestRangeUsable(to, kSockaddrSize)) {
      return FailSocketCall(ws::kWsaefault);
    }
    destination = HostSocketAddress(*to);
  }
  // Unlike send, this makes no partial progress: whatever count the host accepts is returned, and
  // a retry offers the whole buffer again.
  for (;;) {
    const int n = socket->socket.SendTo(buffer.get(), length, flags, to ? &destination : nullptr, kSockaddrSize);
    if (n >= 0) return n;
    if (!socket->WaitUntilReady(kSendMode, socket->socket.send_timeout_ms())) {
      return FailSocketCall(socket->HostError());
    }
  }
}

// The names leave off the `_entry` suffix of the functions above.
ORB_XAM_EXPORT_FAMILY(SocketCalls) {
  ORB_XAM_EXPORT(NetDll_socket);
  ORB_XAM_EXPORT(NetDll_closesocket);
  ORB_XAM_EXPORT(NetDll_shutdown);
  ORB_XAM_EXPORT(NetDll_bind);
  ORB_XAM_EXPORT(NetDll_connect);
  ORB_XAM_EXPORT(NetDll_getsockname);
  ORB_XAM_EXPORT(NetDll_listen);
  ORB_XAM_EXPORT(NetDll_accept);
  ORB_XAM_EXPORT(NetDll_recv);
  ORB_XAM_EXPORT(NetDll_recvfrom);
  ORB_XAM_EXPORT(NetDll_send);
  ORB_XAM_EXPORT(NetDll_sendto);
}

}  // namespace orb::xam
