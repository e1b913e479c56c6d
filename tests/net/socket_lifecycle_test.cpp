// Guest sockets: creation, handles, closing, and a close waking every call blocked on the socket.
#include <gtest/gtest.h>

#include "net/socket_fixture.h"

namespace orb::testkit {
namespace {

class SocketLifecycleTest : public SocketTest {};

TEST_F(SocketLifecycleTest, CreationRefusesOutOfRangeNumbersInOrder) {
  struct Case {
    uint32_t family, type, protocol, error;
  };
  const Case cases[] = {
      {256, 1, 6, 10047},
      {256, 256, 256, 10047},  // the family is looked at first
      {2, 256, 256, 10044},
      {2, 1, 256, 10043},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<uint32_t>(Call("__imp__NetDll_socket", 0, c.family, c.type, c.protocol)), 0xFFFFFFFFu);
    EXPECT_EQ(LastError(), c.error) << c.family << "," << c.type << "," << c.protocol;
  }
  // A family the host has no sockets for fails with the host's error, and leaves no handle.
  const size_t handles = host().objects.GetHandleCount();
  EXPECT_EQ(NewSocket(1, 6, 99), 0xFFFFFFFFu);
  EXPECT_EQ(LastError(), 10047u);
  EXPECT_EQ(host().objects.GetHandleCount(), handles);
}

TEST_F(SocketLifecycleTest, VdpIsServedAsUdp) {
  const uint32_t s = NewSocket(2, 254);
  ASSERT_NE(s, 0xFFFFFFFFu);
  EXPECT_EQ(GetOption(s, kSolSocket, 0x1008), 2);  // SO_TYPE: datagram
  const uint16_t port = BindLoopback(s);
  HostSocket peer(kDatagram);
  ASSERT_EQ(peer.SendTo(port, "vdp", 3), 3);
  const uint32_t buffer = Alloc(16);
  EXPECT_EQ(Signed(Call("__imp__NetDll_recv", 0, s, buffer, 16, 0)), 3);
  EXPECT_EQ(std::memcmp(Host(buffer), "vdp", 3), 0);
  EXPECT_EQ(Close(s), 0);
}

TEST_F(SocketLifecycleTest, SecondCloseAndCallsAfterCloseFailWithNotASocket) {
  const uint32_t s = NewSocket(1, 6);
  ASSERT_NE(s, 0xFFFFFFFFu);
  EXPECT_EQ(Close(s), 0);
  EXPECT_EQ(Close(s), -1);
  EXPECT_EQ(LastError(), 10038u);
  Call("__imp__NetDll_WSASetLastError", 0);
  EXPECT_EQ(Signed(Call("__imp__NetDll_listen", 0, s, 1)), -1);
  EXPECT_EQ(LastError(), 10038u);
  // Any other kernel object is no socket either.
  const uint32_t event = *host().objects.CreateEvent(true, false);
  EXPECT_EQ(Close(event), -1);
  EXPECT_EQ(LastError(), 10038u);
  EXPECT_TRUE(host().objects.Lookup(event));
}

TEST_F(SocketLifecycleTest, LastErrorBelongsToTheCallingThread) {
  Call("__imp__NetDll_WSASetLastError", 10054);
  EXPECT_EQ(LastError(), 10054u);
  EXPECT_EQ(thread().GetLastError(), 10054u);
  std::atomic<uint64_t> tid{0};
  EXPECT_EQ(CallOnThread("__imp__NetDll_WSAGetLastError", {}, &tid).get().result, 0);
  EXPECT_EQ(LastError(), 10054u);
}

// A blocking call on one thread, the socket closed on another: the call fails with WSAEINTR.
struct BlockedCase {
  const char* name;
  uint32_t type;
  bool listening;
};

class SocketCloseWakesTest : public SocketTest, public ::testing::WithParamInterface<BlockedCase> {};

TEST_P(SocketCloseWakesTest, CloseFromAnotherThreadWakesTheBlockedCall) {
  const BlockedCase& c = GetParam();
  const uint32_t s = NewSocket(c.type, c.type == 1 ? 6 : 17);
  ASSERT_NE(s, 0xFFFFFFFFu);
  BindLoopback(s);
  if (c.listening) {
    ASSERT_EQ(Signed(Call("__imp__NetDll_listen", 0, s, 4)), 0);
  }
  const std::string name = c.name;
  // Each waiter has its own guest memory (select rewrites its set).
  const auto args = [&]() -> std::vector<uint64_t> {
    if (name == "recv") return {0, s, Alloc(64), 64, 0};
    if (name == "accept") {
      const uint32_t length = Alloc(4);
      Write32(length, 16);
      return {0, s, Alloc(16), length};
    }
    const uint32_t set = Alloc(8);
    Write32(set, 1);
    Write32(set + 4, s);
    return {0, 0, set, 0, 0, 0};  // no timeval: no deadline
  };
  // Two waiters on the one socket: both wake.
  std::atomic<uint64_t> first{0}, second{0};
  auto one = CallOnThread("__imp__NetDll_" + name, args(), &first);
  auto two = CallOnThread("__imp__NetDll_" + name, args(), &second);
  ASSERT_TRUE(WaitUntilAsleep(first));
  ASSERT_TRUE(WaitUntilAsleep(second));
  EXPECT_EQ(Close(s), 0);
  ASSERT_EQ(one.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  const Outcome woken = one.get();
  EXPECT_EQ(woken.result, -1);
  EXPECT_EQ(woken.error, 10004u);
  ASSERT_EQ(two.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  const Outcome also = two.get();
  EXPECT_EQ(also.result, -1);
  EXPECT_EQ(also.error, 10004u);
}

INSTANTIATE_TEST_SUITE_P(Calls, SocketCloseWakesTest,
                         ::testing::Values(BlockedCase{"recv", 2, false}, BlockedCase{"accept", 1, true},
                                           BlockedCase{"select", 2, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// FIONBIO from one thread while another is blocked on the same socket: the mode changes
// without a data race and a close still wakes the blocked call.
TEST_F(SocketLifecycleTest, BlockingModeChangedWhileAThreadWaitsOnTheSocket) {
  const uint32_t s = NewSocket(2, 17);
  BindLoopback(s);
  std::atomic<uint64_t> tid{0};
  auto waiter = CallOnThread("__imp__NetDll_recv", {0, s, Alloc(16), 16, 0}, &tid);
  ASSERT_TRUE(WaitUntilAsleep(tid));
  const uint32_t on = Alloc(4);
  Write32(on, 1);
  ASSERT_EQ(Signed(Call("__imp__NetDll_ioctlsocket", 0, s, 0x8004667E, on)), 0);
  EXPECT_EQ(Close(s), 0);
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  EXPECT_EQ(waiter.get().error, 10004u);
}

TEST_F(SocketLifecycleTest, TitleStopShutsSocketsAndWakesTheirWaiters) {
  const uint32_t s = NewSocket(2, 17);
  BindLoopback(s);
  std::atomic<uint64_t> tid{0};
  auto waiter = CallOnThread("__imp__NetDll_recv", {0, s, Alloc(16), 16, 0}, &tid);
  ASSERT_TRUE(WaitUntilAsleep(tid));
  module().lifecycle()->ShutdownSockets();
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  // A shut receive side reports the end of data.
  EXPECT_EQ(waiter.get().result, 0);
}

}  // namespace
}  // namespace orb::testkit
