// The host socket layer's numbering against the console's, and its waits.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/event.h"
#include "base/platform/socket_translate.h"
#include "base/socket.h"

namespace orb::platform {
namespace {

namespace ws = winsock;
using detail::OptionKind;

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
    int error = 0;
    const auto host = detail::TranslateSocketOption(c.level, c.option, &error);
    ASSERT_TRUE(host) << std::hex << c.option;
    EXPECT_EQ(host->level, c.host_level) << std::hex << c.option;
    EXPECT_EQ(host->name, c.host_name) << std::hex << c.option;
    EXPECT_EQ(host->kind, c.kind) << std::hex << c.option;
  }
  int error = 0;
  EXPECT_EQ(detail::TranslateSocketOption(0xFFFF, static_cast<int>(0xFFFFFFFB), &error)->kind, OptionKind::kExclusive);
  // SOL_SOCKET is 1 on Linux and IPPROTO_TCP's option 1 is not SO_DEBUG: the numbers never pass
  // through unchanged.
  EXPECT_FALSE(detail::TranslateSocketOption(1, 4, &error));
  EXPECT_EQ(error, ws::kWsaeinval);
  EXPECT_FALSE(detail::TranslateSocketOption(0xFFFF, 0x4242, &error));
  EXPECT_EQ(error, ws::kWsaenoprotoopt);
  EXPECT_FALSE(detail::TranslateSocketOption(6, 2, &error));
  EXPECT_EQ(error, ws::kWsaenoprotoopt);
}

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
  EXPECT_EQ(detail::HostFamily(2), AF_INET);
  EXPECT_EQ(detail::HostFamily(23), -1);
  EXPECT_EQ(detail::WinsockFamily(AF_INET), 2);
  EXPECT_EQ(detail::WinsockFamily(AF_INET6), 23);  // Linux numbers it 10
  EXPECT_EQ(detail::HostShutdown(0), SHUT_RD);
  EXPECT_EQ(detail::HostShutdown(1), SHUT_WR);
  EXPECT_EQ(detail::HostShutdown(2), SHUT_RDWR);
  EXPECT_EQ(detail::HostShutdown(3), -1);
  const timeval tv = detail::TimevalFromMs(2500);
  EXPECT_EQ(tv.tv_sec, 2);
  EXPECT_EQ(tv.tv_usec, 500000);
  EXPECT_EQ(detail::MsFromTimeval(tv), 2500u);
  EXPECT_EQ(detail::MsFromTimeval(timeval{0, 1}), 1u);  // rounded up, never to "no timeout"
}

