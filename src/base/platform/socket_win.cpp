// Guest-facing host sockets on Windows: Winsock 2, whose numbering is the console's own, so
// families, levels, options, flags and WSAE* numbers pass through unchanged.
#include <winsock2.h>
#include <ws2tcpip.h>
// After the two above: the address parser of ntdll.
#include <mstcpip.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/event.h"
#include "base/platform/wake_handle.h"
#include "base/platform/winsock_startup.h"
#include "base/platform/socket_shared.h"
#include "base/platform/socket_wait_deadline.h"
#include "base/socket.h"

namespace orb::platform {
namespace ws = winsock;

static_assert(ws::kSolSocket == SOL_SOCKET && ws::kSoLinger == SO_LINGER && ws::kSoRcvTimeo == SO_RCVTIMEO &&
              ws::kSoError == SO_ERROR && ws::kTcpNoDelay == TCP_NODELAY);
static_assert(ws::kFionbio == static_cast<uint32_t>(FIONBIO) && ws::kFionread == static_cast<uint32_t>(FIONREAD) &&
              ws::kSiocatmark == static_cast<uint32_t>(SIOCATMARK));
static_assert(ws::kWsaewouldblock == WSAEWOULDBLOCK && ws::kWsaenotsock == WSAENOTSOCK &&
              ws::kWsavernotsupported == WSAVERNOTSUPPORTED);
static_assert(sizeof(SocketAddress) == sizeof(sockaddr) && sizeof(SocketLinger) == sizeof(linger));
static_assert(kInvalidSocket == static_cast<NativeSocket>(INVALID_SOCKET));

int EnsureWinsockStarted() {
  static std::once_flag once;
  static int result = 0;
  std::call_once(once, [] {
    WSADATA data;
    result = ::WSAStartup(MAKEWORD(2, 2), &data);
  });
  return result;
}

namespace {

int Fail(int wsa_error) { return detail::FailSocket(wsa_error); }
int FailHost() { return Fail(::WSAGetLastError()); }

SOCKET Host(NativeSocket socket) { return static_cast<SOCKET>(socket); }

int ClampLength(int length) { return std::max(length, 0); }

// A guest address is one sockaddr record; the host never reads past it.
bool AddressLengthFits(int length) { return length >= static_cast<int>(sizeof(SocketAddress)); }
constexpr int kAddressLength = sizeof(SocketAddress);

void CopyAddress(const sockaddr_storage& host, int host_length, SocketAddress* out, int* length) {
  if (out != nullptr) std::memcpy(static_cast<void*>(out), &host, sizeof(*out));
  if (length != nullptr) *length = std::min(host_length, kAddressLength);
}

// WSAPoll events for a wait mode, and the modes a poll result makes ready. A socket in error or
// hung up is ready for every mode asked for: the next call on it reports what happened instead
// of waiting. Out-of-band data is the priority band (WSAPoll refuses POLLPRI).
SHORT PollEvents(uint32_t mode) {
  SHORT events = 0;
  if (mode & kSocketReadable) events |= POLLRDNORM;
  if (mode & kSocketWritable) events |= POLLWRNORM;
  if (mode & kSocketExceptional) events |= POLLRDBAND;
  return events;
}
uint32_t ReadyModes(uint32_t mode, SHORT revents) {
  if (revents & (POLLERR | POLLHUP)) return mode;
  uint32_t ready = 0;
  if ((mode & kSocketReadable) && (revents & POLLRDNORM)) ready |= kSocketReadable;
  if ((mode & kSocketWritable) && (revents & POLLWRNORM)) ready |= kSocketWritable;
  if ((mode & kSocketExceptional) && (revents & POLLRDBAND)) ready |= kSocketExceptional;
  return ready;
}


// Sockets whose receive side is shut, and the threads that wait on sockets. Winsock's readiness
// does not report a shut receive side (a blocking receive would return the end of data), so the
// layer reports it itself: such a socket is readable, and its shutdown wakes the threads that
// wait on it through each thread's own wake handle.
struct ShutWatch {
  std::mutex mutex;
  std::unordered_set<SOCKET> receive_shut;
  std::unordered_multimap<SOCKET, int> waiters;  // socket -> a waiting thread's wake handle
};
ShutWatch& Watch() {
  // Never destroyed: a wait still under way while the process ends may reach it.
  static ShutWatch* const watch = new ShutWatch;
  return *watch;
}

bool IsReceiveShut(SOCKET socket) {
  ShutWatch& watch = Watch();
  std::lock_guard lock(watch.mutex);
  return watch.receive_shut.contains(socket);
}

void MarkReceiveShut(SOCKET socket) {
  ShutWatch& watch = Watch();
  std::lock_guard lock(watch.mutex);
  watch.receive_shut.insert(socket);
  const auto [first, last] = watch.waiters.equal_range(socket);
  for (auto it = first; it != last; ++it) SignalWakeHandle(it->second);
}

// Before the handle is closed, so that a socket given the same handle later starts afresh.
void ForgetSocket(SOCKET socket) {
  ShutWatch& watch = Watch();
  std::lock_guard lock(watch.mutex);
  watch.receive_shut.erase(socket);
}

void CloseHost(SOCKET socket) {
  ForgetSocket(socket);
  ::closesocket(socket);
}

// The calling thread's wake handle, made on first use and closed when the thread ends.
int ThreadWakeHandle() {
  struct Owned {
    int handle = -1;
    ~Owned() {
      if (handle >= 0) CloseWakeHandle(handle);
    }
  };
  thread_local Owned wake;
  if (wake.handle < 0) wake.handle = CreateWakeHandle();
  return wake.handle;
}

// A thread's wake handle listed as waiting on the readable entries of a wait while it lasts.
class ShutWaiter {
 public:
  ShutWaiter(std::span<const SocketWait> sockets, int wake) : sockets_(sockets), wake_(wake) {
    ShutWatch& watch = Watch();
    std::lock_guard lock(watch.mutex);
    for (const SocketWait& entry : sockets_) {
      if (Listed(entry)) watch.waiters.emplace(Host(entry.socket), wake_);
    }
  }
  ~ShutWaiter() {
    ShutWatch& watch = Watch();
    std::lock_guard lock(watch.mutex);
    for (const SocketWait& entry : sockets_) {
      if (!Listed(entry)) continue;
      const auto [first, last] = watch.waiters.equal_range(Host(entry.socket));
      for (auto it = first; it != last; ++it) {
        if (it->second == wake_) {
          watch.waiters.erase(it);
          break;
        }
      }
    }
  }
  ShutWaiter(const ShutWaiter&) = delete;
  ShutWaiter& operator=(const ShutWaiter&) = delete;

