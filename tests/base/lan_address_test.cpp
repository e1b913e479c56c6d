// The host's outgoing address towards a destination.
#include <gtest/gtest.h>

#include "base/platform/lan_address.h"

namespace orb::platform {
namespace {

TEST(LanAddressTest, TheWayToTheLoopbackAddressLeavesFromIt) {
  // Connecting a datagram socket only picks the route: nothing is sent.
  const std::optional<IPv4Bytes> found = OutgoingIPv4Address({127, 0, 0, 1}, 3074);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (IPv4Bytes{127, 0, 0, 1}));
}

}  // namespace
}  // namespace orb::platform
