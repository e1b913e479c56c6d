/*
 * Asks the kernel which local IPv4 address a datagram socket gets once connected towards the
 * destination. After the socket opens, success and failure both leave through the same close.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/platform/lan_address.h"

namespace orb::platform {

std::optional<IPv4Bytes> OutgoingIPv4Address(IPv4Bytes destination, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return std::nullopt;
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  // The destination is in network order already and is copied byte for byte; only the port, in
  // host order, needs htons.
  std::memcpy(&remote.sin_addr, destination.data(), destination.size());
  std::optional<IPv4Bytes> found;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof(remote)) == 0) {
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.sin_family == AF_INET) {
      IPv4Bytes bytes{};
      std::memcpy(bytes.data(), &local.sin_addr, bytes.size());
      found = bytes;
    }
  }
  ::close(fd);
  return found;
}

}  // namespace orb::platform
