// Guest sockets against raw POSIX sockets on loopback, in one run:
//   - UDP: 64-byte datagrams, each sent with NetDll_sendto and received with NetDll_recvfrom,
//     against sendto/recvfrom on two plain sockets;
//   - TCP: a 256 MiB stream in 64 KiB pieces, NetDll_send on the title's thread and NetDll_recv
//     on a second guest thread, against send/recv on a plain connected pair.
// Every repetition runs both sides in a random order; a side's time is measured by hand around
// its loop, with the exports looked up once beforehand. The ratio is guest throughput over raw
// throughput; the median over the repetitions is printed, one line per row:
//   RATIO<TAB><row><TAB><median ratio><TAB><aim>
//
//   build/default/bench/socket_bench [repetitions]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/endian.h"
#include "refhost/guest_call.h"
#include "testkit/temp_dir.h"
#include "testkit/title_harness.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint32_t kDatagram = 64;
// At 64 bytes each, one repetition carries 20000 x 64 = 1,280,000 payload bytes per side.
constexpr int kDatagramsPerRep = 20000;
constexpr uint32_t kChunk = 64 << 10;
// Must stay a multiple of kChunk: the guest's sending loop counts in whole chunks (268,435,456 /
// 65,536 = 4096 sends) while its reader stops at exactly this many bytes.
constexpr uint64_t kStreamPerRep = 256ull << 20;

// Ends the whole process from whichever thread calls it, so a failed call can never turn into a
// printed ratio.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "socket_bench: %s\n", what.c_str());
  std::exit(1);
}

// Takes a copy because sorting reorders it. The list must not be empty; main asks for at least 10
// repetitions. With 15 values the result is values[7], with 10 it is the mean of values[4] and
// values[5].
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// --- the guest side ----------------------------------------------------------------------------

class Guest {
 public:
  // Resolves every export up front, so a missing one stops the program before anything is timed
  // and the loops pay for no lookups.
  explicit Guest(orb::testkit::TitleHarness& title)
      : title_(title), membase_(title.host().memory.membase()) {
    socket_ = Find("__imp__NetDll_socket");
    bind_ = Find("__imp__NetDll_bind");
    getsockname_ = Find("__imp__NetDll_getsockname");
    listen_ = Find("__imp__NetDll_listen");
    accept_ = Find("__imp__NetDll_accept");
    connect_ = Find("__imp__NetDll_connect");
    sendto_ = Find("__imp__NetDll_sendto");
    recvfrom_ = Find("__imp__NetDll_recvfrom");
    send_ = Find("__imp__NetDll_send");
    recv_ = Find("__imp__NetDll_recv");
    closesocket_ = Find("__imp__NetDll_closesocket");
  }

  // Returns a guest address, not a host pointer: host code reaches the block at membase_ +
  // address. Address 0 means failure. This class has no matching release, so call it during setup
  // and reuse the blocks in timed loops.
  uint32_t Alloc(uint32_t size) {
    const uint32_t at = title_.host().memory.Allocate(size, 32, 1);
    if (at == 0) Die("no guest memory");
    std::memset(membase_ + at, 0, size);
    return at;
  }
  // Builds the 16-byte address block in guest memory, with family 2 at offset 0, the port at 2 and
  // the address at 4, all big-endian. Arguments are in host order: port 0x1234 is stored as 12 34.
  // The last eight bytes stay zero from Alloc.
  uint32_t Sockaddr(uint32_t address, uint16_t port) {
    const uint32_t at = Alloc(16);
    orb::StoreBe<uint16_t>(membase_ + at, 2);
    orb::StoreBe<uint16_t>(membase_ + at + 2, port);
    orb::StoreBe<uint32_t>(membase_ + at + 4, address);
    return at;
  }

  // A call on a given guest thread's registers.
  static uint64_t Run(orb::xam::GuestThunk thunk, orb::xam::GuestContext& context, uint8_t* membase,
                      std::initializer_list<uint64_t> args) {
    // Arguments fill r3 upwards in list order, at most seven of them, which is what sendto and
    // recvfrom need. Registers beyond the list keep their earlier values.
    uint64_t* regs[] = {&context.r3, &context.r4, &context.r5, &context.r6, &context.r7, &context.r8, &context.r9};
    size_t i = 0;
    for (uint64_t a : args) *regs[i++] = a;
    thunk(&context, membase);
    // The result comes back in r3, replacing the first argument, so every call must load its
    // arguments afresh.
    return context.r3;
  }
  // Uses the registers of the title's own thread, so it belongs on that thread only; a second
  // guest thread must use Run with its own context.
  uint64_t Call(orb::xam::GuestThunk thunk, std::initializer_list<uint64_t> args) {
    return Run(thunk, title_.thread().context(), membase_, args);
  }

