// Wake handles on Windows: a datagram socket on the loopback address, connected to itself, that
// holds one datagram or more while signalled. Socket waits are WSAPoll waits, and WSAPoll waits
// on sockets only, so a wake handle is one.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <climits>

#include "base/platform/wake_handle.h"
#include "base/platform/winsock_startup.h"

namespace orb::platform {

namespace {

SOCKET AsSocket(int handle) { return static_cast<SOCKET>(static_cast<unsigned>(handle)); }

// How long a signal waits for its datagram to arrive, so that the handle is readable when the
// signal returns (loopback delivery takes microseconds; this only bounds a host that stalls).
constexpr int kArrivalWaitMs = 1000;

}  // namespace

int CreateWakeHandle() {
  if (EnsureWinsockStarted() != 0) return -1;
  const SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof(address);
  u_long on = 1;
  // Socket handles are kernel handles, which fit in 32 bits; one that did not could not be an int.
  if (s > static_cast<SOCKET>(INT_MAX) || ::bind(s, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::connect(s, reinterpret_cast<const sockaddr*>(&address), length) != 0 || ::ioctlsocket(s, FIONBIO, &on) != 0) {
    ::closesocket(s);
    return -1;
  }
  return static_cast<int>(s);
}

void SignalWakeHandle(int handle) {
  const char byte = 1;
  // A full receive buffer refuses the datagram, and the handle is readable then anyway.
  if (::send(AsSocket(handle), &byte, 1, 0) != 1) return;
  WSAPOLLFD entry{AsSocket(handle), POLLRDNORM, 0};
  ::WSAPoll(&entry, 1, kArrivalWaitMs);
}

void ClearWakeHandle(int handle) {
  char buffer[16];
  // Every datagram held; the socket never blocks, so the first refusal means none is left.
  while (::recv(AsSocket(handle), buffer, sizeof(buffer), 0) >= 0) {
  }
}

void CloseWakeHandle(int handle) { ::closesocket(AsSocket(handle)); }

}  // namespace orb::platform
