#pragma once
// Guest sockets through the export table, plain host sockets as their peers, and guest calls on
// helper threads. Loopback only.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <initializer_list>
#include <string>
#include <thread>

#include "refhost/guest_call.h"
#include "testkit/host_socket.h"
#include "testkit/title_fixture.h"

namespace orb::testkit {

inline constexpr uint32_t kLoopback = kHostLoopback;
inline constexpr uint32_t kSolSocket = 0xFFFF;
inline constexpr HostSocketType kStream = HostSocketType::kStream;
inline constexpr HostSocketType kDatagram = HostSocketType::kDatagram;

class SocketTest : public TitleFixture {
 protected:
  static int32_t Signed(uint64_t r3) { return static_cast<int32_t>(r3); }

  uint32_t NewSocket(uint32_t type, uint32_t protocol, uint32_t family = 2) {
    return static_cast<uint32_t>(Call("__imp__NetDll_socket", 0, family, type, protocol));
  }
  uint32_t LastError() { return static_cast<uint32_t>(Call("__imp__NetDll_WSAGetLastError")); }
  int32_t Close(uint32_t s) { return Signed(Call("__imp__NetDll_closesocket", 0, s)); }

  // A guest sockaddr_in (address and port in host order).
  uint32_t Sockaddr(uint32_t address, uint16_t port) {
    const uint32_t at = Alloc(16);
    std::memset(Host(at), 0, 16);
    Write16(at, 2);
    Write16(at + 2, port);
    Write32(at + 4, address);
    return at;
  }
  // Binds to 127.0.0.1 on a port the host picks and answers that port.
  uint16_t BindLoopback(uint32_t s) {
    EXPECT_EQ(Signed(Call("__imp__NetDll_bind", 0, s, Sockaddr(kLoopback, 0), 16)), 0) << LastError();
    return LocalPort(s);
  }
  uint16_t LocalPort(uint32_t s) {
    const uint32_t name = Alloc(16), length = Alloc(4);
    Write32(length, 16);
    EXPECT_EQ(Signed(Call("__imp__NetDll_getsockname", 0, s, name, length)), 0) << LastError();
    return Read16(name + 2);
  }
  int32_t SetOption(uint32_t s, uint32_t level, uint32_t option, uint32_t value, uint32_t length = 4) {
    const uint32_t at = Alloc(8);
    Write32(at, value);
    return Signed(Call("__imp__NetDll_setsockopt", 0, s, level, option, at, length));
  }
  // getsockopt's value, or -1 (the last error says why).
  int64_t GetOption(uint32_t s, uint32_t level, uint32_t option) {
    const uint32_t value = Alloc(4), length = Alloc(4);
    Write32(length, 4);
    if (Signed(Call("__imp__NetDll_getsockopt", 0, s, level, option, value, length)) != 0) return -1;
    EXPECT_EQ(Read32(length), 4u);
    return Read32(value);
  }

  // Runs an export on a guest thread of its own and answers its r3 and last error.
  struct Outcome {
    int32_t result = 0;
    uint32_t error = 0;
  };
  std::future<Outcome> CallOnThread(std::string name, std::vector<uint64_t> args, std::atomic<uint64_t>* tid) {
    return std::async(std::launch::async, [this, name, args, tid] {
      refhost::GuestThread& self = host().threads.AdoptCurrentThread("socket waiter");
      tid->store(CurrentHostThreadId());
      auto r = refhost::CallExport(module(), host().memory.membase(), self.context(), name, args);
      Outcome outcome{r ? static_cast<int32_t>(*r) : -2, self.GetLastError()};
      host().threads.ReleaseCurrentThread();
      return outcome;
    });
  }
  // Waits (bounded) until the host thread `tid` is blocked in a socket wait: the call it makes blocks.
  static bool WaitUntilAsleep(const std::atomic<uint64_t>& tid, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const uint64_t id = tid.load();
      if (id != 0 && IsHostThreadBlockedOnSockets(id)) return true;
      std::this_thread::yield();
    }
    return false;
  }
};

}  // namespace orb::testkit