 private:
  static bool Listed(const SocketWait& entry) { return HasSocket(entry) && (entry.mode & kSocketReadable) != 0; }
  std::span<const SocketWait> sockets_;
  int wake_;
};

// What an entry is ready for now: the poll's answer, and readable once its receive side is shut.
uint32_t EntryReady(const SocketWait& entry, SHORT revents) {
  uint32_t modes = ReadyModes(entry.mode, revents);
  if ((entry.mode & kSocketReadable) && !(modes & kSocketReadable) && IsReceiveShut(Host(entry.socket))) {
    modes |= kSocketReadable;
  }
  return modes;
}

// WSAPoll on a list that may be empty (WSAPoll refuses one): an empty wait just lets the time pass.
int Poll(std::vector<WSAPOLLFD>& fds, int timeout_ms) {
  if (fds.empty()) {
    ::Sleep(timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
    return 0;
  }
  return ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeout_ms);
}

}  // namespace

// --- Socket ------------------------------------------------------------------------------------

void detail::CloseNativeSocket(NativeSocket socket) { CloseHost(Host(socket)); }

Socket Socket::Create(int32_t family, int32_t type, int32_t protocol) {
  if (const int error = EnsureWinsockStarted(); error != 0) {
    Fail(error);
    return Socket();
  }
  // Addresses here are sockaddr records of 16 bytes: an IPv6 socket's would not fit.
  if (family != ws::kAfInet) {
    Fail(ws::kWsaeafnosupport);
    return Socket();
  }
  const SOCKET s = ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    FailHost();
    return Socket();
  }
  return Socket(static_cast<NativeSocket>(s));
}

int Socket::Bind(const SocketAddress& address, int length) {
  if (!AddressLengthFits(length)) return Fail(ws::kWsaefault);
  if (::bind(Host(native_), reinterpret_cast<const sockaddr*>(&address), kAddressLength) != 0) return FailHost();
  return 0;
}

