// Guest sockets talking to plain host sockets over loopback, in both directions.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "net/socket_fixture.h"

namespace orb::testkit {
namespace {

class SocketPeerTest : public SocketTest {
 protected:
  // Bounds the guest socket's blocking calls, so that a fault fails the test instead of hanging it.
  void Bound(uint32_t s) {
    ASSERT_EQ(SetOption(s, kSolSocket, 0x1005, 3000), 0);
    ASSERT_EQ(SetOption(s, kSolSocket, 0x1006, 3000), 0);
  }
};

TEST_F(SocketPeerTest, UdpDatagramsBothWays) {
  const uint32_t s = NewSocket(2, 17);
  Bound(s);
  const uint16_t guest_port = BindLoopback(s);
  HostSocket peer(kDatagram);
  peer.SetTimeouts();
  const uint16_t peer_port = peer.BindLoopback();
  ASSERT_NE(peer_port, 0);

  // Guest to host.
  const uint32_t out = Alloc(32);
  std::memcpy(Host(out), "from the guest", 14);
  EXPECT_EQ(Signed(Call("__imp__NetDll_sendto", 0, s, out, 14, 0, Sockaddr(kLoopback, peer_port), 16)), 14)
      << LastError();
  char got[32] = {};
  uint16_t from_port = 0;
  ASSERT_EQ(peer.ReceiveFrom(got, sizeof(got), &from_port), 14);
  EXPECT_EQ(std::string(got, 14), "from the guest");
  EXPECT_EQ(from_port, guest_port);

  // Host to guest, with the sender's address.
  ASSERT_EQ(peer.SendTo(guest_port, "from the host", 13), 13);
  const uint32_t in = Alloc(64), sender = Alloc(16), sender_length = Alloc(4);
  std::memset(Host(sender), 0xEE, 16);
  Write32(sender_length, 16);
  EXPECT_EQ(Signed(Call("__imp__NetDll_recvfrom", 0, s, in, 64, 0, sender, sender_length)), 13) << LastError();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(Host(in)), 13), "from the host");
  EXPECT_EQ(Read16(sender), 2u);
  EXPECT_EQ(Read16(sender + 2), peer_port);
  EXPECT_EQ(Read32(sender + 4), kLoopback);
  for (uint32_t i = 8; i < 16; ++i) EXPECT_EQ(Host(sender)[i], 0);
  EXPECT_EQ(Read32(sender_length), 16u);

  // A short address buffer gets only what fits.
  ASSERT_EQ(peer.SendTo(guest_port, "x", 1), 1);
  std::memset(Host(sender), 0xEE, 16);
  Write32(sender_length, 4);
  EXPECT_EQ(Signed(Call("__imp__NetDll_recvfrom", 0, s, in, 64, 0, sender, sender_length)), 1);
  EXPECT_EQ(Read16(sender + 2), peer_port);
  EXPECT_EQ(Host(sender)[4], 0xEE);
}

TEST_F(SocketPeerTest, TcpStreamBothWaysWithTheGuestConnecting) {
  HostSocket listener(kStream);
  const uint16_t port = listener.BindLoopback();
  ASSERT_TRUE(listener.Listen());
  const uint32_t s = NewSocket(1, 6);
  Bound(s);
  ASSERT_EQ(Signed(Call("__imp__NetDll_connect", 0, s, Sockaddr(kLoopback, port), 16)), 0) << LastError();
  HostSocket peer = listener.Accept();
  ASSERT_TRUE(peer.valid());
  peer.SetTimeouts();

  // A stream larger than a socket buffer, so the guest's send has to wait for the reader.
  constexpr uint32_t kSize = 4 << 20;
  const uint32_t out = Alloc(kSize);
  for (uint32_t i = 0; i < kSize; ++i) Host(out)[i] = static_cast<uint8_t>(i * 7 + 3);
  std::vector<uint8_t> received;
  std::thread reader([&] {
    std::vector<uint8_t> chunk(65536);
    while (received.size() < kSize) {
      const long n = peer.Receive(chunk.data(), chunk.size());
      if (n <= 0) break;
      received.insert(received.end(), chunk.begin(), chunk.begin() + n);
    }
  });
  EXPECT_EQ(Signed(Call("__imp__NetDll_send", 0, s, out, kSize, 0)), static_cast<int32_t>(kSize)) << LastError();
  reader.join();
  ASSERT_EQ(received.size(), kSize);
  EXPECT_EQ(std::memcmp(received.data(), Host(out), kSize), 0);

  // The host answers; the guest reads it all, then sees the end of the stream.
  const std::string answer = "answer from the host";
  ASSERT_EQ(peer.Send(answer.data(), answer.size()), static_cast<long>(answer.size()));
  peer.ShutdownSend();
  const uint32_t in = Alloc(64);
  std::string got;
  for (int i = 0; i < 64; ++i) {
    const int32_t n = Signed(Call("__imp__NetDll_recv", 0, s, in, 64, 0));
    ASSERT_GE(n, 0) << LastError();
    if (n == 0) break;
    got.append(reinterpret_cast<char*>(Host(in)), n);
  }
  EXPECT_EQ(got, answer);
  EXPECT_EQ(Signed(Call("__imp__NetDll_shutdown", 0, s, 2)), 0);
  EXPECT_EQ(Close(s), 0);
}

