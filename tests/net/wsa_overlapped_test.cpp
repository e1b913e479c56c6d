// Overlapped socket I/O through the export table, on loopback: guest UDP sockets against a
// plain host socket of the test.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "testkit/host_socket.h"
#include "testkit/title_fixture.h"

namespace orb::testkit {
namespace {

constexpr uint64_t kSocketError = 0xFFFFFFFFFFFFFFFFull;  // -1, sign-extended
constexpr uint32_t kOverlappedSize = 20;

// A plain host UDP socket on 127.0.0.1, not the module's.
class HostUdp {
 public:
  HostUdp() : socket_(HostSocketType::kDatagram) { port_ = socket_.BindLoopback(); }
  uint16_t port() const { return port_; }
  void SendTo(uint16_t port, const std::string& data) {
    ASSERT_EQ(socket_.SendTo(port, data.data(), data.size()), static_cast<long>(data.size()));
  }
  // One datagram, waited for at most five seconds.
  std::string Receive() {
    if (!socket_.WaitReadable(5000)) return "(nothing)";
    char buffer[2048];
    const long got = socket_.Receive(buffer, sizeof buffer);
    return got < 0 ? "(failed)" : std::string(buffer, static_cast<size_t>(got));
  }

 private:
  HostSocket socket_;
  uint16_t port_ = 0;
};

class WsaOverlappedTest : public TitleFixture {
 protected:
  // A guest UDP socket bound to a free loopback port.
  uint32_t GuestUdp(uint16_t* port) {
    const uint32_t handle = static_cast<uint32_t>(Call("__imp__NetDll_socket", 1, 2, 2, 17));
    EXPECT_NE(handle, 0xFFFFFFFFu);
    const uint32_t address = Sockaddr(0);
    EXPECT_EQ(Call("__imp__NetDll_bind", 1, handle, address, 16), 0u);
    const uint32_t length = Alloc(4);
    Write32(length, 16);
    EXPECT_EQ(Call("__imp__NetDll_getsockname", 1, handle, address, length), 0u);
    *port = Read16(address + 2);
    return handle;
  }
  uint32_t Sockaddr(uint16_t port) {
    const uint32_t address = Alloc(16);
    Write16(address, 2);
    Write16(address + 2, port);
    const uint8_t loopback[4] = {127, 0, 0, 1};
    std::memcpy(Host(address + 4), loopback, 4);
    return address;
  }
  // A WSABUF array of the given sizes, each buffer filled with 0xEE.
  uint32_t Buffers(const std::vector<uint32_t>& sizes) {
    const uint32_t array = Alloc(static_cast<uint32_t>(8 * sizes.size()));
    for (size_t i = 0; i < sizes.size(); ++i) {
      const uint32_t buffer = Alloc(sizes[i] + 1);
      std::memset(Host(buffer), 0xEE, sizes[i] + 1);
      Write32(array + static_cast<uint32_t>(8 * i), sizes[i]);
      Write32(array + static_cast<uint32_t>(8 * i + 4), buffer);
    }
    return array;
  }
  std::string BufferText(uint32_t array, uint32_t index, uint32_t size) {
    const uint32_t buffer = Read32(array + 8 * index + 4);
    return std::string(reinterpret_cast<const char*>(Host(buffer)), size);
  }
  uint32_t NewEvent() { return static_cast<uint32_t>(Call("__imp__NetDll_WSACreateEvent")); }
  uint32_t WsaOverlapped(uint32_t event) {
    const uint32_t overlapped = Alloc(kOverlappedSize);
    Write32(overlapped + 16, event);
    return overlapped;
  }
  // Waits for one event, at most five seconds; the wait's status.
  uint64_t WaitEvent(uint32_t event) {
    const uint32_t array = Alloc(4);
    Write32(array, event);
    return Call("__imp__NetDll_WSAWaitForMultipleEvents", 1, array, 0, 5000, 0);
  }
  uint64_t RecvFrom(uint32_t socket, uint32_t buffers, uint32_t count, uint32_t bytes, uint32_t from,
                    uint32_t from_length, uint32_t overlapped) {
    return CallWithStack("__imp__NetDll_WSARecvFrom", {1, socket, buffers, count, bytes, Alloc(4), from, from_length},
                         overlapped);
  }
  // A call with a ninth argument on the guest stack.
  uint64_t CallWithStack(std::string_view name, std::vector<uint64_t> registers, uint32_t ninth) {
    xam::GuestContext context{};
    uint64_t* slots[] = {&context.r3, &context.r4, &context.r5, &context.r6,
                         &context.r7, &context.r8, &context.r9, &context.r10};
    for (size_t i = 0; i < registers.size(); ++i) *slots[i] = registers[i];
    const uint32_t stack = Alloc(0x100);
    context.r1 = stack;
    Write32(stack + 0x54, ninth);
    CallContext(name, context);
    return context.r3;
  }
  uint32_t LastError() { return thread().GetLastError(); }
  // WSAGetOverlappedResult without waiting: its answer, the bytes and the last error.
  std::tuple<uint64_t, uint32_t, uint32_t> Result(uint32_t overlapped) {
    const uint32_t bytes = Alloc(4);
    Write32(bytes, 0xDEAD);
    thread().SetLastError(0);
    const uint64_t answer = Call("__imp__NetDll_WSAGetOverlappedResult", 1, overlapped, bytes, 0, Alloc(4));
    return {answer, Read32(bytes), LastError()};
  }
};

TEST_F(WsaOverlappedTest, QueuedDataCompletesAtOnceWithTheSender) {
  HostUdp peer;
  uint16_t port = 0;
  const uint32_t socket = GuestUdp(&port);
  peer.SendTo(port, "hello");
  const uint32_t ready = Alloc(8);
  Write32(ready, 1);
  Write32(ready + 4, socket);
  const uint32_t timeout = Alloc(8);
  Write32(timeout, 5);
  ASSERT_EQ(Call("__imp__NetDll_select", 1, 0, ready, 0, 0, timeout), 1u);

  const uint32_t event = NewEvent();
  const uint32_t overlapped = WsaOverlapped(event);
  const uint32_t buffers = Buffers({64});
  const uint32_t bytes = Alloc(4);
  const uint32_t from = Alloc(16);
  const uint32_t from_length = Alloc(4);
  Write32(from_length, 16);
  EXPECT_EQ(RecvFrom(socket, buffers, 1, bytes, from, from_length, overlapped), 0u);
  EXPECT_EQ(Read32(bytes), 5u);
  EXPECT_EQ(BufferText(buffers, 0, 6), "hello\xEE");
  EXPECT_EQ(Read32(overlapped), 0u);
  EXPECT_EQ(Read32(overlapped + 4), 5u);
  EXPECT_TRUE(host().objects.IsEventSet(event).value_or(false));
  EXPECT_EQ(Read16(from), 2u);
  EXPECT_EQ(Read16(from + 2), peer.port());
  EXPECT_EQ(Read32(from + 4), 0x7F000001u);
  EXPECT_EQ(Read32(from_length), 16u);
}

TEST_F(WsaOverlappedTest, PendingReceiveCompletesWhenDataArrives) {
  HostUdp peer;
  uint16_t port = 0;
  const uint32_t socket = GuestUdp(&port);
  const uint32_t event = NewEvent();
  ASSERT_EQ(Call("__imp__NetDll_WSASetEvent", event), 1u);
  const uint32_t overlapped = WsaOverlapped(event);
  const uint32_t buffers = Buffers({64});
  const uint32_t from = Alloc(16);
  const uint32_t from_length = Alloc(4);
  Write32(from_length, 16);
  EXPECT_EQ(RecvFrom(socket, buffers, 1, Alloc(4), from, from_length, overlapped), kSocketError);
  EXPECT_EQ(LastError(), 997u);
  EXPECT_FALSE(host().objects.IsEventSet(event).value_or(true)) << "the event is reset while the receive is pending";
  EXPECT_EQ(Result(overlapped), std::make_tuple(uint64_t{0}, 0xDEADu, 996u));

  peer.SendTo(port, "later");
  EXPECT_EQ(WaitEvent(event), 0u);
  EXPECT_EQ(Result(overlapped), std::make_tuple(uint64_t{1}, 5u, 0u));
  EXPECT_EQ(BufferText(buffers, 0, 6), "later\xEE");
  EXPECT_EQ(Read16(from + 2), peer.port());
  EXPECT_EQ(Read32(from + 4), 0x7F000001u);
  EXPECT_EQ(Call("__imp__NetDll_closesocket", 1, socket), 0u);
}

// A refused second receive leaves its own WSAOVERLAPPED and event as the title left them, and
// the first receive goes on.
TEST_F(WsaOverlappedTest, SecondPendingReceiveIsRefusedAndTheFirstGoesOn) {
  HostUdp peer;
  uint16_t port = 0;
  const uint32_t socket = GuestUdp(&port);
  const uint32_t first_event = NewEvent();
  const uint32_t first = WsaOverlapped(first_event);
  const uint32_t first_buffers = Buffers({32});
  ASSERT_EQ(Call("__imp__NetDll_WSARecv", 1, socket, first_buffers, 1, Alloc(4), Alloc(4), first), kSocketError);
  ASSERT_EQ(LastError(), 997u);

  const uint32_t second_event = NewEvent();
  ASSERT_EQ(Call("__imp__NetDll_WSASetEvent", second_event), 1u);
  const uint32_t second = WsaOverlapped(second_event);
  Write32(second, 0x1234);
  Write32(second + 4, 0x5678);
  EXPECT_EQ(Call("__imp__NetDll_WSARecv", 1, socket, Buffers({32}), 1, Alloc(4), Alloc(4), second), kSocketError);
  EXPECT_EQ(LastError(), 10035u);
  EXPECT_EQ(Read32(second), 0x1234u);
  EXPECT_EQ(Read32(second + 4), 0x5678u);
  EXPECT_TRUE(host().objects.IsEventSet(second_event).value_or(false));

  peer.SendTo(port, "first");
  EXPECT_EQ(WaitEvent(first_event), 0u);
  EXPECT_EQ(Result(first), std::make_tuple(uint64_t{1}, 5u, 0u));
  EXPECT_EQ(BufferText(first_buffers, 0, 5), "first");
}

TEST_F(WsaOverlappedTest, CancellationCompletesWithCancelled) {
  uint16_t port = 0;
  const uint32_t socket = GuestUdp(&port);
  const uint32_t event = NewEvent();
  const uint32_t overlapped = WsaOverlapped(event);
  ASSERT_EQ(Call("__imp__NetDll_WSARecv", 1, socket, Buffers({32}), 1, Alloc(4), Alloc(4), overlapped), kSocketError);
  ASSERT_EQ(LastError(), 997u);
  EXPECT_EQ(Call("__imp__NetDll_WSACancelOverlappedIO", 1, socket), 0u);
  EXPECT_TRUE(host().objects.IsEventSet(event).value_or(false));
  EXPECT_EQ(Result(overlapped), std::make_tuple(uint64_t{0}, 0u, 10103u));
  // Nothing pending: still 0. A handle that is no open socket: WSAENOTSOCK.
  EXPECT_EQ(Call("__imp__NetDll_WSACancelOverlappedIO", 1, socket), 0u);
  EXPECT_EQ(Call("__imp__NetDll_WSACancelOverlappedIO", 1, 0xF0F0F0F0u), kSocketError);
  EXPECT_EQ(LastError(), 10038u);
  // A new receive after the cancelled one starts normally.
  const uint32_t again = WsaOverlapped(event);
  EXPECT_EQ(Call("__imp__NetDll_WSARecv", 1, socket, Buffers({32}), 1, Alloc(4), Alloc(4), again), kSocketError);
  EXPECT_EQ(LastError(), 997u);
  // Closing the socket cancels it too.
  EXPECT_EQ(Call("__imp__NetDll_closesocket", 1, socket), 0u);
  EXPECT_EQ(WaitEvent(event), 0u);
  EXPECT_EQ(std::get<2>(Result(again)), 10103u);
}

// Title stop finishes a pending receive: its worker is joined and the title's WSAOVERLAPPED
// reads cancelled, before the title's state goes.
TEST_F(WsaOverlappedTest, TitleStopCancelsAPendingReceive) {
  uint16_t port = 0;
  const uint32_t socket = GuestUdp(&port);
  auto event = host().objects.CreateEvent(true, false);
  ASSERT_TRUE(event);
  const uint32_t overlapped = WsaOverlapped(*event);
  ASSERT_EQ(Call("__imp__NetDll_WSARecv", 1, socket, Buffers({32}), 1, Alloc(4), Alloc(4), overlapped), kSocketError);
  ASSERT_EQ(LastError(), 997u);
  StopTitle();
  EXPECT_TRUE(host().objects.IsEventSet(*event).value_or(false));
  EXPECT_EQ(Read32(overlapped), 10103u);
  EXPECT_EQ(Read32(overlapped + 4), 0u);
}

TEST_F(WsaOverlappedTest, ReceiveFillsOnlyTheFirstBufferAndSendGathersThemAll) {
  HostUdp peer;
  uint16_t port = 0;
  const uint32_t socket = GuestUdp(&port);
  const uint32_t sent = Alloc(4);
  const uint32_t parts = Alloc(24);
  const char* texts[] = {"abc", "", "defgh"};
  for (uint32_t i = 0; i < 3; ++i) {
    const uint32_t length = static_cast<uint32_t>(std::strlen(texts[i]));
    const uint32_t buffer = Alloc(8);
    std::memcpy(Host(buffer), texts[i], length);
    Write32(parts + 8 * i, length);
    Write32(parts + 8 * i + 4, buffer);
  }
  const uint32_t overlapped = WsaOverlapped(0);
  EXPECT_EQ(CallWithStack("__imp__NetDll_WSASendTo", {1, socket, parts, 3, sent, 0, Sockaddr(peer.port()), 16},
                          overlapped),
            0u);
  EXPECT_EQ(Read32(sent), 8u);
  EXPECT_EQ(Read32(overlapped), 0u);
  EXPECT_EQ(Read32(overlapped + 4), 8u);
  EXPECT_EQ(peer.Receive(), "abcdefgh");

  peer.SendTo(port, "0123456789");
  const uint32_t buffers = Buffers({12, 16});
  const uint32_t received = Alloc(4);
  // Without a WSAOVERLAPPED the receive waits for the datagram.
  EXPECT_EQ(Call("__imp__NetDll_WSARecv", 1, socket, buffers, 2, received, Alloc(4), 0), 0u);
  EXPECT_EQ(Read32(received), 10u);
  EXPECT_EQ(BufferText(buffers, 0, 11), "0123456789\xEE");
  EXPECT_EQ(BufferText(buffers, 1, 1), "\xEE");
}

// A datagram longer than the buffer fills it and fails with WSAEMSGSIZE, the rest lost, on
// every host (Linux would return the part that fitted as if it were all).
TEST_F(WsaOverlappedTest, DatagramLongerThanTheBufferFailsWithMessageSize) {
  uint16_t port = 0;
  const uint32_t socket = GuestUdp(&port);
  HostUdp peer;
  peer.SendTo(port, "0123456789");
  peer.SendTo(port, "next");
  const uint32_t buffers = Buffers({4, 16});
  const uint32_t received = Alloc(4);
  EXPECT_EQ(Call("__imp__NetDll_WSARecv", 1, socket, buffers, 2, received, Alloc(4), 0), kSocketError);
  EXPECT_EQ(Call("__imp__NetDll_WSAGetLastError"), 10040u);
  EXPECT_EQ(BufferText(buffers, 0, 5), "0123\xEE");
  EXPECT_EQ(BufferText(buffers, 1, 1), "\xEE");
  // The next receive gets the next datagram.
  const uint32_t buffer = Alloc(16);
  EXPECT_EQ(Call("__imp__NetDll_recv", 1, socket, buffer, 16, 0), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Host(buffer)), 4), "next");
}

