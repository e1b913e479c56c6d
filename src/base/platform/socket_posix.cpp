// Guest-facing host sockets on a POSIX host (Linux): Winsock numbering in, the host's out.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "base/event.h"
#include "base/platform/socket_translate.h"
#include "base/platform/socket_shared.h"
#include "base/platform/socket_wait_deadline.h"
#include "base/socket.h"

namespace orb::platform {
namespace ws = winsock;

namespace {

int Fail(int wsa_error) { return detail::FailSocket(wsa_error); }
int FailErrno() { return Fail(detail::WsaErrorFromErrno(errno)); }

int Fd(NativeSocket socket) { return static_cast<int>(socket); }

// Winsock message flags: out-of-band, peek and don't-route share the host's bits; wait-all has
// its own. Other bits are refused rather than passed on, where they would mean something else.
constexpr int kWsMsgOob = 1, kWsMsgPeek = 2, kWsMsgDontRoute = 4, kWsMsgWaitAll = 8;
bool HostMessageFlags(int flags, int* host) {
  if ((flags & ~(kWsMsgOob | kWsMsgPeek | kWsMsgDontRoute | kWsMsgWaitAll)) != 0) return false;
  *host = ((flags & kWsMsgOob) ? MSG_OOB : 0) | ((flags & kWsMsgPeek) ? MSG_PEEK : 0) |
          ((flags & kWsMsgDontRoute) ? MSG_DONTROUTE : 0) | ((flags & kWsMsgWaitAll) ? MSG_WAITALL : 0);
  return true;
}

// A Winsock IPv4 address as the host's. False (WSAEFAULT, WSAEAFNOSUPPORT) when it is none.
bool HostAddress(const SocketAddress& address, int length, sockaddr_in* out, int* error) {
  if (length < static_cast<int>(sizeof(SocketAddress))) {
    *error = ws::kWsaefault;
    return false;
  }
  const int family = detail::HostFamily(address.family);
  if (family != AF_INET && family != AF_UNSPEC) {
    *error = ws::kWsaeafnosupport;
    return false;
  }
  std::memset(out, 0, sizeof(*out));
  out->sin_family = static_cast<sa_family_t>(family);
  std::memcpy(&out->sin_port, address.data, 2);
  std::memcpy(&out->sin_addr, address.data + 2, 4);
  return true;
}

void WinsockAddress(const sockaddr_storage& host, SocketAddress* out) {
  *out = {};
  const int family = detail::WinsockFamily(host.ss_family);
  out->family = static_cast<uint16_t>(family < 0 ? host.ss_family : family);
  if (host.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(host);
    std::memcpy(out->data, &in.sin_port, 2);
    std::memcpy(out->data + 2, &in.sin_addr, 4);
  }
}

template <class Call>
auto RetryInterrupted(Call call) {
  for (;;) {
    auto result = call();
    if (result >= 0 || errno != EINTR) return result;
  }
}

int ClampLength(int length) { return std::max(length, 0); }

// poll events for a wait mode, and the modes a poll result makes ready. A socket in error or
// hung up is ready for every mode asked for: the next call on it reports what happened instead
// of waiting.
short PollEvents(uint32_t mode) {
  short events = 0;
  if (mode & kSocketReadable) events |= POLLIN;
  if (mode & kSocketWritable) events |= POLLOUT;
  if (mode & kSocketExceptional) events |= POLLPRI;
  return events;
}
uint32_t ReadyModes(uint32_t mode, short revents) {
  // A wait wakes on any event of the entry, so every event makes it ready for some mode (or a
  // caller would wake, find nothing ready and wait again at once, for ever).
  if (revents & (POLLERR | POLLHUP)) return mode;
  uint32_t ready = 0;
  if ((mode & kSocketReadable) && (revents & POLLIN)) ready |= kSocketReadable;
  if ((mode & kSocketWritable) && (revents & POLLOUT)) ready |= kSocketWritable;
  if ((mode & kSocketExceptional) && (revents & POLLPRI)) ready |= kSocketExceptional;
  return ready;
}


}  // namespace

// --- Socket ------------------------------------------------------------------------------------

void detail::CloseNativeSocket(NativeSocket socket) { ::close(static_cast<int>(socket)); }

Socket Socket::Create(int32_t family, int32_t type, int32_t protocol) {
  const int host_family = detail::HostFamily(family);
  if (host_family < 0 || host_family == AF_UNSPEC) {
    Fail(ws::kWsaeafnosupport);
    return Socket();
  }
  // Socket types and protocol numbers are the same on both sides (1 stream, 2 datagram, 3 raw;
  // IANA protocol numbers); flag bits of the host's type are never passed through.
  if (type < 0 || type > 0xFF) {
    Fail(ws::kWsaesocktnosupport);
    return Socket();
  }
  const int fd = ::socket(host_family, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    FailErrno();
    return Socket();
  }
  return Socket(fd);
}

int Socket::Bind(const SocketAddress& address, int length) {
  sockaddr_in host;
  int error = 0;
  if (!HostAddress(address, length, &host, &error)) return Fail(error);
  if (::bind(Fd(native_), reinterpret_cast<const sockaddr*>(&host), sizeof(host)) < 0) return FailErrno();
  return 0;
}

int Socket::Connect(const SocketAddress& address, int length) {
  sockaddr_in host;
  int error = 0;
  if (!HostAddress(address, length, &host, &error)) return Fail(error);
  // A connect that cannot finish at once reports EINPROGRESS, which becomes WSAEWOULDBLOCK as
  // the console reports it. (A second one while it is in progress reports EALREADY.)
  if (RetryInterrupted([&] { return ::connect(Fd(native_), reinterpret_cast<const sockaddr*>(&host), sizeof(host)); }) <
      0) {
    if (errno == EINPROGRESS || errno == EALREADY || errno == EISCONN) connected_once_.store(true);
    return FailErrno();
  }
  connected_once_.store(true);
  return 0;
}

int Socket::Listen(int backlog) {
  // Linux binds an unbound socket to a port of its choice here; Winsock refuses to listen on it.
  sockaddr_storage local{};
  socklen_t local_length = sizeof(local);
  if (::getsockname(Fd(native_), reinterpret_cast<sockaddr*>(&local), &local_length) == 0 &&
      local.ss_family == AF_INET && reinterpret_cast<const sockaddr_in&>(local).sin_port == 0) {
    return Fail(ws::kWsaeinval);
  }
  if (::listen(Fd(native_), backlog) < 0) return FailErrno();
  return 0;
}

Socket Socket::Accept(SocketAddress* address, int* length) {
  sockaddr_storage host{};
  socklen_t host_length = sizeof(host);
  const int fd = RetryInterrupted(
      [&] { return ::accept4(Fd(native_), reinterpret_cast<sockaddr*>(&host), &host_length, SOCK_CLOEXEC); });
  if (fd < 0) {
    FailErrno();
    return Socket();
  }
  if (address != nullptr) WinsockAddress(host, address);
  if (length != nullptr) *length = static_cast<int>(host_length);
  Socket accepted(fd);
  accepted.connected_once_.store(true);
  return accepted;
}

namespace {

// One receive; `truncated` tells whether a datagram was longer than the buffer (its rest is
// gone). Winsock fails such a receive with WSAEMSGSIZE, the buffer holding what fitted.
ssize_t ReceiveMessage(int fd, void* buffer, int length, int flags, sockaddr_storage* from, socklen_t* from_length,
                       bool* truncated) {
  iovec part{buffer, static_cast<size_t>(ClampLength(length))};
  msghdr message{};
  message.msg_name = from;
  message.msg_namelen = from_length != nullptr ? *from_length : 0;
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  const ssize_t got = RetryInterrupted([&] { return ::recvmsg(fd, &message, flags); });
  if (got >= 0 && from_length != nullptr) *from_length = message.msg_namelen;
  *truncated = got >= 0 && (message.msg_flags & MSG_TRUNC) != 0;
  return got;
}

}  // namespace

int Socket::Recv(void* buffer, int length, int flags) {
  int host_flags = 0;
  if (!HostMessageFlags(flags, &host_flags)) return Fail(ws::kWsaeopnotsupp);
  bool truncated = false;
  const ssize_t got = ReceiveMessage(Fd(native_), buffer, length, host_flags, nullptr, nullptr, &truncated);
  if (got < 0) return ReceiveFailure();
  if (truncated) return Fail(ws::kWsaemsgsize);
  return static_cast<int>(got);
}

int Socket::ReceiveFailure() {
  // Linux answers a non-blocking receive on a datagram socket whose receive side is shut with
  // would-block for ever (while poll reports it readable); a blocking one would see the end of
  // data, and so does the caller here.
  if ((errno == EAGAIN || errno == EWOULDBLOCK) && receive_shut_.load(std::memory_order_acquire)) return 0;
  return FailErrno();
}

int Socket::RecvFrom(void* buffer, int length, int flags, SocketAddress* from, int* from_length) {
  int host_flags = 0;
  if (!HostMessageFlags(flags, &host_flags)) return Fail(ws::kWsaeopnotsupp);
  sockaddr_storage host{};
  socklen_t host_length = sizeof(host);
  bool truncated = false;
  const ssize_t got = ReceiveMessage(Fd(native_), buffer, length, host_flags, &host, &host_length, &truncated);
  if (got < 0) return ReceiveFailure();
  if (truncated) return Fail(ws::kWsaemsgsize);
  if (from != nullptr) WinsockAddress(host, from);
  if (from_length != nullptr) *from_length = static_cast<int>(host_length);
  return static_cast<int>(got);
}

int Socket::Send(const void* buffer, int length, int flags) { return SendTo(buffer, length, flags, nullptr, 0); }

int Socket::SendTo(const void* buffer, int length, int flags, const SocketAddress* to, int to_length) {
  int host_flags = 0;
  if (!HostMessageFlags(flags, &host_flags)) return Fail(ws::kWsaeopnotsupp);
  // A send to a peer that has gone reports EPIPE instead of raising SIGPIPE in the host.
  host_flags |= MSG_NOSIGNAL;
  sockaddr_in host;
  const sockaddr* host_to = nullptr;
  socklen_t host_to_length = 0;
  if (to != nullptr) {
    int error = 0;
    if (!HostAddress(*to, to_length, &host, &error)) return Fail(error);
    host_to = reinterpret_cast<const sockaddr*>(&host);
    host_to_length = sizeof(host);
  }
  const ssize_t sent = RetryInterrupted([&] {
    return ::sendto(Fd(native_), buffer, static_cast<size_t>(ClampLength(length)), host_flags, host_to, host_to_length);
  });
  // Linux says EPIPE for a send side this socket shut and for a stream never connected, where
  // Winsock tells them from a peer that has gone.
  if (sent < 0 && errno == EPIPE && send_shut_.load(std::memory_order_acquire)) return Fail(ws::kWsaeshutdown);
  if (sent < 0 && errno == EPIPE && !connected_once_.load()) return Fail(ws::kWsaenotconn);
  if (sent < 0) return FailErrno();
  return static_cast<int>(sent);
}

int Socket::Shutdown(int how) {
  const int host_how = detail::HostShutdown(how);
  if (host_how < 0) return Fail(ws::kWsaeinval);
  // Unconnected datagram sockets are shut too, though the host reports ENOTCONN for them.
  const int result = ::shutdown(Fd(native_), host_how);
  if (host_how != SHUT_WR && (result == 0 || errno == ENOTCONN)) receive_shut_.store(true, std::memory_order_release);
  if (host_how != SHUT_RD && result == 0) send_shut_.store(true, std::memory_order_release);
  if (result < 0) return FailErrno();
  return 0;
}

int Socket::SetOption(int level, int option, const void* value, int length) {
  int error = 0;
  const std::optional<detail::HostOption> host = detail::TranslateSocketOption(level, option, &error);
  if (!host) return Fail(error);
  if (value == nullptr || length < 4) return Fail(ws::kWsaefault);
  int32_t word = 0;
  std::memcpy(&word, value, sizeof(word));
  int result = 0;
  switch (host->kind) {
    case detail::OptionKind::kInteger:
      result = ::setsockopt(Fd(native_), host->level, host->name, &word, sizeof(word));
      break;
    case detail::OptionKind::kBoolean: {
      const int on = word != 0 ? 1 : 0;
      result = ::setsockopt(Fd(native_), host->level, host->name, &on, sizeof(on));
      break;
    }
    case detail::OptionKind::kLinger: {
      uint16_t given[2];  // a SocketLinger: on, seconds
      std::memcpy(given, value, sizeof(given));
      const linger host_linger{given[0] != 0 ? 1 : 0, given[1]};
      result = ::setsockopt(Fd(native_), host->level, host->name, &host_linger, sizeof(host_linger));
      break;
    }
    case detail::OptionKind::kTimeout: {
      const uint32_t ms = static_cast<uint32_t>(word);
      const timeval tv = detail::TimevalFromMs(ms);
      result = ::setsockopt(Fd(native_), host->level, host->name, &tv, sizeof(tv));
      if (result == 0) (host->name == SO_SNDTIMEO ? send_timeout_ms_ : receive_timeout_ms_).store(ms);
      break;
    }
    case detail::OptionKind::kError:
      return Fail(ws::kWsaenoprotoopt);  // read only
    case detail::OptionKind::kExclusive:
      // Linux has no exclusive-use option: a second socket can never bind an address in use
      // unless both sockets asked to share it (SO_REUSEADDR), so exclusive use is what a guest
      // socket has without SO_REUSEADDR. The flag is remembered and read back.
      exclusive_address_use_.store(word != 0);
      return 0;
  }
  if (result < 0) return FailErrno();
  return 0;
}

int Socket::GetOption(int level, int option, void* value, int* length) {
  int error = 0;
  const std::optional<detail::HostOption> host = detail::TranslateSocketOption(level, option, &error);
  if (!host) return Fail(error);
  if (value == nullptr || length == nullptr || *length < 4) return Fail(ws::kWsaefault);
  int32_t word = 0;
  switch (host->kind) {
    case detail::OptionKind::kInteger:
    case detail::OptionKind::kBoolean:
    case detail::OptionKind::kError: {
      int host_value = 0;
      socklen_t host_length = sizeof(host_value);
      if (::getsockopt(Fd(native_), host->level, host->name, &host_value, &host_length) < 0) return FailErrno();
      word = host->kind == detail::OptionKind::kBoolean ? (host_value != 0 ? 1 : 0)
             : host->kind == detail::OptionKind::kError ? (host_value == 0 ? 0 : detail::WsaErrorFromErrno(host_value))
                                                         : host_value;
      break;
    }
    case detail::OptionKind::kLinger: {
      linger host_linger{};
      socklen_t host_length = sizeof(host_linger);
      if (::getsockopt(Fd(native_), host->level, host->name, &host_linger, &host_length) < 0) return FailErrno();
      const SocketLinger out{static_cast<uint16_t>(host_linger.l_onoff != 0 ? 1 : 0),
                             static_cast<uint16_t>(host_linger.l_linger)};
      std::memcpy(&word, &out, sizeof(word));
      break;
    }
    case detail::OptionKind::kTimeout:
      // The value last set: the host keeps timeouts in its own ticks and would round them.
      word = static_cast<int32_t>(host->name == SO_SNDTIMEO ? send_timeout_ms() : receive_timeout_ms());
      break;
    case detail::OptionKind::kExclusive:
      word = exclusive_address_use_.load() ? 1 : 0;
      break;
  }
  std::memcpy(value, &word, sizeof(word));
  *length = 4;
  return 0;
}

namespace {
// getsockname or getpeername into a Winsock address.
int QueryName(int (*query)(int, sockaddr*, socklen_t*), NativeSocket socket, SocketAddress* address, int* length) {
  sockaddr_storage host{};
  socklen_t host_length = sizeof(host);
  if (query(Fd(socket), reinterpret_cast<sockaddr*>(&host), &host_length) < 0) return FailErrno();
  if (address != nullptr) WinsockAddress(host, address);
  if (length != nullptr) *length = static_cast<int>(host_length);
  return 0;
}
}  // namespace

int Socket::GetLocalName(SocketAddress* address, int* length) { return QueryName(::getsockname, native_, address, length); }

int Socket::GetPeerName(SocketAddress* address, int* length) { return QueryName(::getpeername, native_, address, length); }

// --- free functions -----------------------------------------------------------------------------

int SocketPrepare(NativeSocket socket, Event* event) {
  const int flags = ::fcntl(Fd(socket), F_GETFL);
  if (flags < 0 || ::fcntl(Fd(socket), F_SETFL, flags | O_NONBLOCK) < 0) return FailErrno();
  // Readiness is read from the socket itself when waiting; the event is what wakes waiters for
  // any other reason. Its wake handle is made now so that no wait has to fail for want of one.
  if (event != nullptr && event->WakeHandle() < 0) return FailErrno();
  return 0;
}

int SocketClose(NativeSocket socket) {
  if (::close(Fd(socket)) < 0) return FailErrno();
  return 0;
}

int SocketIOCTL(NativeSocket socket, uint32_t command, uint32_t* argument) {
  if (command != ws::kFionbio && command != ws::kFionread && command != ws::kSiocatmark) return Fail(ws::kWsaeinval);
  if (argument == nullptr) return Fail(ws::kWsaefault);
  int value = 0;
  if (command == ws::kFionbio) {
    value = *argument != 0 ? 1 : 0;
    if (::ioctl(Fd(socket), FIONBIO, &value) < 0) return FailErrno();
    return 0;
  }
  if (::ioctl(Fd(socket), command == ws::kFionread ? FIONREAD : SIOCATMARK, &value) < 0) return FailErrno();
  // Winsock's SIOCATMARK answers TRUE while no out-of-band byte waits; the host's answers 1
  // when the next byte read is the out-of-band one.
  *argument = command == ws::kFionread ? static_cast<uint32_t>(value) : (value != 0 ? 0u : 1u);
  return 0;
}

int PollSockets(std::span<const SocketWait> sockets, std::span<SocketReady> ready) {
  std::vector<pollfd> fds(sockets.size());
  for (size_t i = 0; i < sockets.size(); ++i) {
    fds[i].fd = HasSocket(sockets[i]) ? Fd(sockets[i].socket) : -1;
    fds[i].events = PollEvents(sockets[i].mode);
  }
  if (RetryInterrupted([&] { return ::poll(fds.data(), fds.size(), 0); }) < 0) return FailErrno();
  int count = 0;
  for (size_t i = 0; i < sockets.size(); ++i) {
    if (fds[i].revents & POLLNVAL) return Fail(ws::kWsaenotsock);
    const uint32_t modes = fds[i].fd < 0 ? 0 : ReadyModes(sockets[i].mode, fds[i].revents);
    if (i < ready.size()) ready[i].modes = modes;
    if (modes != 0) ++count;
  }
  return count;
}

WaitResult WaitSockets(std::span<const SocketWait> sockets, bool wait_all, int64_t timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const bool forever = timeout_ms < 0;
  const Clock::time_point deadline = WaitDeadline(timeout_ms);
  // The entries' sockets first, then one wake handle per entry with an event.
  std::vector<pollfd> fds;
  fds.reserve(sockets.size() * 2);
  for (const SocketWait& entry : sockets) {
    fds.push_back({HasSocket(entry) ? Fd(entry.socket) : -1, PollEvents(entry.mode), 0});
  }
  for (const SocketWait& entry : sockets) {
    if (entry.event == nullptr) continue;
    const int wake = entry.event->WakeHandle();
    if (wake < 0) {
      Fail(ws::kWsaenobufs);
      return WaitResult::kFailed;
    }
    fds.push_back({wake, POLLIN, 0});
  }
  const WaitingThread listed(static_cast<uint64_t>(::gettid()));
  std::vector<bool> done(sockets.size(), false);
  for (;;) {
    const int n = RetryInterrupted([&] { return ::poll(fds.data(), fds.size(), PollTimeout(deadline, forever)); });
    if (n < 0) {
      FailErrno();
      return WaitResult::kFailed;
    }
    bool any = false, all = true, woken = false;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents & POLLNVAL) {
        Fail(ws::kWsaenotsock);
        return WaitResult::kFailed;
      }
      if (i >= sockets.size()) {
        woken = woken || (fds[i].revents & POLLIN) != 0;
        continue;
      }
      if (!HasSocket(sockets[i])) continue;
      if (!done[i] && fds[i].revents != 0) {
        done[i] = true;
        fds[i].fd = -1;  // a wait for all stops watching what is ready already
      }
      any = any || done[i];
      all = all && done[i];
    }
    if (woken || (wait_all ? all && any : any)) return WaitResult::kSuccess;
    if (!forever && Clock::now() >= deadline) return WaitResult::kTimeout;
    if (!wait_all) {
      for (size_t i = 0; i < sockets.size(); ++i) done[i] = false;
    }
  }
}

bool IsThreadWaitingOnSockets(uint64_t thread_id) { return IsListedWaiting(thread_id); }


SocketStartupInfo SocketStartup(uint16_t requested_version) {
  constexpr uint16_t kHighest = 0x0202;  // 2.2: the low byte is the major version
  SocketStartupInfo info;
  info.high_version = kHighest;
  info.description = "orbbase sockets on POSIX";
  info.system_status = "Running";
  const uint8_t major = requested_version & 0xFF;
  const uint8_t minor = requested_version >> 8;
  if (major == 0) {
    info.result = ws::kWsavernotsupported;
    info.version = kHighest;
    return info;
  }
  info.version = (major > 2 || (major == 2 && minor > 2)) ? kHighest : requested_version;
  if (major == 1) {
    // Version 1 callers read these limits; version 2 ones are told there are none.
    info.max_sockets = 32767;
    info.max_udp_datagram = 65467;
  }
  return info;
}

bool ParseIPv4Address(std::string_view text, uint32_t* address) {
  const std::string terminated(text);
  in_addr parsed{};
  if (::inet_aton(terminated.c_str(), &parsed) == 0) return false;
  *address = ntohl(parsed.s_addr);
  return true;
}

}  // namespace orb::platform