TEST_F(SocketPeerTest, TcpGuestListenerAcceptsAHostClient) {
  const uint32_t listener = NewSocket(1, 6);
  const uint16_t port = BindLoopback(listener);
  ASSERT_EQ(Signed(Call("__imp__NetDll_listen", 0, listener, 2)), 0);
  HostSocket client(kStream);
  client.SetTimeouts();
  ASSERT_TRUE(client.Connect(port));

  const uint32_t peer = Alloc(16), peer_length = Alloc(4);
  Write32(peer_length, 16);
  const uint32_t s = static_cast<uint32_t>(Call("__imp__NetDll_accept", 0, listener, peer, peer_length));
  ASSERT_NE(s, 0xFFFFFFFFu) << LastError();
  EXPECT_EQ(Read16(peer), 2u);
  EXPECT_EQ(Read16(peer + 2), client.LocalPort());
  EXPECT_EQ(Read32(peer + 4), kLoopback);
  EXPECT_EQ(Read32(peer_length), 16u);
  Bound(s);
  EXPECT_EQ(GetOption(s, 6, 1), 1);

  ASSERT_EQ(client.Send("ping", 4), 4);
  const uint32_t buffer = Alloc(16);
  ASSERT_EQ(Signed(Call("__imp__NetDll_recv", 0, s, buffer, 16, 0)), 4) << LastError();
  EXPECT_EQ(std::memcmp(Host(buffer), "ping", 4), 0);
  std::memcpy(Host(buffer), "pong", 4);
  ASSERT_EQ(Signed(Call("__imp__NetDll_send", 0, s, buffer, 4, 0)), 4);
  char back[8] = {};
  ASSERT_EQ(client.Receive(back, sizeof(back)), 4);
  EXPECT_EQ(std::string(back, 4), "pong");
  // SIOCATMARK: no out-of-band byte waits.
  const uint32_t mark = Alloc(4);
  ASSERT_EQ(Signed(Call("__imp__NetDll_ioctlsocket", 0, s, 0x40047307, mark)), 0) << LastError();
  EXPECT_EQ(Read32(mark), 1u);
}

TEST_F(SocketPeerTest, ConnectToAClosedPortFailsWithTheRefusal) {
  HostSocket holder(kStream);
  const uint16_t port = holder.BindLoopback();  // bound, not listening: connects are refused
  const uint32_t s = NewSocket(1, 6);
  EXPECT_EQ(Signed(Call("__imp__NetDll_connect", 0, s, Sockaddr(kLoopback, port), 16)), -1);
  EXPECT_EQ(LastError(), 10061u);
  // A non-blocking connect reports would-block or the refusal at once, never waits.
  const uint32_t t = NewSocket(1, 6);
  const uint32_t on = Alloc(4);
  Write32(on, 1);
  ASSERT_EQ(Signed(Call("__imp__NetDll_ioctlsocket", 0, t, 0x8004667E, on)), 0);
  HostSocket listener(kStream);
  const uint16_t open_port = listener.BindLoopback();
  ASSERT_TRUE(listener.Listen());
  const int32_t r = Signed(Call("__imp__NetDll_connect", 0, t, Sockaddr(kLoopback, open_port), 16));
  if (r != 0) {
    EXPECT_EQ(LastError(), 10035u);
  }
}

// Where Linux answers a stream call other than Winsock does, the guest sees Winsock's answer.
TEST_F(SocketPeerTest, StreamMisuseFailsWithWinsocksErrors) {
  // Listening on an unbound socket (Linux would bind it to a port of its own).
  const uint32_t unbound = NewSocket(1, 6);
  EXPECT_EQ(Signed(Call("__imp__NetDll_listen", 0, unbound, 1)), -1);
  EXPECT_EQ(LastError(), 10022u);

  // Sending after the socket's own send side was shut.
  HostSocket listener(kStream);
  const uint16_t port = listener.BindLoopback();
  ASSERT_TRUE(listener.Listen());
  const uint32_t s = NewSocket(1, 6);
  ASSERT_EQ(Signed(Call("__imp__NetDll_connect", 0, s, Sockaddr(kLoopback, port), 16)), 0) << LastError();
  HostSocket peer = listener.Accept();
  ASSERT_TRUE(peer.valid());
  ASSERT_EQ(Signed(Call("__imp__NetDll_shutdown", 0, s, 1)), 0);
  const uint32_t data = Alloc(4);
  EXPECT_EQ(Signed(Call("__imp__NetDll_send", 0, s, data, 4, 0)), -1);
  EXPECT_EQ(LastError(), 10058u);
}

