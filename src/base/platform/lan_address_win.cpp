// The host's outgoing IPv4 address on Windows: a Winsock datagram socket connected towards the
// destination, asked for its own name.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "base/platform/lan_address.h"
#include "base/platform/winsock_startup.h"

namespace orb::platform {

std::optional<IPv4Bytes> OutgoingIPv4Address(IPv4Bytes destination, uint16_t port) {
  if (EnsureWinsockStarted() != 0) return std::nullopt;
  const SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return std::nullopt;
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  std::memcpy(&remote.sin_addr, destination.data(), destination.size());
  std::optional<IPv4Bytes> found;
  if (::connect(s, reinterpret_cast<const sockaddr*>(&remote), sizeof(remote)) == 0) {
    sockaddr_in local{};
    int length = sizeof(local);
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.sin_family == AF_INET) {
      IPv4Bytes bytes{};
      std::memcpy(bytes.data(), &local.sin_addr, bytes.size());
      found = bytes;
    }
  }
  ::closesocket(s);
  return found;
}

}  // namespace orb::platform
