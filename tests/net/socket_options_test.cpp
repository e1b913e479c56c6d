// Socket options, ioctls, getsockname and select on real loopback sockets.
#include <gtest/gtest.h>

#include <set>

#include "net/socket_fixture.h"

namespace orb::testkit {
namespace {

// Drives the guest's socket calls by export name against real host sockets, checking the return
// value, the last error and the bytes left in guest memory. Each test opens its own sockets, binds
// them to loopback where a port is needed, and passes structures as guest addresses that it fills
// first. A refused call returns -1 and leaves its reason in the last error, so that is read right
// after the call it explains. Buffers are often marked with a known byte beforehand, so that what
// a call wrote, or left alone, can be told apart.
class SocketOptionsTest : public SocketTest {};

TEST_F(SocketOptionsTest, AcceptConnAndTypeCanBeReadButNotSet) {
  const uint32_t s = NewSocket(1, 6);
  BindLoopback(s);
  EXPECT_EQ(GetOption(s, kSolSocket, 2), 0);  // SO_ACCEPTCONN before listen
  // Listening is what turns the option on: the same query gave 0 just above and must now give 1,
  // so a constant answer would fail one of the two.
  ASSERT_EQ(Signed(Call("__imp__NetDll_listen", 0, s, 2)), 0);
  EXPECT_EQ(GetOption(s, kSolSocket, 2), 1);
  EXPECT_EQ(GetOption(s, kSolSocket, 0x1008), 1);  // SO_TYPE: stream
  // Options that only describe the socket can't be written. The error is the one an unknown option
  // gets in LevelsAndUnknownOptions.
  EXPECT_EQ(SetOption(s, kSolSocket, 2, 1), -1);
  EXPECT_EQ(LastError(), 10106u);
  EXPECT_EQ(SetOption(s, kSolSocket, 0x1008, 2), -1);
  EXPECT_EQ(LastError(), 10106u);
}

TEST_F(SocketOptionsTest, ShortValuesAreTakenOnlyByOnOffOptions) {
  const uint32_t s = NewSocket(2, 17);
  const uint32_t byte = Alloc(4);
  // Guest words are big-endian, so the 1 must be in the top byte to be the byte at the address
  // itself: 01 00 00 00.
  Write32(byte, 0x01000000);  // one byte of 1
  ASSERT_EQ(Signed(Call("__imp__NetDll_setsockopt", 0, s, kSolSocket, 4, byte, 1)), 0) << LastError();
  EXPECT_EQ(GetOption(s, kSolSocket, 4), 1);  // SO_REUSEADDR on
  Write32(byte, 0);
  // Three bytes are still less than an int, yet enough here. The option was on before, so reading
  // 0 back shows that this call switched it off.
  ASSERT_EQ(Signed(Call("__imp__NetDll_setsockopt", 0, s, kSolSocket, 4, byte, 3)), 0);
  EXPECT_EQ(GetOption(s, kSolSocket, 4), 0);
  // SO_RCVBUF is no on/off option; a zero or negative length is refused before anything.
  EXPECT_EQ(Signed(Call("__imp__NetDll_setsockopt", 0, s, kSolSocket, 0x1002, byte, 2)), -1);
  EXPECT_EQ(LastError(), 10014u);
  // The same option took 1 and 3 bytes above, so only the length can cause this WSAEFAULT (10014).
  EXPECT_EQ(Signed(Call("__imp__NetDll_setsockopt", 0, s, kSolSocket, 4, byte, 0)), -1);
  EXPECT_EQ(LastError(), 10014u);
  EXPECT_EQ(Signed(Call("__imp__NetDll_setsockopt", 0, s, kSolSocket, 4, byte, -1)), -1);
  EXPECT_EQ(LastError(), 10014u);
}

TEST_F(SocketOptionsTest, LevelsAndUnknownOptions) {
  const uint32_t s = NewSocket(1, 6);
  EXPECT_EQ(SetOption(s, kSolSocket, 0x5801, 1), 0);  // accepted and ignored
  EXPECT_EQ(SetOption(s, kSolSocket, 0x5802, 0, 0), 0);
  EXPECT_EQ(SetOption(s, kSolSocket, 0x4242, 1), -1);
  EXPECT_EQ(LastError(), 10106u);
  // An unknown option at TCP level fails as one at socket level does, while level 0 is refused as
  // WSAEINVAL (10022) for both set and get.
  EXPECT_EQ(SetOption(s, 6, 2, 1), -1);
  EXPECT_EQ(LastError(), 10106u);
  EXPECT_EQ(SetOption(s, 0, 4, 1), -1);  // IPPROTO_IP
  EXPECT_EQ(LastError(), 10022u);
  EXPECT_EQ(GetOption(s, 0, 4), -1);
  EXPECT_EQ(LastError(), 10022u);
}

TEST_F(SocketOptionsTest, NoDelayStaysOnForStreamSockets) {
  // Must be taken before NewSocket: the guest handle doesn't tell which host socket is behind it,
  // so that one is found as the stream socket missing from this set.
  const std::set<intptr_t> before = OpenStreamSockets();
  const uint32_t s = NewSocket(1, 6);
  // Switching the option off reports success but changes nothing; the title still reads it as on.
  EXPECT_EQ(SetOption(s, 6, 1, 0), 0);
  EXPECT_EQ(GetOption(s, 6, 1), 1);
  // The host socket itself (the new stream socket of the process) has it on.
  int sockets = 0;
  for (intptr_t socket : OpenStreamSockets()) {
    if (before.contains(socket)) continue;
    ++sockets;
    EXPECT_TRUE(HasNoDelay(socket));
  }
  // With no new socket the loop would check nothing and pass, so the count has to be exactly one.
  EXPECT_EQ(sockets, 1);
}

TEST_F(SocketOptionsTest, LingerAndDontLingerAreOneHostOption) {
  const uint32_t s = NewSocket(1, 6);
  // One big-endian word holds both 16-bit halves of the linger structure: 0x0001 is the on flag,
  // 0x0005 the seconds.
  EXPECT_EQ(SetOption(s, kSolSocket, 0x80, 0x00010005), 0);  // on, 5 seconds
  EXPECT_EQ(GetOption(s, kSolSocket, 0x80), 0x00010005);
  // 0xFFFFFF7F is the complement of SO_LINGER's 0x80, and its value is the opposite too: 0 while
  // lingering is on.
  EXPECT_EQ(GetOption(s, kSolSocket, 0xFFFFFF7F), 0);  // SO_DONTLINGER: lingering
  EXPECT_EQ(SetOption(s, kSolSocket, 0xFFFFFF7F, 1), 0);
  EXPECT_EQ(GetOption(s, kSolSocket, 0xFFFFFF7F), 1);
  // The shift drops the seconds and leaves only the on flag to compare.
  EXPECT_EQ(GetOption(s, kSolSocket, 0x80) >> 16, 0);  // off (the host may keep the time)
  EXPECT_EQ(SetOption(s, kSolSocket, 0x1006, 250), 0);
  EXPECT_EQ(GetOption(s, kSolSocket, 0x1006), 250);
}

TEST_F(SocketOptionsTest, GetOptionRefusesMissingAndShortBuffers) {
  const uint32_t s = NewSocket(2, 17);
  const uint32_t value = Alloc(4), length = Alloc(4);
  // A good length, so that the first refusal can come only from the null value pointer. Later the
  // length pointer is null, and then the length is 3, one byte short of an int.
  Write32(length, 4);
  EXPECT_EQ(Signed(Call("__imp__NetDll_getsockopt", 0, s, kSolSocket, 0x1008, 0, length)), -1);
  EXPECT_EQ(LastError(), 10014u);
  EXPECT_EQ(Signed(Call("__imp__NetDll_getsockopt", 0, s, kSolSocket, 0x1008, value, 0)), -1);
  EXPECT_EQ(LastError(), 10014u);
  Write32(length, 3);
  EXPECT_EQ(Signed(Call("__imp__NetDll_getsockopt", 0, s, kSolSocket, 0x1008, value, length)), -1);
  EXPECT_EQ(LastError(), 10014u);
}

TEST_F(SocketOptionsTest, NonBlockingReceiveWithNothingToReadWouldBlock) {
  const uint32_t s = NewSocket(2, 17);
  BindLoopback(s);
  const uint32_t on = Alloc(4);
  Write32(on, 1);
  // FIONBIO with a non-zero argument. Without it both receives below would wait for a datagram
  // that nobody sends.
  ASSERT_EQ(Signed(Call("__imp__NetDll_ioctlsocket", 0, s, 0x8004667E, on)), 0);
  EXPECT_EQ(Signed(Call("__imp__NetDll_recv", 0, s, Alloc(16), 16, 0)), -1);
  EXPECT_EQ(LastError(), 10035u);
  // Null sender pointers are allowed: the answer is WSAEWOULDBLOCK (10035), not the WSAEFAULT of a
  // bad pointer.
  EXPECT_EQ(Signed(Call("__imp__NetDll_recvfrom", 0, s, Alloc(16), 16, 0, 0, 0)), -1);
  EXPECT_EQ(LastError(), 10035u);
}

TEST_F(SocketOptionsTest, ReadableCountComesBackBigEndian) {
  const uint32_t s = NewSocket(2, 17);
  const uint16_t port = BindLoopback(s);
  HostSocket peer(kDatagram);
  ASSERT_EQ(peer.SendTo(port, "12345", 5), 5);
  // Wait for the datagram through select, then ask how much there is.
  const uint32_t set = Alloc(8), tv = Alloc(8);
  Write32(set, 1);
  Write32(set + 4, s);
  Write32(tv, 3);
  Write32(tv + 4, 0);
  ASSERT_EQ(Signed(Call("__imp__NetDll_select", 0, 0, set, 0, 0, tv)), 1);
  const uint32_t count = Alloc(4);
  ASSERT_EQ(Signed(Call("__imp__NetDll_ioctlsocket", 0, s, 0x4004667F, count)), 0);
  // Read32 takes the word as big-endian; a count stored in little-endian order would read as
  // 0x05000000.
  EXPECT_EQ(Read32(count), 5u);
}

TEST_F(SocketOptionsTest, UnknownIoctlsAreRefusedWithoutReachingTheHost) {
  const uint32_t s = NewSocket(2, 17);
  const uint32_t argument = Alloc(64);
  // Marks the whole buffer, so that a host ioctl writing into it would show in the loop below.
  std::memset(Host(argument), 0xAB, 64);
  // 0x5421 is Linux's own FIONBIO, 0x8933 its SIOCGIFINDEX: neither is a console command.
  for (uint32_t command : {0x5421u, 0x8933u, 0x8004667Du}) {
    EXPECT_EQ(Signed(Call("__imp__NetDll_ioctlsocket", 0, s, command, argument)), -1) << std::hex << command;
    EXPECT_EQ(LastError(), 10022u);
  }
  for (uint32_t i = 0; i < 64; ++i) ASSERT_EQ(Host(argument)[i], 0xAB);
  // A known command with a null argument fails for its pointer (WSAEFAULT), not as an unknown
  // command (WSAEINVAL).
  EXPECT_EQ(Signed(Call("__imp__NetDll_ioctlsocket", 0, s, 0x4004667F, 0)), -1);
  EXPECT_EQ(LastError(), 10014u);
}

TEST_F(SocketOptionsTest, GetSockNameReportsThePortAndNeverTheAddress) {
  const uint32_t s = NewSocket(2, 17);
  const uint32_t name = Alloc(16), length = Alloc(4);
  Write32(length, 16);
  EXPECT_EQ(Signed(Call("__imp__NetDll_getsockname", 0, s, name, length)), -1);
  EXPECT_EQ(LastError(), 10022u);  // not bound
  const uint16_t port = BindLoopback(s);
  EXPECT_NE(port, 0);
  // The zeros expected in the address and the padding must come from the call, not from fresh
  // memory.
  std::memset(Host(name), 0xEE, 16);
  Write32(length, 16);
  ASSERT_EQ(Signed(Call("__imp__NetDll_getsockname", 0, s, name, length)), 0);
  EXPECT_EQ(Read16(name), 2u);
  EXPECT_EQ(Read16(name + 2), port);
  EXPECT_EQ(Read32(name + 4), 0u);  // bound to 127.0.0.1, reported as 0.0.0.0
  for (uint32_t i = 8; i < 16; ++i) EXPECT_EQ(Host(name)[i], 0);
  EXPECT_EQ(Read32(length), 16u);
  // One byte short of a sockaddr_in is refused outright, whereas recvfrom fills in what fits.
  Write32(length, 15);
  EXPECT_EQ(Signed(Call("__imp__NetDll_getsockname", 0, s, name, length)), -1);
  EXPECT_EQ(LastError(), 10014u);
}

TEST_F(SocketOptionsTest, SelectWithAZeroTimevalAnswersAtOnce) {
  const uint32_t a = NewSocket(2, 17), b = NewSocket(2, 17);
  BindLoopback(a);
  BindLoopback(b);
  const uint32_t set = Alloc(12), tv = Alloc(8);
  Write32(set, 2);
  Write32(set + 4, a);
  Write32(set + 8, b);
  // Zero in both fields means poll once; a null timeval pointer would mean wait without limit.
  Write32(tv, 0);
  Write32(tv + 4, 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Signed(Call("__imp__NetDll_select", 0, 0, set, 0, 0, tv)), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  // select rewrites the set in place, so with nothing readable its count drops from 2 to 0.
  EXPECT_EQ(Read32(set), 0u);
  // Writable sockets come back in the order given, ready ones only.
  const uint32_t reads = Alloc(12), writes = Alloc(12);
  Write32(reads, 2);
  Write32(reads + 4, a);
  Write32(reads + 8, b);
  // Only b is listed for writing, so the result is 1 although an idle UDP socket like a would be
  // writable too.
  Write32(writes, 1);
  Write32(writes + 4, b);
  EXPECT_EQ(Signed(Call("__imp__NetDll_select", 0, 0, reads, writes, 0, tv)), 1);
  EXPECT_EQ(Read32(reads), 0u);
  EXPECT_EQ(Read32(writes), 1u);
  EXPECT_EQ(Read32(writes + 4), b);
  EXPECT_EQ(Call("__imp__NetDll___WSAFDIsSet", b, writes), 1u);
  EXPECT_EQ(Call("__imp__NetDll___WSAFDIsSet", a, writes), 0u);
  EXPECT_EQ(Call("__imp__NetDll___WSAFDIsSet", a, 0), 0u);
}

TEST_F(SocketOptionsTest, SelectRefusesEmptyListsClosedSocketsAndHugeCounts) {
  const uint32_t tv = Alloc(8);
  Write32(tv, 0);
  Write32(tv + 4, 0);
  // With all three lists null there is nothing to wait for, which is WSAEINVAL even with a timeout
  // given.
  EXPECT_EQ(Signed(Call("__imp__NetDll_select", 0, 0, 0, 0, 0, tv)), -1);
  EXPECT_EQ(LastError(), 10022u);
  const uint32_t s = NewSocket(2, 17);
  ASSERT_EQ(Close(s), 0);
  const uint32_t set = Alloc(8);
  Write32(set, 1);
  Write32(set + 4, s);
  EXPECT_EQ(Signed(Call("__imp__NetDll_select", 0, 0, set, 0, 0, tv)), -1);
  EXPECT_EQ(LastError(), 10038u);
  // A count that runs past the end of guest memory is refused without reading there.
  Write32(set, 0x40000000);
  EXPECT_EQ(Signed(Call("__imp__NetDll_select", 0, 0, set, 0, 0, tv)), -1);
  EXPECT_EQ(LastError(), 10014u);
}

TEST_F(SocketOptionsTest, SelectWaitsUntilItsDeadline) {
  const uint32_t s = NewSocket(2, 17);
  BindLoopback(s);
  const uint32_t set = Alloc(8), tv = Alloc(8);
  Write32(set, 1);
  Write32(set + 4, s);
  Write32(tv, 0);
  Write32(tv + 4, 30000);  // 30 ms
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Signed(Call("__imp__NetDll_select", 0, 0, set, 0, 0, tv)), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  // Returning 0 before the deadline would be wrong; the upper limit is loose, to allow for a busy
  // host.
  EXPECT_GE(took, std::chrono::milliseconds(30));
  EXPECT_LT(took, std::chrono::seconds(2));
}

TEST_F(SocketOptionsTest, WinsockStartupInetAddrAndCleanup) {
  const uint32_t data = Alloc(400);
  std::memset(Host(data), 0xEE, 400);
  EXPECT_EQ(Call("__imp__NetDll_WSAStartup", 0, 0x0202, data), 0u);
  EXPECT_EQ(Read16(data), 0x0202u);
  EXPECT_EQ(Read16(data + 2), 0x0202u);
  EXPECT_NE(Host(data)[4], 0);
  // The first text takes bytes 4 to 260 and the second 261 to 389, so these are offsets 260 and
  // 389.
  EXPECT_EQ(Host(data)[4 + 256], 0xEE);  // the last byte of each text is not written
  EXPECT_EQ(Host(data)[261 + 128], 0xEE);
  EXPECT_EQ(Read32(data + 396), 0xEEEEEEEEu);
  const uint32_t text = Alloc(64);
  struct Case {
    const char* text;
    uint32_t address;
  };
  for (const Case& c : {Case{"192.168.0.1", 0xC0A80001u}, Case{"", 0u}, Case{"255.255.255.255", 0xFFFFFFFFu},
                        Case{"example.com", 0xFFFFFFFFu}, Case{"127.0.0.1", kLoopback}}) {
    WriteString(text, c.text);
    EXPECT_EQ(Call("__imp__NetDll_inet_addr", text), c.address) << c.text;
  }
  EXPECT_EQ(Call("__imp__NetDll_inet_addr", 0), 0xFFFFFFFFu);
  // Opened before the cleanup, so that the bind after it tests a handle that already existed.
  const uint32_t s = NewSocket(2, 17);
  EXPECT_EQ(Call("__imp__NetDll_WSACleanup", 0), 0u);
  EXPECT_NE(BindLoopback(s), 0);  // sockets go on working
}

}  // namespace
}  // namespace orb::testkit