TEST_F(WsaOverlappedTest, UnusableBuffersAreRefusedBeforeAnythingStarts) {
  uint16_t port = 0;
  const uint32_t socket = GuestUdp(&port);
  const uint32_t overlapped = WsaOverlapped(0);
  Write32(overlapped, 0x4444);
  const uint32_t gone = 0x9000'0000;  // between the heaps: never committed
  ASSERT_FALSE(host().memory.IsCommitted(gone));
  const uint32_t bad = Alloc(8);
  Write32(bad, 64);
  Write32(bad + 4, gone);
  const uint32_t wrapping = Alloc(8);
  Write32(wrapping, 0x100);
  Write32(wrapping + 4, 0xFFFFFFF0u);
  for (uint32_t array : {0u, bad, wrapping}) {
    EXPECT_EQ(Call("__imp__NetDll_WSARecv", 1, socket, array, 1, Alloc(4), Alloc(4), overlapped), kSocketError);
    EXPECT_EQ(LastError(), 10014u);
    EXPECT_EQ(CallWithStack("__imp__NetDll_WSASendTo", {1, socket, array == 0 ? 0 : array, 1, Alloc(4), 0, Sockaddr(9), 16},
                            overlapped),
              kSocketError);
    EXPECT_EQ(LastError(), 10014u);
  }
  EXPECT_EQ(Read32(overlapped), 0x4444u);
  // A destination shorter than a sockaddr_in.
  EXPECT_EQ(CallWithStack("__imp__NetDll_WSASendTo", {1, socket, Buffers({4}), 1, Alloc(4), 0, Sockaddr(9), 8}, 0),
            kSocketError);
  EXPECT_EQ(LastError(), 10014u);
  // A socket handle is no event.
  EXPECT_EQ(Call("__imp__NetDll_WSASetEvent", socket), 0u);
  EXPECT_EQ(LastError(), 6u);
}