TEST(SocketLayerTest, OptionsTakeWinsockValuesOnARealSocket) {
  Socket s = Socket::Create(ws::kAfInet, ws::kSockStream, ws::kIpprotoTcp);
  ASSERT_TRUE(s.valid());
  const SocketLinger linger{1, 7};
  ASSERT_EQ(s.SetOption(ws::kSolSocket, ws::kSoLinger, &linger, sizeof(linger)), 0);
  SocketLinger back{};
  int length = sizeof(back);
  ASSERT_EQ(s.GetOption(ws::kSolSocket, ws::kSoLinger, &back, &length), 0);
  EXPECT_EQ(back.on, 1);
  EXPECT_EQ(back.seconds, 7);
  const int32_t timeout = 1234;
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

TEST(SocketLayerTest, IoctlsOtherThanTheThreeNeverReachTheHost) {
  Socket s = Socket::Create(ws::kAfInet, ws::kSockDgram, ws::kIpprotoUdp);
  ASSERT_TRUE(s.valid());
  uint32_t value = 0;
  EXPECT_EQ(SocketIOCTL(s.native(), ws::kFionread, &value), 0);
  EXPECT_EQ(value, 0u);
  EXPECT_LT(SocketIOCTL(s.native(), 0x5421 /* the host's own FIONBIO */, &value), 0);
  EXPECT_EQ(GetSocketError(), ws::kWsaeinval);
  EXPECT_LT(SocketIOCTL(s.native(), ws::kFionread, nullptr), 0);
  EXPECT_EQ(GetSocketError(), ws::kWsaefault);
}

TEST(SocketLayerTest, NonBlockingConnectInProgressIsWouldBlock) {
  Socket listener = Socket::Create(ws::kAfInet, ws::kSockStream, ws::kIpprotoTcp);
  SocketAddress any;
  any.family = ws::kAfInet;
  any.data[2] = 127;
  any.data[5] = 1;
  ASSERT_EQ(listener.Bind(any, 16), 0);
  ASSERT_EQ(listener.Listen(1), 0);
  SocketAddress bound;
  ASSERT_EQ(listener.GetLocalName(&bound, nullptr), 0);
  // Connects to loopback may finish at once; each try is either done or would-block.
  Socket client = Socket::Create(ws::kAfInet, ws::kSockStream, ws::kIpprotoTcp);
  ASSERT_EQ(SocketPrepare(client.native(), nullptr), 0);
  if (client.Connect(bound, 16) != 0) EXPECT_TRUE(IsSocketWouldBlock()) << GetSocketError();
  SocketWait entry{client.native(), nullptr, kSocketWritable};
  EXPECT_EQ(WaitSockets(std::span(&entry, 1), false, 3000), WaitResult::kSuccess);
  int32_t so_error = -1;
  int length = 4;
  ASSERT_EQ(client.GetOption(ws::kSolSocket, ws::kSoError, &so_error, &length), 0);
  EXPECT_EQ(so_error, 0);
}

TEST(SocketLayerTest, WaitsEndOnTheEventAndOnReadiness) {
  Socket a = Socket::Create(ws::kAfInet, ws::kSockDgram, ws::kIpprotoUdp);
  auto event = Event::CreateManualResetEvent(false);
  ASSERT_EQ(SocketPrepare(a.native(), event.get()), 0);
  SocketWait entry{a.native(), event.get(), kSocketReadable};
  EXPECT_EQ(WaitSockets(std::span(&entry, 1), false, 0), WaitResult::kTimeout);
  SocketReady ready[1];
  EXPECT_EQ(PollSockets(std::span(&entry, 1), ready), 0);
  std::thread setter([&] { event->Set(); });
  EXPECT_EQ(WaitSockets(std::span(&entry, 1), false, 5000), WaitResult::kSuccess);
  setter.join();
  // Still set: waits end at once; reset, they wait again.
  EXPECT_EQ(WaitSockets(std::span(&entry, 1), false, -1), WaitResult::kSuccess);
  event->Reset();
  EXPECT_EQ(WaitSockets(std::span(&entry, 1), false, 0), WaitResult::kTimeout);
  // An event set before its wake handle was made is seen too.
  auto early = Event::CreateManualResetEvent(true);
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
  EXPECT_EQ(WaitSockets(std::span(&entry, 1), false, 3000), WaitResult::kSuccess);
  EXPECT_EQ(PollSockets(std::span(&entry, 1), ready), 1);
  EXPECT_EQ(ready[0].modes, kSocketReadable);
}

TEST(SocketLayerTest, StartupAndAddressParsing) {
  const SocketStartupInfo info = SocketStartup(0x0202);
  EXPECT_EQ(info.result, 0);
  EXPECT_EQ(info.version, 0x0202);
  EXPECT_EQ(SocketStartup(0x0303).version, 0x0202);
  EXPECT_EQ(SocketStartup(0x0101).version, 0x0101);
  EXPECT_EQ(SocketStartup(0x0000).result, ws::kWsavernotsupported);
  uint32_t address = 0;
  ASSERT_TRUE(ParseIPv4Address("192.168.0.1", &address));
  EXPECT_EQ(address, 0xC0A80001u);
  EXPECT_FALSE(ParseIPv4Address("not.an.address", &address));
}

}  // namespace
}  // namespace orb::platform
