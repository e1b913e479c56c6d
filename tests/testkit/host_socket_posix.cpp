/*
 * Wraps the POSIX socket calls on the loopback address in a move-only owner of one descriptor,
 * with -1 as the empty state. A listening side goes through BindLoopback, Listen and Accept, and
 * its peer connects to the port that BindLoopback returned. Socket errors do not throw: they show
 * as an invalid object, false, 0 or a negative count. Apart from the class, a scan of the
 * descriptor table and a look into /proc tell a test about the process itself.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include "testkit/host_socket.h"

namespace orb::testkit {
namespace {

int Fd(intptr_t handle) { return static_cast<int>(handle); }

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(kHostLoopback);
  return a;
}

}  // namespace

// A failed socket call returns -1, which is just the value valid() tests for. SOCK_CLOEXEC keeps
// the descriptor out of programs the test starts.
HostSocket::HostSocket(HostSocketType type)
    : handle_(::socket(AF_INET, (type == HostSocketType::kStream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0)) {}

HostSocket::~HostSocket() {
  if (valid()) ::close(Fd(handle_));
}

HostSocket& HostSocket::operator=(HostSocket&& other) noexcept {
  // Without this test a move onto itself would close the descriptor and then lose it.
  if (this != &other) {
    if (valid()) ::close(Fd(handle_));
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

uint16_t HostSocket::BindLoopback() {
  // Port 0 lets the kernel choose a free port, so tests running side by side do not collide;
  // getsockname then tells which one it was.
  sockaddr_in a = Loopback(0);
  if (::bind(Fd(handle_), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return 0;
  return LocalPort();
}

uint16_t HostSocket::LocalPort() const {
  sockaddr_in a{};
  socklen_t length = sizeof(a);
  if (::getsockname(Fd(handle_), reinterpret_cast<sockaddr*>(&a), &length) != 0) return 0;
  return ntohs(a.sin_port);
}

bool HostSocket::Listen(int backlog) { return ::listen(Fd(handle_), backlog) == 0; }

HostSocket HostSocket::Accept() { return HostSocket(intptr_t{::accept4(Fd(handle_), nullptr, nullptr, SOCK_CLOEXEC)}); }

bool HostSocket::Connect(uint16_t port) {
  const sockaddr_in to = Loopback(port);
  return ::connect(Fd(handle_), reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0;
}

// With MSG_NOSIGNAL a send to a peer that has closed fails with EPIPE; otherwise SIGPIPE would by
// default end the test process.
long HostSocket::Send(const void* data, size_t size) { return ::send(Fd(handle_), data, size, MSG_NOSIGNAL); }

long HostSocket::SendTo(uint16_t port, const void* data, size_t size) {
  const sockaddr_in to = Loopback(port);
  return ::sendto(Fd(handle_), data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}

long HostSocket::Receive(void* buffer, size_t size) { return ::recv(Fd(handle_), buffer, size, 0); }

long HostSocket::ReceiveFrom(void* buffer, size_t size, uint16_t* port) {
  sockaddr_in from{};
  socklen_t length = sizeof(from);
  const long got = ::recvfrom(Fd(handle_), buffer, size, 0, reinterpret_cast<sockaddr*>(&from), &length);
  // Zero counts as success because a datagram may be empty; after a failure `port` is left
  // untouched.
  if (got >= 0 && port != nullptr) *port = ntohs(from.sin_port);
  return got;
}

bool HostSocket::ShutdownSend() { return ::shutdown(Fd(handle_), SHUT_WR) == 0; }

bool HostSocket::WaitReadable(int ms) {
  pollfd polled{Fd(handle_), POLLIN, 0};
  // A hang-up by the peer or a socket error also makes poll return 1; a timeout gives 0 and a
  // failed call -1, both false here.
  return ::poll(&polled, 1, ms) == 1;
}

void HostSocket::SetTimeouts(int ms) {
  // 1500 ms becomes 1 second and 500000 microseconds. A value of 0 means no timeout at all, so
  // calls could block for ever.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(Fd(handle_), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(Fd(handle_), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

std::set<intptr_t> OpenStreamSockets() {
  std::set<intptr_t> found;
  // Descriptors from 4096 up are not looked at. The fcntl call skips unused numbers, and
  // getsockopt fails on those that are not sockets.
  for (int fd = 0; fd < 4096; ++fd) {
    int type = 0;
    socklen_t length = sizeof(type);
    if (::fcntl(fd, F_GETFD) >= 0 && ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 &&
        type == SOCK_STREAM) {
      found.insert(fd);
    }
  }
  return found;
}

bool HasNoDelay(intptr_t socket) {
  int on = 0;
  socklen_t length = sizeof(on);
  return ::getsockopt(Fd(socket), IPPROTO_TCP, TCP_NODELAY, &on, &length) == 0 && on != 0;
}

uint64_t CurrentHostThreadId() { return static_cast<uint64_t>(::gettid()); }

// Asleep in the kernel, as the thread's state in /proc says.
bool IsHostThreadBlockedOnSockets(uint64_t id) {
  std::ifstream stat(fmt::format("/proc/self/task/{}/stat", id));
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The thread's name stands in parentheses and may itself hold spaces or ')', so the last ')' is
  // the one to trust: in "7 (a) b) S 1" the state is two characters after it. A thread that is
  // gone gives empty text and so false.
  const size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'S';
}

bool HostIsWine() { return false; }

}  // namespace orb::testkit