TEST_F(SocketPeerTest, SendOnAStreamNeverConnectedFailsWithNotConnected) {
  if (HostIsWine()) {
    GTEST_SKIP() << "Wine reports WSAECONNRESET for a send on a never connected stream socket (Windows: WSAENOTCONN)";
  }
  const uint32_t lone = NewSocket(1, 6);
  EXPECT_EQ(Signed(Call("__imp__NetDll_send", 0, lone, Alloc(4), 4, 0)), -1);
  EXPECT_EQ(LastError(), 10057u);
}

// A receive timeout set by the title bounds a blocking receive: the host socket never blocks,
// so the wait itself has to honour it.
TEST_F(SocketPeerTest, ReceiveTimeoutEndsABlockingReceive) {
  const uint32_t s = NewSocket(2, 17);
  BindLoopback(s);
  ASSERT_EQ(SetOption(s, kSolSocket, 0x1006, 50), 0);
  std::atomic<uint64_t> tid{0};
  auto waiter = CallOnThread("__imp__NetDll_recv", {0, s, Alloc(16), 16, 0}, &tid);
  if (waiter.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
    Close(s);  // frees the waiter before failing
    FAIL() << "the receive did not time out";
  }
  const Outcome outcome = waiter.get();
  EXPECT_EQ(outcome.result, -1);
  EXPECT_EQ(outcome.error, 10060u);
}

// The same for sending: a peer that never reads makes a blocking send stop at its timeout with
// what it sent so far.
TEST_F(SocketPeerTest, SendTimeoutEndsABlockingSendWithWhatWasSent) {
  HostSocket listener(kStream);
  const uint16_t port = listener.BindLoopback();
  ASSERT_TRUE(listener.Listen());
  const uint32_t s = NewSocket(1, 6);
  ASSERT_EQ(Signed(Call("__imp__NetDll_connect", 0, s, Sockaddr(kLoopback, port), 16)), 0);
  HostSocket peer = listener.Accept();
  ASSERT_TRUE(peer.valid());
  ASSERT_EQ(SetOption(s, kSolSocket, 0x1005, 50), 0);
  constexpr uint32_t kSize = 64 << 20;  // far more than the socket buffers hold
  const uint32_t out = Alloc(kSize);
  std::atomic<uint64_t> tid{0};
  auto sender = CallOnThread("__imp__NetDll_send", {0, s, out, kSize, 0}, &tid);
  if (sender.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
    Close(s);
    FAIL() << "the send did not time out";
  }
  const Outcome outcome = sender.get();
  EXPECT_GT(outcome.result, 0);
  EXPECT_LT(outcome.result, static_cast<int32_t>(kSize));
}

// Buffers and addresses that leave guest memory are refused before the host touches them.
TEST_F(SocketPeerTest, GuestRangesOutsideGuestMemoryAreRefused) {
  const uint32_t s = NewSocket(2, 17);
  BindLoopback(s);
  const uint32_t near_end = 0xFFFFF000;
  struct Case {
    const char* name;
    std::vector<uint64_t> args;
  };
  const uint32_t ok_buffer = Alloc(16), ok_addr = Sockaddr(kLoopback, 9);
  const Case cases[] = {
      {"recv", {0, s, near_end, 0x10000, 0}},
      {"recvfrom", {0, s, near_end, 0x10000, 0, 0, 0}},
      {"send", {0, s, near_end, 0x10000, 0}},
      {"sendto", {0, s, near_end, 0x10000, 0, ok_addr, 16}},
      {"sendto", {0, s, ok_buffer, 1, 0, 0xFFFFFFF8, 16}},
      {"bind", {0, s, 0, 16}},
      {"connect", {0, s, 0xFFFFFFF8, 16}},
      {"setsockopt", {0, s, kSolSocket, 4, 0, 4}},
      {"setsockopt", {0, s, kSolSocket, 4, 0xFFFFFFFE, 4}},
      {"getsockopt", {0, s, kSolSocket, 4, 0xFFFFFFFE, 0xFFFFFFFE}},
      {"ioctlsocket", {0, s, 0x4004667F, 0xFFFFFFFE}},
  };
  for (const Case& c : cases) {
    Call("__imp__NetDll_WSASetLastError", 0);
    std::span<const uint64_t> args(c.args);
    EXPECT_EQ(Signed(CallWith(std::string("__imp__NetDll_") + c.name, args)), -1) << c.name;
    EXPECT_EQ(LastError(), 10014u) << c.name;
  }
}

}  // namespace
}  // namespace orb::testkit
