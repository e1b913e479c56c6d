// The host socket layer's numbering against the console's, and its waits.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <cerrno>
#include <cstring>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "base/event.h"
#if !defined(_WIN32)
#include "base/platform/socket_translate.h"
#endif
#include "base/socket.h"
#include "testkit/sync.h"

namespace orb::platform {
namespace {

namespace ws = winsock;

// Windows numbers sockets as the console does: only a POSIX host translates.
#if !defined(_WIN32)
using detail::OptionKind;

// The first two columns are the console's numbers and the next two the host's own constants. The
// kind tells how the value itself has to be converted, since a linger, a timeout or an error
// differs in layout or numbering and not just in name.
TEST(SocketTranslateTest, OptionsMapToTheHostsLevelsNamesAndValueKinds) {
  struct Case {
    int level, option, host_level, host_name;
    OptionKind kind;
  };
  const Case cases[] = {
      {0xFFFF, 0x0002, SOL_SOCKET, SO_ACCEPTCONN, OptionKind::kBoolean},
      {0xFFFF, 0x0004, SOL_SOCKET, SO_REUSEADDR, OptionKind::kBoolean},
      {0xFFFF, 0x0008, SOL_SOCKET, SO_KEEPALIVE, OptionKind::kBoolean},
      {0xFFFF, 0x0020, SOL_SOCKET, SO_BROADCAST, OptionKind::kBoolean},
      {0xFFFF, 0x0080, SOL_SOCKET, SO_LINGER, OptionKind::kLinger},
      {0xFFFF, 0x1001, SOL_SOCKET, SO_SNDBUF, OptionKind::kInteger},
      {0xFFFF, 0x1002, SOL_SOCKET, SO_RCVBUF, OptionKind::kInteger},
      {0xFFFF, 0x1005, SOL_SOCKET, SO_SNDTIMEO, OptionKind::kTimeout},
      {0xFFFF, 0x1006, SOL_SOCKET, SO_RCVTIMEO, OptionKind::kTimeout},
      {0xFFFF, 0x1007, SOL_SOCKET, SO_ERROR, OptionKind::kError},
      {0xFFFF, 0x1008, SOL_SOCKET, SO_TYPE, OptionKind::kInteger},
      {6, 1, IPPROTO_TCP, TCP_NODELAY, OptionKind::kBoolean},
  };
  for (const Case& c : cases) {
    // The option is streamed in hex on failure, to match the way the table writes it.
    int error = 0;
    const auto host = detail::TranslateSocketOption(c.level, c.option, &error);
    ASSERT_TRUE(host) << std::hex << c.option;
    EXPECT_EQ(host->level, c.host_level) << std::hex << c.option;
    EXPECT_EQ(host->name, c.host_name) << std::hex << c.option;
    EXPECT_EQ(host->kind, c.kind) << std::hex << c.option;
  }
  int error = 0;
  // 0xFFFFFFFB is -5 as a 32-bit int, the complement of the 0x0004 in the table above. It gets a
  // kind of its own because there is no host option to compare it with here.
  EXPECT_EQ(detail::TranslateSocketOption(0xFFFF, static_cast<int>(0xFFFFFFFB), &error)->kind, OptionKind::kExclusive);
  // SOL_SOCKET is 1 on Linux and IPPROTO_TCP's option 1 is not SO_DEBUG: the numbers never pass
  // through unchanged.
  EXPECT_FALSE(detail::TranslateSocketOption(1, 4, &error));
  // The two refusals differ: an unknown level is an invalid argument, while an unknown option at a
  // known level is an unsupported protocol option.
  EXPECT_EQ(error, ws::kWsaeinval);
  EXPECT_FALSE(detail::TranslateSocketOption(0xFFFF, 0x4242, &error));
  EXPECT_EQ(error, ws::kWsaenoprotoopt);
  EXPECT_FALSE(detail::TranslateSocketOption(6, 2, &error));
  EXPECT_EQ(error, ws::kWsaenoprotoopt);
}

// Several host values may share one Winsock number. EAGAIN and EINPROGRESS both become 10035, so a
// connect still under way reads as would-block, and EPIPE joins ECONNRESET at 10054.
TEST(SocketTranslateTest, ErrnoValuesBecomeWinsockNumbers) {
  struct Case {
    int host, wsa;
  };
  const Case cases[] = {
      {EAGAIN, 10035},       {EINPROGRESS, 10035}, {EALREADY, 10037},    {ENOTSOCK, 10038},
      {EMSGSIZE, 10040},     {EADDRINUSE, 10048},  {EADDRNOTAVAIL, 10049}, {ECONNRESET, 10054},
      {EPIPE, 10054},        {ENOTCONN, 10057},    {ETIMEDOUT, 10060},   {ECONNREFUSED, 10061},
      {EHOSTUNREACH, 10065}, {EINTR, 10004},       {EFAULT, 10014},      {EINVAL, 10022},
      {EMFILE, 10024},       {EAFNOSUPPORT, 10047}, {ENOBUFS, 10055},    {EISCONN, 10056},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::WsaErrorFromErrno(c.host), c.wsa) << c.host;
  EXPECT_EQ(detail::WsaErrorFromErrno(EXDEV), ws::kWsaeinval);  // no counterpart
}

TEST(SocketTranslateTest, FamiliesDirectionsAndTimeValues) {
  // The family mapping is not symmetric: 23 is refused on the way to the host with -1, yet an IPv6
  // family coming from the host is still reported as 23.
  EXPECT_EQ(detail::HostFamily(2), AF_INET);
  EXPECT_EQ(detail::HostFamily(23), -1);
  EXPECT_EQ(detail::WinsockFamily(AF_INET), 2);
  EXPECT_EQ(detail::WinsockFamily(AF_INET6), 23);  // Linux numbers it 10
  EXPECT_EQ(detail::HostShutdown(0), SHUT_RD);
  EXPECT_EQ(detail::HostShutdown(1), SHUT_WR);
  EXPECT_EQ(detail::HostShutdown(2), SHUT_RDWR);
  EXPECT_EQ(detail::HostShutdown(3), -1);
  // 2500 ms splits into 2 whole seconds and 500 ms, which is 500000 microseconds.
  const timeval tv = detail::TimevalFromMs(2500);
  EXPECT_EQ(tv.tv_sec, 2);
  EXPECT_EQ(tv.tv_usec, 500000);
  EXPECT_EQ(detail::MsFromTimeval(tv), 2500u);
  EXPECT_EQ(detail::MsFromTimeval(timeval{0, 1}), 1u);  // rounded up, never to "no timeout"
}
#endif

// A command the host knows but the layer does not take: the host's own FIONBIO on Linux,
// FIOASYNC on Windows.
#if defined(_WIN32)
constexpr uint32_t kHostOnlyIoctl = 0x8004667D;
#else
constexpr uint32_t kHostOnlyIoctl = 0x5421;
#endif

// Sets options with Winsock names and value layouts on a live socket and reads them back, so the
// conversion has to hold in both directions.
TEST(SocketLayerTest, OptionsTakeWinsockValuesOnARealSocket) {
  Socket s = Socket::Create(ws::kAfInet, ws::kSockStream, ws::kIpprotoTcp);
  ASSERT_TRUE(s.valid());
  const SocketLinger linger{1, 7};
  ASSERT_EQ(s.SetOption(ws::kSolSocket, ws::kSoLinger, &linger, sizeof(linger)), 0);
  SocketLinger back{};
  // The length goes in as the size of the caller's buffer, so it is set again before each call.
  int length = sizeof(back);
  ASSERT_EQ(s.GetOption(ws::kSolSocket, ws::kSoLinger, &back, &length), 0);
  EXPECT_EQ(back.on, 1);
  EXPECT_EQ(back.seconds, 7);
  const int32_t timeout = 1234;
  // The timeout is a 4-byte count of milliseconds here, even where the host keeps a timeval. 1234
  // ms has to survive that conversion, and the socket's own receive_timeout_ms must agree with it.
  ASSERT_EQ(s.SetOption(ws::kSolSocket, ws::kSoRcvTimeo, &timeout, 4), 0);
  int32_t read = 0;
  length = 4;
  ASSERT_EQ(s.GetOption(ws::kSolSocket, ws::kSoRcvTimeo, &read, &length), 0);
  EXPECT_EQ(read, 1234);
  EXPECT_EQ(s.receive_timeout_ms(), 1234u);
  length = 4;
  ASSERT_EQ(s.GetOption(ws::kSolSocket, ws::kSoType, &read, &length), 0);
  EXPECT_EQ(read, ws::kSockStream);
  // A short buffer is the caller's fault, not the host's.
  length = 2;
  EXPECT_LT(s.GetOption(ws::kSolSocket, ws::kSoType, &read, &length), 0);
  EXPECT_EQ(GetSocketError(), ws::kWsaefault);
}

// A command number that the host itself would accept is still refused as an invalid argument, and
// a known command with a null argument is a fault. The first call shows the accepted path: a fresh
// datagram socket has 0 bytes waiting.
TEST(SocketLayerTest, IoctlsOtherThanTheThreeNeverReachTheHost) {
  Socket s = Socket::Create(ws::kAfInet, ws::kSockDgram, ws::kIpprotoUdp);
  ASSERT_TRUE(s.valid());
  uint32_t value = 0;
  EXPECT_EQ(SocketIOCTL(s.native(), ws::kFionread, &value), 0);
  EXPECT_EQ(value, 0u);
  EXPECT_LT(SocketIOCTL(s.native(), kHostOnlyIoctl, &value), 0);
  EXPECT_EQ(GetSocketError(), ws::kWsaeinval);
  EXPECT_LT(SocketIOCTL(s.native(), ws::kFionread, nullptr), 0);
  EXPECT_EQ(GetSocketError(), ws::kWsaefault);
}

TEST(SocketLayerTest, NonBlockingConnectInProgressIsWouldBlock) {
  Socket listener = Socket::Create(ws::kAfInet, ws::kSockStream, ws::kIpprotoTcp);
  SocketAddress any;
  any.family = ws::kAfInet;
  // The first two bytes of data are the port and the next four the IPv4 address, here 127.0.0.1.
  // The port stays 0 so that the host picks a free one, which GetLocalName then reports for the
  // client to connect to.
  any.data[2] = 127;
  any.data[5] = 1;
  ASSERT_EQ(listener.Bind(any, 16), 0);
  ASSERT_EQ(listener.Listen(1), 0);
  SocketAddress bound;
  ASSERT_EQ(listener.GetLocalName(&bound, nullptr), 0);
  // Connects to loopback may finish at once; each try is either done or would-block.
  Socket client = Socket::Create(ws::kAfInet, ws::kSockStream, ws::kIpprotoTcp);
  // Preparing the socket makes it non-blocking, so it has to come before Connect for the
  // would-block case to be possible.
  ASSERT_EQ(SocketPrepare(client.native(), nullptr), 0);
  if (client.Connect(bound, 16) != 0) {
    EXPECT_TRUE(IsSocketWouldBlock()) << GetSocketError();
  }
  // A socket becomes writable when its connect has finished, so this wait covers both the
  // immediate and the delayed case.
  SocketWait entry{client.native(), nullptr, kSocketWritable};
  EXPECT_EQ(WaitSockets(std::span(&entry, 1), false, 3000), WaitResult::kSuccess);
  // Starts at -1 so that the 0 checked below must have been written by the call.
  int32_t so_error = -1;
  int length = 4;
  ASSERT_EQ(client.GetOption(ws::kSolSocket, ws::kSoError, &so_error, &length), 0);
  EXPECT_EQ(so_error, 0);
}

// Walks one socket and event pair through its wake-up causes in turn. The order matters: the event
// is tested while the socket is still unbound and cannot receive, and it is reset before the
// datagram is sent, so each success has a single possible cause.
TEST(SocketLayerTest, WaitsEndOnTheEventAndOnReadiness) {
  Socket a = Socket::Create(ws::kAfInet, ws::kSockDgram, ws::kIpprotoUdp);
  auto event = Event::CreateManualResetEvent(false);
  ASSERT_EQ(SocketPrepare(a.native(), event.get()), 0);
  SocketWait entry{a.native(), event.get(), kSocketReadable};
  // A limit of 0 checks once and returns, and -1, used further down, sets no limit at all.
  EXPECT_EQ(WaitSockets(std::span(&entry, 1), false, 0), WaitResult::kTimeout);
  SocketReady ready[1];
  // The return value is the number of ready sockets, so 0 means none and is not a failure.
  EXPECT_EQ(PollSockets(std::span(&entry, 1), ready), 0);
  std::thread setter([&] { event->Set(); });
  EXPECT_EQ(WaitSockets(std::span(&entry, 1), false, 5000), WaitResult::kSuccess);
  setter.join();
  // Still set: waits end at once; reset, they wait again.
  EXPECT_EQ(WaitSockets(std::span(&entry, 1), false, -1), WaitResult::kSuccess);
  // A manual-reset event stays set through the waits it ends, so only this call makes the next one
  // time out.
  event->Reset();
  EXPECT_EQ(WaitSockets(std::span(&entry, 1), false, 0), WaitResult::kTimeout);
  // An event set before its wake handle was made is seen too.
  auto early = Event::CreateManualResetEvent(true);
  // With no socket and no modes, the entry waits for the event alone.
  SocketWait only_event{kInvalidSocket, early.get(), 0};
  EXPECT_EQ(WaitSockets(std::span(&only_event, 1), false, -1), WaitResult::kSuccess);
  // Readiness: a datagram to itself.
  SocketAddress local;
  SocketAddress loop;
  loop.family = ws::kAfInet;
  loop.data[2] = 127;
  loop.data[5] = 1;
  ASSERT_EQ(a.Bind(loop, 16), 0);
  ASSERT_EQ(a.GetLocalName(&local, nullptr), 0);
  ASSERT_EQ(a.SendTo("x", 1, 0, &local, 16), 1);
  // The event has been reset and nobody sets it again, so only the datagram can end this wait.
  EXPECT_EQ(WaitSockets(std::span(&entry, 1), false, 3000), WaitResult::kSuccess);
  EXPECT_EQ(PollSockets(std::span(&entry, 1), ready), 1);
  EXPECT_EQ(ready[0].modes, kSocketReadable);
}

TEST(SocketLayerTest, StartupAndAddressParsing) {
  const SocketStartupInfo info = SocketStartup(0x0202);
  // The version handed back is the lower of the requested one and 2.2: 0x0303 comes down to
  // 0x0202, while 0x0101 is kept. A request for version 0 is refused with an error.
  EXPECT_EQ(info.result, 0);
  EXPECT_EQ(info.version, 0x0202);
  EXPECT_EQ(SocketStartup(0x0303).version, 0x0202);
  EXPECT_EQ(SocketStartup(0x0101).version, 0x0101);
  EXPECT_EQ(SocketStartup(0x0000).result, ws::kWsavernotsupported);
  uint32_t address = 0;
  ASSERT_TRUE(ParseIPv4Address("192.168.0.1", &address));
  // The first part lands in the highest byte: 192 is 0xC0, 168 is 0xA8, giving 0xC0A80001 as a
  // plain number whatever the host's byte order.
  EXPECT_EQ(address, 0xC0A80001u);
  EXPECT_FALSE(ParseIPv4Address("not.an.address", &address));
  // The shorter and based forms the console's parser takes, and the broadcast address.
  struct Case {
    const char* text;
    bool ok;
    uint32_t address;
  };
  const Case cases[] = {
      {"127.1", true, 0x7F000001u},          {"0x7f.0.0.1", true, 0x7F000001u},
      {"255.255.255.255", true, 0xFFFFFFFFu}, {"10.0.0.1 ", true, 0x0A000001u},
      {"1.2.3.256", false, 0},               {"1.2.3.4.5", false, 0},
      {"", false, 0},                        {"1.2.3.4x", false, 0},
  };
  for (const Case& c : cases) {
    address = 0;
    EXPECT_EQ(ParseIPv4Address(c.text, &address), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(address, c.address) << c.text;
    }
  }
}

SocketAddress Loopback() {
  SocketAddress address;
  address.family = ws::kAfInet;
  address.data[2] = 127;
  address.data[5] = 1;
  return address;
}

// Waits up to five seconds for the given modes with no event attached. A timeout and a failure
// both come back as false, so GetSocketError is worth reading only if the wait failed.
bool WaitFor(NativeSocket socket, uint32_t mode) {
  SocketWait entry{socket, nullptr, mode};
  return WaitSockets(std::span(&entry, 1), false, 5000) == WaitResult::kSuccess;
}

// Follows one connection from listen to half-close with all three sockets non-blocking. Each step
// that depends on the other side is preceded by a wait; without it Accept or Recv could report
// would-block merely because the data had not arrived yet.
TEST(SocketLayerTest, StreamConnectionCarriesDataAndItsEnd) {
  Socket listener = Socket::Create(ws::kAfInet, ws::kSockStream, ws::kIpprotoTcp);
  ASSERT_EQ(SocketPrepare(listener.native(), nullptr), 0);
  ASSERT_EQ(listener.Bind(Loopback(), 16), 0);
  ASSERT_EQ(listener.Listen(1), 0);
  SocketAddress bound;
  ASSERT_EQ(listener.GetLocalName(&bound, nullptr), 0);
  Socket client = Socket::Create(ws::kAfInet, ws::kSockStream, ws::kIpprotoTcp);
  ASSERT_EQ(SocketPrepare(client.native(), nullptr), 0);
  if (client.Connect(bound, 16) != 0) {
    ASSERT_TRUE(IsSocketWouldBlock()) << GetSocketError();
  }
  ASSERT_TRUE(WaitFor(listener.native(), kSocketReadable));
  SocketAddress peer;
  // The length goes in as 0 and must come back as 16, so it is purely a result here and not a
  // buffer size.
  int peer_length = 0;
  Socket server = listener.Accept(&peer, &peer_length);
  ASSERT_TRUE(server.valid()) << GetSocketError();
  ASSERT_EQ(SocketPrepare(server.native(), nullptr), 0);
  ASSERT_TRUE(WaitFor(client.native(), kSocketWritable));
  // The accepted peer is the client, in Winsock form.
  SocketAddress client_name;
  int client_length = 0;
  ASSERT_EQ(client.GetLocalName(&client_name, &client_length), 0);
  EXPECT_EQ(peer_length, 16);
  EXPECT_EQ(client_length, 16);
  EXPECT_EQ(peer.family, ws::kAfInet);
  // Six bytes cover the port and the IPv4 address; whatever follows them in data is not part of
  // the comparison.
  EXPECT_EQ(0, std::memcmp(peer.data, client_name.data, 6));
  // Nothing to read yet: would-block, not a wait.
  char buffer[16] = {};
  EXPECT_LT(server.Recv(buffer, sizeof(buffer), 0), 0);
  EXPECT_TRUE(IsSocketWouldBlock()) << GetSocketError();
  ASSERT_EQ(client.Send("hello", 5, 0), 5);
  ASSERT_TRUE(WaitFor(server.native(), kSocketReadable));
  uint32_t pending = 0;
  // Asking for the pending count consumes nothing: the Recv that follows still gets all 5 bytes.
  ASSERT_EQ(SocketIOCTL(server.native(), ws::kFionread, &pending), 0);
  EXPECT_EQ(pending, 5u);
  ASSERT_EQ(server.Recv(buffer, sizeof(buffer), 0), 5);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  // Only the sending side is closed. The server then becomes readable with nothing to read, and a
  // Recv of 0 is how the end of the stream is told apart from would-block, which is negative.
  ASSERT_EQ(client.Shutdown(ws::kSdSend), 0);
  ASSERT_TRUE(WaitFor(server.native(), kSocketReadable));
  EXPECT_EQ(server.Recv(buffer, sizeof(buffer), 0), 0);
}

TEST(SocketLayerTest, RefusedConnectWakesItsWaiterAndReportsTheRefusal) {
  // A port with nothing listening: bound, never listened on.
  Socket closed = Socket::Create(ws::kAfInet, ws::kSockStream, ws::kIpprotoTcp);
  // Keeping this socket bound holds the port for the length of the test, so no other program can
  // start listening on it.
  ASSERT_EQ(closed.Bind(Loopback(), 16), 0);
  SocketAddress target;
  ASSERT_EQ(closed.GetLocalName(&target, nullptr), 0);
  Socket client = Socket::Create(ws::kAfInet, ws::kSockStream, ws::kIpprotoTcp);
  ASSERT_EQ(SocketPrepare(client.native(), nullptr), 0);
  if (client.Connect(target, 16) == 0) GTEST_SKIP() << "the host connected to a port nobody listens on";
  ASSERT_TRUE(IsSocketWouldBlock()) << GetSocketError();
  // Hosts differ in how they report a failed connect: Windows marks it exceptional, while POSIX
  // systems also make the socket writable. Waiting for both modes covers either.
  ASSERT_TRUE(WaitFor(client.native(), kSocketWritable | kSocketExceptional));
  int32_t so_error = 0;
  int length = 4;
  ASSERT_EQ(client.GetOption(ws::kSolSocket, ws::kSoError, &so_error, &length), 0);
  // The wait says only that the connect has ended; the reason is read from the socket's error
  // option, already in Winsock numbering.
  EXPECT_EQ(so_error, ws::kWsaeconnrefused);
}

TEST(SocketLayerTest, SettingTheEventWakesEveryWaiterOfTheSocket) {
  Socket s = Socket::Create(ws::kAfInet, ws::kSockDgram, ws::kIpprotoUdp);
  auto event = Event::CreateManualResetEvent(false);
  ASSERT_EQ(SocketPrepare(s.native(), event.get()), 0);
  ASSERT_EQ(s.Bind(Loopback(), 16), 0);
  const SocketWait entry{s.native(), event.get(), kSocketReadable};
  constexpr int kWaiters = 3;
  // Starting from kFailed means a waiter that never stored its result cannot pass as a success.
  std::vector<WaitResult> results(kWaiters, WaitResult::kFailed);
  std::vector<std::thread> waiters;
  testkit::Latch started(kWaiters);
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      // Counted down just before the wait, so the latch proves that the thread is running but not
      // that it is already waiting. The 50 ms wait in the main thread makes up for that.
      started.count_down();
      // Each thread writes only its own element, and the vector is read after the joins, so no
      // lock is needed.
      results[i] = WaitSockets(std::span(&entry, 1), false, 5000);
    });
  }
  started.wait();
  // Nothing wakes them before the event (and they have time to be inside their waits).
  EXPECT_EQ(WaitSockets(std::span(&entry, 1), false, 50), WaitResult::kTimeout);
  // As a close from another thread does: the event first, then the socket.
  event->Set();
  for (std::thread& waiter : waiters) waiter.join();
  for (WaitResult result : results) EXPECT_EQ(result, WaitResult::kSuccess);
  // Release gives up ownership before the close, so the destructor does not close the same handle
  // again.
  EXPECT_EQ(SocketClose(s.Release()), 0);
}

