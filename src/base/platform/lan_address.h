#pragma once
// The host's own IPv4 address on the interface that leads to a given destination.
#include <array>
#include <cstdint>
#include <optional>

#include "base/api.h"

namespace orb::platform {

// Four address bytes in network order.
using IPv4Bytes = std::array<uint8_t, 4>;

// The local address the host would send from towards `destination` (network order) on
// `port`: a UDP socket is connected there and asked for its own name. Connecting a UDP socket
// only selects the route; no packet leaves the host. None when the host has no route or any
// of the calls fails.
ORBBASE_API std::optional<IPv4Bytes> OutgoingIPv4Address(IPv4Bytes destination, uint16_t port);

}  // namespace orb::platform
