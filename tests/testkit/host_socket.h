#pragma once
// Plain host sockets on the loopback address, the peers of guest sockets in tests, and what a
// test asks of the host about its threads; the same calls on every host.
#include <cstddef>
#include <cstdint>
#include <set>

namespace orb::testkit {

inline constexpr uint32_t kHostLoopback = 0x7F000001;

enum class HostSocketType { kStream, kDatagram };

// A host socket, closed when destroyed. Counts are the host's (negative on failure).
class HostSocket {
 public:
  HostSocket() = default;
  explicit HostSocket(HostSocketType type);
  ~HostSocket();
  HostSocket(HostSocket&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
  HostSocket& operator=(HostSocket&& other) noexcept;
  HostSocket(const HostSocket&) = delete;
  HostSocket& operator=(const HostSocket&) = delete;

  bool valid() const { return handle_ != -1; }
  intptr_t native() const { return handle_; }

  // Binds to 127.0.0.1 on a port the host picks and answers it (0 on failure).
  uint16_t BindLoopback();
  uint16_t LocalPort() const;
  bool Listen(int backlog = 1);
  // The next connection (an invalid socket on failure).
  HostSocket Accept();
  bool Connect(uint16_t port);
  long Send(const void* data, size_t size);
  long SendTo(uint16_t port, const void* data, size_t size);
  long Receive(void* buffer, size_t size);
  // `port` (optional) receives the sender's port.
  long ReceiveFrom(void* buffer, size_t size, uint16_t* port);
  // Ends the stream in the sending direction.
  bool ShutdownSend();
  // Whether something arrives within `ms` milliseconds.
  bool WaitReadable(int ms);
  // Bounds blocking calls so a failing test cannot hang on its peer.
  void SetTimeouts(int ms = 3000);

 private:
  explicit HostSocket(intptr_t handle) : handle_(handle) {}
  intptr_t handle_ = -1;
};

// The host sockets of this process that are stream sockets, and whether one has Nagle's
// algorithm off.
std::set<intptr_t> OpenStreamSockets();
bool HasNoDelay(intptr_t socket);

// The calling thread's system id.
uint64_t CurrentHostThreadId();
// Whether the thread `id` is blocked in a socket wait (a call of its own waits).
bool IsHostThreadBlockedOnSockets(uint64_t id);
// Whether the program runs under Wine (whose Winsock differs from Windows' in places).
bool HostIsWine();

}  // namespace orb::testkit
