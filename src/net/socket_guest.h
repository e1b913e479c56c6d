#pragma once
// Guest socket structures and the conversions the socket exports share.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/endian.h"
#include "base/socket.h"
#include "module/family_toolkit.h"
#include "net/socket_object.h"

namespace orb::xam {

// sockaddr_in as the guest lays it out: the family big-endian, then port and address in network
// byte order and eight zero bytes (copied unchanged both ways).
struct X_SOCKADDR_IN {
  be<uint16_t> family;
  uint8_t data[14];
};
static_assert(sizeof(X_SOCKADDR_IN) == 16);
static_assert(offsetof(X_SOCKADDR_IN, data) == 2);

inline constexpr int32_t kSocketError = -1;
inline constexpr uint32_t kInvalidSocketHandle = 0xFFFFFFFF;
inline constexpr uint32_t kSockaddrSize = sizeof(X_SOCKADDR_IN);

// Sets the calling thread's last error and answers SOCKET_ERROR.
inline int32_t FailSocketCall(uint32_t error) {
  SetLastSocketError(error);
  return kSocketError;
}

inline platform::SocketAddress HostSocketAddress(const X_SOCKADDR_IN& guest) {
  platform::SocketAddress host;
  host.family = guest.family;
  std::memcpy(host.data, guest.data, sizeof(host.data));
  return host;
}

// Writes a host address to the guest: the family big-endian and the following bytes, `limit`
// bytes at most (16 at most).
inline void WriteGuestSocketAddress(X_SOCKADDR_IN* guest, const platform::SocketAddress& host, int32_t limit) {
  X_SOCKADDR_IN converted;
  converted.family = host.family;
  std::memcpy(converted.data, host.data, sizeof(converted.data));
  const size_t n = static_cast<size_t>(std::clamp<int32_t>(limit, 0, kSockaddrSize));
  std::memcpy(guest, &converted, n);
}

}  // namespace orb::xam