int Socket::Connect(const SocketAddress& address, int length) {
  if (!AddressLengthFits(length)) return Fail(ws::kWsaefault);
  // A connect that cannot finish at once reports WSAEWOULDBLOCK, as the console does.
  if (::connect(Host(native_), reinterpret_cast<const sockaddr*>(&address), kAddressLength) != 0) return FailHost();
  return 0;
}

int Socket::Listen(int backlog) {
  if (::listen(Host(native_), backlog) != 0) return FailHost();
  return 0;
}

Socket Socket::Accept(SocketAddress* address, int* length) {
  sockaddr_storage host{};
  int host_length = sizeof(host);
  // The accepted socket takes the listening one's non-blocking mode.
  const SOCKET s = ::accept(Host(native_), reinterpret_cast<sockaddr*>(&host), &host_length);
  if (s == INVALID_SOCKET) {
    FailHost();
    return Socket();
  }
  CopyAddress(host, host_length, address, length);
  return Socket(static_cast<NativeSocket>(s));
}

int Socket::Recv(void* buffer, int length, int flags) {
  const int got = ::recv(Host(native_), static_cast<char*>(buffer), ClampLength(length), flags);
  if (got < 0) return ReceiveFailure();
  return got;
}

int Socket::ReceiveFailure() {
  // Once the receive side is shut, the host refuses receives (WSAESHUTDOWN); a blocking
  // receive would see the end of data, and so does the caller here.
  const int error = ::WSAGetLastError();
  if ((error == WSAESHUTDOWN || error == WSAEWOULDBLOCK) && receive_shut_.load(std::memory_order_acquire)) return 0;
  return Fail(error);
}

int Socket::RecvFrom(void* buffer, int length, int flags, SocketAddress* from, int* from_length) {
  sockaddr_storage host{};
  int host_length = sizeof(host);
  const int got = ::recvfrom(Host(native_), static_cast<char*>(buffer), ClampLength(length), flags,
                             reinterpret_cast<sockaddr*>(&host), &host_length);
  if (got < 0) return ReceiveFailure();
  CopyAddress(host, host_length, from, from_length);
  return got;
}

int Socket::Send(const void* buffer, int length, int flags) { return SendTo(buffer, length, flags, nullptr, 0); }

int Socket::SendTo(const void* buffer, int length, int flags, const SocketAddress* to, int to_length) {
  if (to != nullptr && !AddressLengthFits(to_length)) return Fail(ws::kWsaefault);
  const char* data = static_cast<const char*>(buffer);
  const int sent = to == nullptr ? ::send(Host(native_), data, ClampLength(length), flags)
                                 : ::sendto(Host(native_), data, ClampLength(length), flags,
                                            reinterpret_cast<const sockaddr*>(to), kAddressLength);
  if (sent < 0) return FailHost();
  return sent;
}

int Socket::Shutdown(int how) {
  // Unconnected datagram sockets are shut too, should the host report WSAENOTCONN for them.
  const int result = ::shutdown(Host(native_), how);
  const int error = result == 0 ? 0 : ::WSAGetLastError();
  if ((how == ws::kSdReceive || how == ws::kSdBoth) && (result == 0 || error == WSAENOTCONN)) {
    receive_shut_.store(true, std::memory_order_release);
    MarkReceiveShut(Host(native_));
  }
  if (result != 0) return Fail(error);
  return 0;
}

// Every option's value is one 32-bit word (a SocketLinger is one too), and only that word is
// handed to the host, whatever length the caller names.
int Socket::SetOption(int level, int option, const void* value, int length) {
  if (value == nullptr || length < 4) return Fail(ws::kWsaefault);
  if (::setsockopt(Host(native_), level, option, static_cast<const char*>(value), 4) != 0) return FailHost();
  if (level == ws::kSolSocket) {
    uint32_t word = 0;
    std::memcpy(&word, value, sizeof(word));
    if (option == ws::kSoSndTimeo) send_timeout_ms_.store(word);
    if (option == ws::kSoRcvTimeo) receive_timeout_ms_.store(word);
    if (option == ws::kSoExclusiveAddrUse) exclusive_address_use_.store(word != 0);
  }
  return 0;
}

int Socket::GetOption(int level, int option, void* value, int* length) {
  if (value == nullptr || length == nullptr || *length < 4) return Fail(ws::kWsaefault);
  // Some booleans come back as a single byte: the rest of the word stays zero.
  char word[4] = {};
  int host_length = sizeof(word);
  if (::getsockopt(Host(native_), level, option, word, &host_length) != 0) return FailHost();
  std::memcpy(value, word, sizeof(word));
  *length = 4;
  return 0;
}