// A title's stop shuts every socket: a thread waiting to receive wakes and sees the end of data.
TEST(SocketLayerTest, ShuttingTheReceiveSideWakesAWaiterWithTheEndOfData) {
  // Both socket types go through the same steps after a different setup: the stream needs a
  // connected peer, while the datagram socket only needs an address.
  for (const int32_t type : {ws::kSockDgram, ws::kSockStream}) {
    SCOPED_TRACE(type);
    Socket s = Socket::Create(ws::kAfInet, type, type == ws::kSockDgram ? ws::kIpprotoUdp : ws::kIpprotoTcp);
    Socket listener, peer;
    if (type == ws::kSockStream) {
      listener = Socket::Create(ws::kAfInet, ws::kSockStream, ws::kIpprotoTcp);
      ASSERT_EQ(listener.Bind(Loopback(), 16), 0);
      ASSERT_EQ(listener.Listen(1), 0);
      SocketAddress bound;
      ASSERT_EQ(listener.GetLocalName(&bound, nullptr), 0);
      ASSERT_EQ(s.Connect(bound, 16), 0);  // still blocking here: connected on return
      peer = listener.Accept(nullptr, nullptr);
      ASSERT_TRUE(peer.valid());
    } else {
      ASSERT_EQ(s.Bind(Loopback(), 16), 0);
    }
    auto event = Event::CreateManualResetEvent(false);
    // Prepared only after the connection is made, because a non-blocking Connect could return
    // before it was finished.
    ASSERT_EQ(SocketPrepare(s.native(), event.get()), 0);
    // The event is part of the entry but is never set in this test, so the shutdown must be what
    // ends the wait.
    const SocketWait entry{s.native(), event.get(), kSocketReadable};
    testkit::Latch waiting(1);
    WaitResult result = WaitResult::kFailed;
    std::thread waiter([&] {
      waiting.count_down();
      result = WaitSockets(std::span(&entry, 1), false, 5000);
    });
    waiting.wait();
    // Nothing to read before the shutdown (and time for the waiter to be inside its wait).
    EXPECT_EQ(WaitSockets(std::span(&entry, 1), false, 50), WaitResult::kTimeout);
    // Shut all the same, though a host may report an unconnected datagram socket not connected.
    if (s.Shutdown(ws::kSdBoth) != 0) {
      EXPECT_TRUE(type == ws::kSockDgram && GetSocketError() == ws::kWsaenotconn) << GetSocketError();
    }
    // The join comes before result is read, which both waits for the thread's write and makes it
    // visible here.
    waiter.join();
    EXPECT_EQ(result, WaitResult::kSuccess);
    char buffer[8];
    EXPECT_EQ(s.Recv(buffer, sizeof(buffer), 0), 0) << GetSocketError();
  }
}

TEST(SocketLayerTest, AClosedSocketFailsItsWaitInsteadOfHanging) {
  Socket s = Socket::Create(ws::kAfInet, ws::kSockDgram, ws::kIpprotoUdp);
  auto event = Event::CreateManualResetEvent(false);
  ASSERT_EQ(SocketPrepare(s.native(), event.get()), 0);
  // Release leaves the handle's value in hand after the socket is given up, so the closed handle
  // can still be passed to the waits.
  const NativeSocket gone = s.Release();
  ASSERT_EQ(SocketClose(gone), 0);
  const SocketWait entry{gone, event.get(), kSocketReadable};
  // At once, not when the time is up (a wait without one would never end).
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitSockets(std::span(&entry, 1), false, 5000), WaitResult::kFailed);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(2500));
  EXPECT_EQ(GetSocketError(), ws::kWsaenotsock);
  SocketReady ready[1];
  // A negative count is a failure, unlike the 0 that means no socket is ready.
  EXPECT_LT(PollSockets(std::span(&entry, 1), ready), 0);
}

}  // namespace
}  // namespace orb::platform