  uint32_t Socket(uint32_t type, uint32_t protocol) {
    // Narrowed to 32 bits so that the failure value compares equal to 0xFFFFFFFF whatever the
    // upper half of r3 holds.
    const auto s = static_cast<uint32_t>(Call(socket_, {0, 2, type, protocol}));
    if (s == 0xFFFFFFFF) Die("NetDll_socket failed");
    return s;
  }
  // Binds to port 0 so that the system picks a free port, then asks for the name to learn which.
  // The port is returned in host order, ready for Sockaddr.
  uint16_t BindLoopback(uint32_t s) {
    if (Call(bind_, {0, s, Sockaddr(kLoopback, 0), 16}) != 0) Die("NetDll_bind failed");
    const uint32_t name = Alloc(16), length = Alloc(4);
    // The length is read as well as written by the call: it must hold the buffer's capacity
    // beforehand.
    orb::StoreBe<uint32_t>(membase_ + length, 16);
    if (Call(getsockname_, {0, s, name, length}) != 0) Die("NetDll_getsockname failed");
    return orb::LoadBe<uint16_t>(membase_ + name + 2);
  }

  orb::testkit::TitleHarness& title_;
  uint8_t* membase_;
  orb::xam::GuestThunk socket_, bind_, getsockname_, listen_, accept_, connect_, sendto_, recvfrom_, send_, recv_,
      closesocket_;

 private:
  orb::xam::GuestThunk Find(const char* name) {
    orb::xam::GuestThunk thunk = title_.module().FindExport(name);
    if (thunk == nullptr) Die(std::string("no export ") + name);
    return thunk;
  }
};

// --- raw sockets -------------------------------------------------------------------------------

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(kLoopback);
  return a;
}

// The raw counterpart of BindLoopback: port 0 goes in, getsockname overwrites the address with the
// chosen port, and that port is returned in host order.
uint16_t RawBind(int fd) {
  sockaddr_in a = Loopback(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) Die("bind failed");
  socklen_t length = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  return ntohs(a.sin_port);
}

// --- rows --------------------------------------------------------------------------------------

struct UdpRow {
  Guest& guest;
  // The sender and receiver are guest socket handles; the others are guest addresses of buffers
  // allocated once and reused by every repetition.
  uint32_t sender = 0, receiver = 0, out = 0, in = 0, to = 0, from = 0, from_length = 0;
  int raw_sender = -1, raw_receiver = -1;
  sockaddr_in raw_to{};

  explicit UdpRow(Guest& g) : guest(g) {
    sender = guest.Socket(2, 17);
    receiver = guest.Socket(2, 17);
    guest.BindLoopback(sender);
    const uint16_t port = guest.BindLoopback(receiver);
    out = guest.Alloc(kDatagram);
    in = guest.Alloc(kDatagram);
    // Can only be built once the receiver is bound, since that is when its port is known.
    to = guest.Sockaddr(kLoopback, port);
    from = guest.Alloc(16);
    from_length = guest.Alloc(4);
    raw_sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    raw_receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    RawBind(raw_sender);
    raw_to = Loopback(RawBind(raw_receiver));
  }
  ~UdpRow() {
    ::close(raw_sender);
    ::close(raw_receiver);
  }