int Socket::GetLocalName(SocketAddress* address, int* length) {
  sockaddr_storage host{};
  int host_length = sizeof(host);
  if (::getsockname(Host(native_), reinterpret_cast<sockaddr*>(&host), &host_length) != 0) return FailHost();
  CopyAddress(host, host_length, address, length);
  return 0;
}

int Socket::GetPeerName(SocketAddress* address, int* length) {
  sockaddr_storage host{};
  int host_length = sizeof(host);
  if (::getpeername(Host(native_), reinterpret_cast<sockaddr*>(&host), &host_length) != 0) return FailHost();
  CopyAddress(host, host_length, address, length);
  return 0;
}

// --- free functions -----------------------------------------------------------------------------

int SocketPrepare(NativeSocket socket, Event* event) {
  u_long on = 1;
  if (::ioctlsocket(Host(socket), FIONBIO, &on) != 0) return FailHost();
  // Readiness is read from the socket itself when waiting; the event is what wakes waiters for
  // any other reason. Its wake handle is made now so that no wait has to fail for want of one.
  if (event != nullptr && event->WakeHandle() < 0) return Fail(ws::kWsaenobufs);
  return 0;
}

int SocketClose(NativeSocket socket) {
  ForgetSocket(Host(socket));
  if (::closesocket(Host(socket)) != 0) return FailHost();
  return 0;
}

int SocketIOCTL(NativeSocket socket, uint32_t command, uint32_t* argument) {
  if (command != ws::kFionbio && command != ws::kFionread && command != ws::kSiocatmark) return Fail(ws::kWsaeinval);
  if (argument == nullptr) return Fail(ws::kWsaefault);
  // The host socket never blocks, whatever the caller asks: waits are the caller's own.
  u_long value = command == ws::kFionbio ? 1 : 0;
  if (::ioctlsocket(Host(socket), static_cast<long>(command), &value) != 0) return FailHost();
  if (command != ws::kFionbio) *argument = static_cast<uint32_t>(value);
  return 0;
}

int PollSockets(std::span<const SocketWait> sockets, std::span<SocketReady> ready) {
  std::vector<WSAPOLLFD> fds;
  std::vector<size_t> index;
  for (size_t i = 0; i < sockets.size(); ++i) {
    if (i < ready.size()) ready[i].modes = 0;
    if (!HasSocket(sockets[i])) continue;
    fds.push_back({Host(sockets[i].socket), PollEvents(sockets[i].mode), 0});
    index.push_back(i);
  }
  if (Poll(fds, 0) < 0) return FailHost();
  int count = 0;
  for (size_t k = 0; k < fds.size(); ++k) {
    if (fds[k].revents & POLLNVAL) return Fail(ws::kWsaenotsock);
    const size_t i = index[k];
    const uint32_t modes = EntryReady(sockets[i], fds[k].revents);
    if (i < ready.size()) ready[i].modes = modes;
    if (modes != 0) ++count;
  }
  return count;
}

