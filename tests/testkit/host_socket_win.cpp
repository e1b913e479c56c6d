/*
 * Provides the same loopback socket owner on Winsock, with its differences hidden: INVALID_SOCKET
 * becomes -1, sizes are cut to what an int holds, and timeouts are plain milliseconds. Winsock
 * must be started before any socket call; the socket constructor and the handle scan see to that,
 * and the other calls work on sockets that exist already. Socket errors show as an invalid object,
 * false, 0 or a negative count. Questions about threads go to the socket layer in base/socket.h.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <mutex>

#include "base/socket.h"
#include "testkit/host_socket.h"

namespace orb::testkit {
namespace {

SOCKET Handle(intptr_t handle) { return static_cast<SOCKET>(handle); }

void StartWinsock() {
  static std::once_flag once;
  // Several threads may make their first socket at once; call_once lets one start Winsock while
  // the others wait until it is done. Nothing here calls WSACleanup, so it stays up until the
  // process ends.
  std::call_once(once, [] {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(kHostLoopback);
  return a;
}

// Winsock takes lengths as int. A larger size is cut to INT_MAX rather than turned negative, so a
// call may move fewer bytes than asked, and the returned count tells how many.
int Length(size_t size) { return static_cast<int>(std::min<size_t>(size, INT_MAX)); }

}  // namespace

HostSocket::HostSocket(HostSocketType type) {
  StartWinsock();
  const bool stream = type == HostSocketType::kStream;
  // The flag keeps child processes from inheriting the handle, which would hold the connection
  // open after this side closes it.
  const SOCKET s = ::WSASocketW(AF_INET, stream ? SOCK_STREAM : SOCK_DGRAM, stream ? IPPROTO_TCP : IPPROTO_UDP,
                                nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  handle_ = s == INVALID_SOCKET ? -1 : static_cast<intptr_t>(s);
}

HostSocket::~HostSocket() {
  if (valid()) ::closesocket(Handle(handle_));
}

HostSocket& HostSocket::operator=(HostSocket&& other) noexcept {
  // A move onto itself must change nothing; otherwise the socket would be closed and its handle
  // lost.
  if (this != &other) {
    if (valid()) ::closesocket(Handle(handle_));
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

uint16_t HostSocket::BindLoopback() {
  // Port 0 asks the system for a free port, which LocalPort then reads back.
  sockaddr_in a = Loopback(0);
  if (::bind(Handle(handle_), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return 0;
  return LocalPort();
}

uint16_t HostSocket::LocalPort() const {
  sockaddr_in a{};
  int length = sizeof(a);
  if (::getsockname(Handle(handle_), reinterpret_cast<sockaddr*>(&a), &length) != 0) return 0;
  return ntohs(a.sin_port);
}

bool HostSocket::Listen(int backlog) { return ::listen(Handle(handle_), backlog) == 0; }

HostSocket HostSocket::Accept() {
  const SOCKET s = ::accept(Handle(handle_), nullptr, nullptr);
  return HostSocket(s == INVALID_SOCKET ? intptr_t{-1} : static_cast<intptr_t>(s));
}

bool HostSocket::Connect(uint16_t port) {
  const sockaddr_in to = Loopback(port);
  return ::connect(Handle(handle_), reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0;
}

long HostSocket::Send(const void* data, size_t size) {
  return ::send(Handle(handle_), static_cast<const char*>(data), Length(size), 0);
}

long HostSocket::SendTo(uint16_t port, const void* data, size_t size) {
  const sockaddr_in to = Loopback(port);
  return ::sendto(Handle(handle_), static_cast<const char*>(data), Length(size), 0,
                  reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}

long HostSocket::Receive(void* buffer, size_t size) {
  return ::recv(Handle(handle_), static_cast<char*>(buffer), Length(size), 0);
}

long HostSocket::ReceiveFrom(void* buffer, size_t size, uint16_t* port) {
  sockaddr_in from{};
  int length = sizeof(from);
  const long got = ::recvfrom(Handle(handle_), static_cast<char*>(buffer), Length(size), 0,
                              reinterpret_cast<sockaddr*>(&from), &length);
  // An empty datagram has length 0 and still has a sender; only a negative count leaves `port`
  // untouched.
  if (got >= 0 && port != nullptr) *port = ntohs(from.sin_port);
  return got;
}

bool HostSocket::ShutdownSend() { return ::shutdown(Handle(handle_), SD_SEND) == 0; }

bool HostSocket::WaitReadable(int ms) {
  WSAPOLLFD polled{Handle(handle_), POLLRDNORM, 0};
  // A hang-up or an error on the socket counts as readable too, since WSAPoll reports it in the
  // same count; a timeout gives 0 and so false.
  return ::WSAPoll(&polled, 1, ms) == 1;
}

void HostSocket::SetTimeouts(int ms) {
  // Winsock takes these options as a DWORD of milliseconds, not as the timeval of POSIX hosts; 0
  // means no timeout.
  const DWORD value = static_cast<DWORD>(ms);
  ::setsockopt(Handle(handle_), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&value), sizeof(value));
  ::setsockopt(Handle(handle_), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&value), sizeof(value));
}

// Socket handles are kernel handles: multiples of four, low while a test runs.
std::set<intptr_t> OpenStreamSockets() {
  // The scan may run before the first HostSocket is made, and without a started Winsock each query
  // would fail and the set come out empty.
  StartWinsock();
  std::set<intptr_t> found;
  // Tries 4, 8, 12 and so on up to 0x3FFC; getsockopt fails on a value that is no socket, which
  // leaves it out.
  for (intptr_t handle = 4; handle < 0x4000; handle += 4) {
    int type = 0;
    int length = sizeof(type);
    if (::getsockopt(Handle(handle), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length) == 0 &&
        type == SOCK_STREAM) {
      found.insert(handle);
    }
  }
  return found;
}

bool HasNoDelay(intptr_t socket) {
  char on[4] = {};
  int length = sizeof(on);
  // The buffer starts as zeros and the first byte is the low one, so the test holds whether the
  // option is written as one byte or as four.
  return ::getsockopt(Handle(socket), IPPROTO_TCP, TCP_NODELAY, on, &length) == 0 && on[0] != 0;
}

uint64_t CurrentHostThreadId() { return ::GetCurrentThreadId(); }

// Windows tells no thread's wait state (Wine reports every thread as running), so this asks
// the socket layer whether the thread is inside one of its waits.
bool IsHostThreadBlockedOnSockets(uint64_t id) { return platform::IsThreadWaitingOnSockets(id); }

bool HostIsWine() {
  // Wine's ntdll exports this function and that of Windows does not. The module is loaded in every
  // process, so the handle needs no LoadLibrary and no release.
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace orb::testkit