  // Each datagram is received before the next is sent, so one thread can play both ends and at
  // most one datagram is waiting at a time.
  double GuestSeconds() {
    orb::xam::GuestContext& context = guest.title_.thread().context();
    uint8_t* membase = guest.membase_;
    const auto start = Clock::now();
    for (int i = 0; i < kDatagramsPerRep; ++i) {
      if (Guest::Run(guest.sendto_, context, membase, {0, sender, out, kDatagram, 0, to, 16}) != kDatagram) {
        Die("NetDll_sendto failed");
      }
      // Set again before every receive because the call may overwrite it with the sender's address
      // length; the raw loop resets its own length in the same place.
      orb::StoreBe<uint32_t>(membase + from_length, 16);
      if (Guest::Run(guest.recvfrom_, context, membase, {0, receiver, in, kDatagram, 0, from, from_length}) !=
          kDatagram) {
        Die("NetDll_recvfrom failed");
      }
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  double RawSeconds() {
    char out_buffer[kDatagram] = {}, in_buffer[kDatagram];
    sockaddr_in sender_address{};
    const auto start = Clock::now();
    for (int i = 0; i < kDatagramsPerRep; ++i) {
      if (::sendto(raw_sender, out_buffer, kDatagram, 0, reinterpret_cast<const sockaddr*>(&raw_to),
                   sizeof(raw_to)) != kDatagram) {
        Die("sendto failed");
      }
      socklen_t length = sizeof(sender_address);
      if (::recvfrom(raw_receiver, in_buffer, kDatagram, 0, reinterpret_cast<sockaddr*>(&sender_address), &length) !=
          kDatagram) {
        Die("recvfrom failed");
      }
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  }
};

// Connects one guest pair and one raw pair in the constructor and keeps them for all repetitions,
// so no handshake falls inside a timed part.
struct TcpRow {
  Guest& guest;
  uint32_t writer = 0, reader = 0, out = 0, in = 0;
  int raw_writer = -1, raw_reader = -1;

  explicit TcpRow(Guest& g) : guest(g) {
    const uint32_t listener = guest.Socket(1, 6);
    const uint16_t port = guest.BindLoopback(listener);
    if (guest.Call(guest.listen_, {0, listener, 1}) != 0) Die("NetDll_listen failed");
    writer = guest.Socket(1, 6);
    // Connecting before accepting works on a single thread because the listener's queue completes
    // the handshake; accept then picks up the waiting connection.
    if (guest.Call(guest.connect_, {0, writer, guest.Sockaddr(kLoopback, port), 16}) != 0) Die("NetDll_connect failed");
    const uint32_t peer = guest.Alloc(16), peer_length = guest.Alloc(4);
    orb::StoreBe<uint32_t>(guest.membase_ + peer_length, 16);
    reader = static_cast<uint32_t>(guest.Call(guest.accept_, {0, listener, peer, peer_length}));
    if (reader == 0xFFFFFFFF) Die("NetDll_accept failed");
    // The listener served only to make this one connection; the accepted socket lives on without
    // it.
    guest.Call(guest.closesocket_, {0, listener});
    out = guest.Alloc(kChunk);
    in = guest.Alloc(kChunk);

    const int raw_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = Loopback(RawBind(raw_listener));
    ::listen(raw_listener, 1);
    raw_writer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(raw_writer, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) Die("connect failed");
    raw_reader = ::accept4(raw_listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(raw_listener);
    // The guest's stream sockets have no-delay on; so do these.
    const int on = 1;
    ::setsockopt(raw_writer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    ::setsockopt(raw_reader, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  }
  ~TcpRow() {
    ::close(raw_writer);
    ::close(raw_reader);
  }

  double GuestSeconds() {
    orb::refhost::ReferenceHost& host = guest.title_.host();
    uint8_t* membase = guest.membase_;
    const auto start = Clock::now();
    // The stream is far larger than the socket buffers, so without a second thread draining it the
    // sender would block for good. Starting the thread is part of the time on both sides.
    std::thread receiving([&] {
      // The reader needs guest registers of its own: the title's thread is loading arguments into
      // its context at the same moment. The release below must run on this same thread.
      orb::refhost::GuestThread& self = host.threads.AdoptCurrentThread("bench reader");
      uint64_t got = 0;
      while (got < kStreamPerRep) {
        // Read as signed, 0xFFFFFFFF becomes -1, so one test catches both an error and a closed
        // connection (0). A receive may return less than a chunk, hence the count by actual bytes.
        const auto n = static_cast<int32_t>(Guest::Run(guest.recv_, self.context(), membase, {0, reader, in, kChunk, 0}));
        if (n <= 0) Die("NetDll_recv failed");
        got += static_cast<uint64_t>(n);
      }
      host.threads.ReleaseCurrentThread();
    });
    orb::xam::GuestContext& context = guest.title_.thread().context();
    for (uint64_t sent = 0; sent < kStreamPerRep; sent += kChunk) {
      if (Guest::Run(guest.send_, context, membase, {0, writer, out, kChunk, 0}) != kChunk) Die("NetDll_send failed");
    }
    // A finished send only means the bytes were buffered; the clock is read after the join so that
    // the time covers the last byte's arrival.
    receiving.join();
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

  double RawSeconds() {
    // Allocated before the clock starts, and one buffer per direction so the two threads share no
    // data.
    std::vector<char> out_buffer(kChunk), in_buffer(kChunk);
    const auto start = Clock::now();
    std::thread receiving([&] {
      uint64_t got = 0;
      while (got < kStreamPerRep) {
        const ssize_t n = ::recv(raw_reader, in_buffer.data(), kChunk, 0);
        if (n <= 0) Die("recv failed");
        got += static_cast<uint64_t>(n);
      }
    });
    for (uint64_t sent = 0; sent < kStreamPerRep;) {
      // MSG_NOSIGNAL turns a broken connection into an error return that reaches Die, instead of a
      // SIGPIPE that would kill the process silently.
      const ssize_t n = ::send(raw_writer, out_buffer.data(), kChunk, MSG_NOSIGNAL);
      if (n <= 0) Die("send failed");
      sent += static_cast<uint64_t>(n);
    }
    receiving.join();
    return std::chrono::duration<double>(Clock::now() - start).count();
  }
};

// Works with any type that has GuestSeconds and RawSeconds returning seconds for equal work. The
// same row object serves every round, so its sockets and buffers stay warm.
template <class Row>
double MedianRatio(Row& row, int repetitions, std::mt19937& random, const char* name) {
  // One unmeasured round of each side first: caches, socket buffers, page faults.
  row.GuestSeconds();
  row.RawSeconds();
  std::vector<double> ratios;
  for (int r = 0; r < repetitions; ++r) {
    double guest = 0, raw = 0;
    // A random bit decides which side goes first, so neither gains steadily from running second.
    if (random() & 1) {
      guest = row.GuestSeconds();
      raw = row.RawSeconds();
    } else {
      raw = row.RawSeconds();
      guest = row.GuestSeconds();
    }
    // Same work on both sides: throughput ratio = raw time / guest time.
    ratios.push_back(raw / guest);
    // A guest time of 0.0500 s against a raw time of 0.0400 s shows as 0.800: the guest moved data
    // at 80% of the raw rate.
    std::fprintf(stderr, "%s rep %d: guest %.4f s, raw %.4f s, ratio %.3f\n", name, r, guest, raw, raw / guest);
  }
  return Median(ratios);
}

}  // namespace

int main(int argc, char** argv) {
  // No argument means 15 repetitions. Smaller numbers are raised to 10, and so is text that atoi
  // reads as 0.
  const int repetitions = argc > 1 ? std::max(10, std::atoi(argv[1])) : 15;
  // Declared before the title so that it is destroyed after it: the content directory must outlast
  // the title using it.
  orb::testkit::TempDir temp("orbxam-socket-bench");
  std::filesystem::create_directories(temp.path() / "content");
  orb::refhost::TitleOptions options;
  options.content_root = temp.path() / "content";
  auto started = orb::testkit::TitleHarness::Start(options, /*capture_log=*/false);
  if (!started) Die(started.error().message);
  // Holds a reference into the started title, and both rows hold references to this object, so the
  // declaration order here must be kept.
  Guest guest(**started);
  std::mt19937 random(std::random_device{}());

  UdpRow udp(guest);
  TcpRow tcp(guest);
  const double udp_ratio = MedianRatio(udp, repetitions, random, "udp");
  const double tcp_ratio = MedianRatio(tcp, repetitions, random, "tcp");
  std::printf("UDP datagrams per second, guest/raw: %.3f (%d x %d datagrams of %u bytes)\n", udp_ratio, repetitions,
              kDatagramsPerRep, kDatagram);
  std::printf("TCP throughput, guest/raw: %.3f (%d x %llu MiB)\n", tcp_ratio, repetitions,
              static_cast<unsigned long long>(kStreamPerRep >> 20));
  // The aims are printed as text and not compared here, so exit status 0 says that the measurement
  // ran, not that an aim was met.
  std::printf("RATIO\tsocket_udp_sendto_recvfrom\t%.3f\t>=0.8\n", udp_ratio);
  std::printf("RATIO\tsocket_tcp_send_recv\t%.3f\t>=0.9\n", tcp_ratio);
  return 0;
}