WaitResult WaitSockets(std::span<const SocketWait> sockets, bool wait_all, int64_t timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const bool forever = timeout_ms < 0;
  const Clock::time_point deadline = WaitDeadline(timeout_ms);
  std::vector<SOCKET> wakes;
  for (const SocketWait& entry : sockets) {
    if (entry.event == nullptr) continue;
    const int wake = entry.event->WakeHandle();
    if (wake < 0) {
      Fail(ws::kWsaenobufs);
      return WaitResult::kFailed;
    }
    wakes.push_back(static_cast<SOCKET>(static_cast<unsigned>(wake)));
  }
  // WSAPoll (under Wine at least) reports a handle that is no socket only when its wait ends
  // with others that are, so a wait without a timeout would never end: such a handle fails the
  // wait before it starts.
  for (const SocketWait& entry : sockets) {
    if (!HasSocket(entry)) continue;
    int type = 0;
    int length = sizeof(type);
    if (::getsockopt(Host(entry.socket), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length) != 0 &&
        ::WSAGetLastError() == WSAENOTSOCK) {
      Fail(ws::kWsaenotsock);
      return WaitResult::kFailed;
    }
  }
  // A shutdown of a readable entry's receive side wakes this thread through its own handle.
  const int thread_wake = ThreadWakeHandle();
  if (thread_wake < 0) {
    Fail(ws::kWsaenobufs);
    return WaitResult::kFailed;
  }
  const ShutWaiter listed(sockets, thread_wake);
  const WaitingThread waiting(::GetCurrentThreadId());
  const SOCKET own_wake = static_cast<SOCKET>(static_cast<unsigned>(thread_wake));
  // Each round takes the entries whose receive side is shut as ready, polls the entries'
  // sockets not yet ready (a wait for all stops watching what is ready already), then the wake
  // handles.
  std::vector<bool> done(sockets.size(), false);
  std::vector<WSAPOLLFD> fds;
  std::vector<size_t> index;
  const auto complete = [&] {
    bool any = false, all = true;
    for (size_t i = 0; i < sockets.size(); ++i) {
      if (!HasSocket(sockets[i])) continue;
      any = any || done[i];
      all = all && done[i];
    }
    return wait_all ? all && any : any;
  };
  for (;;) {
    // Cleared before the shut sockets are looked at: a shutdown from now on is seen.
    ClearWakeHandle(thread_wake);
    fds.clear();
    index.clear();
    for (size_t i = 0; i < sockets.size(); ++i) {
      if (!HasSocket(sockets[i]) || done[i]) continue;
      if ((sockets[i].mode & kSocketReadable) && IsReceiveShut(Host(sockets[i].socket))) {
        done[i] = true;
        continue;
      }
      fds.push_back({Host(sockets[i].socket), PollEvents(sockets[i].mode), 0});
      index.push_back(i);
    }
    if (complete()) return WaitResult::kSuccess;
    const size_t socket_count = fds.size();
    for (SOCKET wake : wakes) fds.push_back({wake, POLLRDNORM, 0});
    fds.push_back({own_wake, POLLRDNORM, 0});
    if (Poll(fds, PollTimeout(deadline, forever)) < 0) {
      FailHost();
      return WaitResult::kFailed;
    }
    bool woken = false;
    for (size_t k = 0; k < fds.size(); ++k) {
      if (fds[k].revents & POLLNVAL) {
        Fail(ws::kWsaenotsock);
        return WaitResult::kFailed;
      }
      if (k >= socket_count) {
        // The thread's own handle (the last) only starts the next round.
        if (k + 1 < fds.size()) woken = woken || (fds[k].revents & POLLRDNORM) != 0;
      } else if (fds[k].revents != 0) {
        done[index[k]] = true;
      }
    }
    if (woken || complete()) return WaitResult::kSuccess;
    if (!forever && Clock::now() >= deadline) return WaitResult::kTimeout;
    if (!wait_all) std::fill(done.begin(), done.end(), false);
  }
}

bool IsThreadWaitingOnSockets(uint64_t thread_id) { return IsListedWaiting(thread_id); }


SocketStartupInfo SocketStartup(uint16_t requested_version) {
  // The host's own answer to the version asked for. Winsock stays started for the process; the
  // start asked for here is undone at once.
  SocketStartupInfo info;
  if (const int error = EnsureWinsockStarted(); error != 0) {
    info.result = error;
    return info;
  }
  WSADATA data{};
  info.result = ::WSAStartup(requested_version, &data);
  if (info.result == 0) ::WSACleanup();
  info.version = data.wVersion;
  info.high_version = data.wHighVersion;
  info.description = data.szDescription;
  info.system_status = data.szSystemStatus;
  info.max_sockets = data.iMaxSockets;
  info.max_udp_datagram = data.iMaxUdpDg;
  return info;
}

bool ParseIPv4Address(std::string_view text, uint32_t* address) {
  const std::string terminated(text);
  LPSTR end = nullptr;
  in_addr parsed{};
  // The forms inet_addr takes (one to four parts, octal and hex), without its ambiguity for
  // 255.255.255.255; the text may end in white space.
  if (RtlIpv4StringToAddressA(terminated.c_str(), FALSE, &end, &parsed) != 0) return false;
  if (*end != '\0' && *end != ' ' && *end != '\t' && *end != '\n' && *end != '\r' && *end != '\v' && *end != '\f') {
    return false;
  }
  *address = ntohl(parsed.s_addr);
  return true;
}

}  // namespace orb::platform