// A title that starts its next receive as soon as it sees the last one complete gets a pending
// receive, never "another receive is still pending".
TEST_F(WsaOverlappedTest, NextReceiveRightAfterACompletionStarts) {
  HostUdp peer;
  uint16_t port = 0;
  const uint32_t socket = GuestUdp(&port);
  const uint32_t event = NewEvent();
  const uint32_t buffers = Buffers({16});
  const uint32_t overlapped = WsaOverlapped(event);
  ASSERT_EQ(Call("__imp__NetDll_WSARecv", 1, socket, buffers, 1, Alloc(4), Alloc(4), overlapped), kSocketError);
  for (int round = 0; round < 10; ++round) {
    peer.SendTo(port, "x");
    ASSERT_EQ(WaitEvent(event), 0u);
    ASSERT_EQ(Call("__imp__NetDll_WSARecv", 1, socket, buffers, 1, Alloc(4), Alloc(4), overlapped), kSocketError);
    ASSERT_EQ(LastError(), 997u) << "round " << round;
  }
}

// Closing from another thread while data arrives: the receive completes exactly once, with
// the data or cancelled, and the worker is joined before the socket goes.
TEST_F(WsaOverlappedTest, CloseRacesWithArrivingDataConcurrently) {
  HostUdp peer;
  for (int round = 0; round < 20; ++round) {
    uint16_t port = 0;
    const uint32_t socket = GuestUdp(&port);
    const uint32_t event = NewEvent();
    const uint32_t overlapped = WsaOverlapped(event);
    ASSERT_EQ(Call("__imp__NetDll_WSARecv", 1, socket, Buffers({16}), 1, Alloc(4), Alloc(4), overlapped), kSocketError);
    std::thread sender([&] { peer.SendTo(port, "race"); });
    EXPECT_EQ(Call("__imp__NetDll_closesocket", 1, socket), 0u);
    sender.join();
    ASSERT_EQ(WaitEvent(event), 0u);
    const auto [answer, bytes, error] = Result(overlapped);
    if (answer == 1) {
      EXPECT_EQ(bytes, 4u);
    } else {
      EXPECT_EQ(error, 10103u);
      EXPECT_EQ(bytes, 0u);
    }
    Call("__imp__NetDll_WSACloseEvent", event);
  }
}

}  // namespace
}  // namespace orb::testkit
