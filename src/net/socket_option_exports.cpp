// Socket options and ioctls: the guest's big-endian values against the host's.
#include <cstring>

#include "module/family_toolkit.h"
#include "module/thunk.h"
#include "net/socket_guest.h"
#include "net/socket_object.h"
#include "net/socket_options.h"

namespace orb::xam {

namespace ws = platform::winsock;

namespace {

// Options that the console accepts at level 0xFFFF and ignores.
constexpr int32_t kIgnoredOptionFirst = 0x5801;
constexpr int32_t kIgnoredOptionSecond = 0x5802;

}  // namespace

int32_t NetDll_setsockopt_entry(uint32_t /*caller*/, uint32_t handle, int32_t level, int32_t option,
                                memory::MappedPtr<uint8_t> value, int32_t length) {
  SocketRef socket = ResolveSocket(handle);
  if (!socket) return kSocketError;
  if (level == ws::kSolSocket && (option == kIgnoredOptionFirst || option == kIgnoredOptionSecond)) return 0;
  if (length < 0) return FailSocketCall(OptionStatusError(kOptionStatusBadLength, *socket.object));
  const SocketOptionEntry* entry = nullptr;
  uint32_t status = FindSocketOption(level, option, /*for_setting=*/true, &entry);
  if (status != kOptionStatusSuccess) return FailSocketCall(OptionStatusError(status, *socket.object));
  // The value is read only where the guest has it.
  if (length > 0 && !GuestRangeUsable(value, static_cast<uint32_t>(length))) return FailSocketCall(ws::kWsaefault);
  int32_t host_value = 0;
  status = HostOptionValue(*entry, value.get(), length, &host_value);
  if (status != kOptionStatusSuccess) return FailSocketCall(OptionStatusError(status, *socket.object));
  // Stream sockets have TCP_NODELAY on from the start and keep it.
  if (entry->host_level == ws::kIpprotoTcp && entry->host_option == ws::kTcpNoDelay) return 0;
  if (socket->socket.SetOption(entry->host_level, entry->host_option, &host_value, sizeof(host_value)) < 0) {
    return FailSocketCall(OptionStatusError(kOptionStatusHostFailed, *socket.object));
  }
  return 0;
}

int32_t NetDll_getsockopt_entry(uint32_t /*caller*/, uint32_t handle, int32_t level, int32_t option,
                                memory::MappedPtr<be<uint32_t>> value, WordPtr length) {
  SocketRef socket = ResolveSocket(handle);
  if (!socket) return kSocketError;
  if (!value || !GuestRangeUsable(length, 4)) return FailSocketCall(ws::kWsaefault);
  const int32_t guest_length = static_cast<int32_t>(length->get());
  const SocketOptionEntry* entry = nullptr;
  uint32_t status = FindSocketOption(level, option, /*for_setting=*/false, &entry);
  if (status == kOptionStatusSuccess && guest_length < 4) status = kOptionStatusTooSmall;
  if (status == kOptionStatusSuccess && !GuestRangeUsable(value, 4)) return FailSocketCall(ws::kWsaefault);
  if (status != kOptionStatusSuccess) return FailSocketCall(OptionStatusError(status, *socket.object));
  int32_t host_value = 1;  // TCP_NODELAY: always on
  if (!(entry->host_level == ws::kIpprotoTcp && entry->host_option == ws::kTcpNoDelay)) {
    int host_length = sizeof(host_value);
    if (socket->socket.GetOption(entry->host_level, entry->host_option, &host_value, &host_length) < 0) {
      return FailSocketCall(OptionStatusError(kOptionStatusHostFailed, *socket.object));
    }
  }
  *value = GuestOptionValue(*entry, host_value);
  *length = 4;
  return 0;
}

int32_t NetDll_ioctlsocket_entry(uint32_t /*caller*/, uint32_t handle, uint32_t command,
                                 memory::MappedPtr<be<uint32_t>> argument) {
  SocketRef socket = ResolveSocket(handle);
  if (!socket) return kSocketError;
  if (argument && !GuestRangeUsable(argument, 4)) return FailSocketCall(ws::kWsaefault);
  if (command == ws::kFionbio && argument) {
    // The host socket never blocks; only the waiting emulation changes.
    socket->non_blocking = argument->get() != 0;
    return 0;
  }
  // The host sees a local word, never guest memory: commands other than FIONBIO, FIONREAD and
  // SIOCATMARK are refused by the host layer, and so is a missing argument.
  uint32_t local = argument ? argument->get() : 0;
  if (platform::SocketIOCTL(socket->socket.native(), command, argument ? &local : nullptr) < 0) {
    return FailSocketCall(socket->HostError());
  }
  if (argument && (command == ws::kFionread || command == ws::kSiocatmark)) *argument = local;
  return 0;
}

ORB_XAM_EXPORT_FAMILY(SocketOptions) {
  ORB_XAM_EXPORT(NetDll_setsockopt);
  ORB_XAM_EXPORT(NetDll_getsockopt);
  ORB_XAM_EXPORT(NetDll_ioctlsocket);
}

}  // namespace orb::xam
