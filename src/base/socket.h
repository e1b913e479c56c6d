#pragma once
// Host sockets for guest sockets.
//
// Every socket here is driven without blocking: SocketPrepare switches blocking off and ties the
// socket to an event, and whoever wants to wait for a socket waits through WaitSockets on a
// list of (socket, event, mode) entries. A wait ends when an entry's socket becomes ready for its
// mode or when an entry's event is set, so setting a socket's event (a close from another
// thread) wakes every thread that waits on that socket.
//
// The numbering on this interface is the console's (Winsock) on every host: address families,
// option levels and names, ioctl commands and error numbers (WSAE*). Addresses are Winsock
// sockaddr records in host byte order for the family and network byte order for port and
// address. The POSIX implementation translates to and from the host's numbering; failures
// leave a WSAE* number for the calling thread's GetSocketError().
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/api.h"

namespace orb::platform {

class Event;

// The console's socket numbering.
namespace winsock {

inline constexpr int32_t kAfInet = 2;
inline constexpr int32_t kAfInet6 = 23;
inline constexpr int32_t kSockStream = 1;
inline constexpr int32_t kSockDgram = 2;
inline constexpr int32_t kIpprotoTcp = 6;
inline constexpr int32_t kIpprotoUdp = 17;

inline constexpr int32_t kSolSocket = 0xFFFF;
inline constexpr int32_t kSoDebug = 0x0001;
inline constexpr int32_t kSoAcceptConn = 0x0002;
inline constexpr int32_t kSoReuseAddr = 0x0004;
inline constexpr int32_t kSoKeepAlive = 0x0008;
inline constexpr int32_t kSoDontRoute = 0x0010;
inline constexpr int32_t kSoBroadcast = 0x0020;
inline constexpr int32_t kSoLinger = 0x0080;
inline constexpr int32_t kSoOobInline = 0x0100;
inline constexpr int32_t kSoDontLinger = static_cast<int32_t>(0xFFFFFF7F);        // ~SO_LINGER
inline constexpr int32_t kSoExclusiveAddrUse = static_cast<int32_t>(0xFFFFFFFB);  // ~SO_REUSEADDR
inline constexpr int32_t kSoSndBuf = 0x1001;
inline constexpr int32_t kSoRcvBuf = 0x1002;
inline constexpr int32_t kSoSndLowat = 0x1003;
inline constexpr int32_t kSoRcvLowat = 0x1004;
inline constexpr int32_t kSoSndTimeo = 0x1005;
inline constexpr int32_t kSoRcvTimeo = 0x1006;
inline constexpr int32_t kSoError = 0x1007;
inline constexpr int32_t kSoType = 0x1008;
inline constexpr int32_t kTcpNoDelay = 0x0001;

inline constexpr uint32_t kFionbio = 0x8004667E;
inline constexpr uint32_t kFionread = 0x4004667F;
inline constexpr uint32_t kSiocatmark = 0x40047307;

inline constexpr int32_t kSdReceive = 0;
inline constexpr int32_t kSdSend = 1;
inline constexpr int32_t kSdBoth = 2;

inline constexpr int32_t kWsaeintr = 10004;
inline constexpr int32_t kWsaebadf = 10009;
inline constexpr int32_t kWsaeacces = 10013;
inline constexpr int32_t kWsaefault = 10014;
inline constexpr int32_t kWsaeinval = 10022;
inline constexpr int32_t kWsaemfile = 10024;
inline constexpr int32_t kWsaewouldblock = 10035;
inline constexpr int32_t kWsaeinprogress = 10036;
inline constexpr int32_t kWsaealready = 10037;
inline constexpr int32_t kWsaenotsock = 10038;
inline constexpr int32_t kWsaedestaddrreq = 10039;
inline constexpr int32_t kWsaemsgsize = 10040;
inline constexpr int32_t kWsaeprototype = 10041;
inline constexpr int32_t kWsaenoprotoopt = 10042;
inline constexpr int32_t kWsaeprotonosupport = 10043;
inline constexpr int32_t kWsaesocktnosupport = 10044;
inline constexpr int32_t kWsaeopnotsupp = 10045;
inline constexpr int32_t kWsaepfnosupport = 10046;
inline constexpr int32_t kWsaeafnosupport = 10047;
inline constexpr int32_t kWsaeaddrinuse = 10048;
inline constexpr int32_t kWsaeaddrnotavail = 10049;
inline constexpr int32_t kWsaenetdown = 10050;
inline constexpr int32_t kWsaenetunreach = 10051;
inline constexpr int32_t kWsaenetreset = 10052;
inline constexpr int32_t kWsaeconnaborted = 10053;
inline constexpr int32_t kWsaeconnreset = 10054;
inline constexpr int32_t kWsaenobufs = 10055;
inline constexpr int32_t kWsaeisconn = 10056;
inline constexpr int32_t kWsaenotconn = 10057;
inline constexpr int32_t kWsaeshutdown = 10058;
inline constexpr int32_t kWsaetoomanyrefs = 10059;
inline constexpr int32_t kWsaetimedout = 10060;
inline constexpr int32_t kWsaeconnrefused = 10061;
inline constexpr int32_t kWsaeloop = 10062;
inline constexpr int32_t kWsaenametoolong = 10063;
inline constexpr int32_t kWsaehostdown = 10064;
inline constexpr int32_t kWsaehostunreach = 10065;
inline constexpr int32_t kWsavernotsupported = 10092;
inline constexpr int32_t kWsaecancelled = 10103;

}  // namespace winsock

// A host socket handle; kInvalidSocket when there is none.
using NativeSocket = intptr_t;
inline constexpr NativeSocket kInvalidSocket = -1;

// A Winsock sockaddr: family in host byte order, then the family's bytes (for an IPv4 address:
// port and address in network byte order, then eight zero bytes).
struct SocketAddress {
  uint16_t family = 0;
  uint8_t data[14] = {};
};
static_assert(sizeof(SocketAddress) == 16);
// A Winsock linger value as the options take it (host byte order).
struct SocketLinger {
  uint16_t on = 0;
  uint16_t seconds = 0;
};
static_assert(sizeof(SocketLinger) == 4);

// Readiness modes of a wait entry; 0 waits for the entry's event alone.
inline constexpr uint32_t kSocketReadable = 1;
inline constexpr uint32_t kSocketWritable = 2;
inline constexpr uint32_t kSocketExceptional = 4;

// One entry of a socket wait. `socket` may be kInvalidSocket and `event` may be null.
struct SocketWait {
  NativeSocket socket = kInvalidSocket;
  Event* event = nullptr;
  uint32_t mode = 0;
};
// What PollSockets found for an entry: the modes that are ready (0: not ready).
struct SocketReady {
  uint32_t modes = 0;
};

enum class WaitResult : uint32_t {
  kSuccess = 0,
  kUserCallback = 1,
  kTimeout = 2,
  kAbandoned = 3,
  kFailed = 4,
};

// An owned host socket, closed when destroyed. Calls return the host's result: a count or 0 on
// success, a negative value on failure (with the reason for GetSocketError()).
class ORBBASE_API Socket {
 public:
  Socket() = default;
  explicit Socket(NativeSocket native) : native_(native) {}
  ~Socket();
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // A new host socket (Winsock family, type and protocol); its native handle is kInvalidSocket
  // when the host refused.
  static Socket Create(int32_t family, int32_t type, int32_t protocol);

  NativeSocket native() const { return native_; }
  bool valid() const { return native_ != kInvalidSocket; }
  // Gives the handle up without closing it.
  NativeSocket Release();

  int Bind(const SocketAddress& address, int length);
  int Connect(const SocketAddress& address, int length);
  int Listen(int backlog);
  // The accepted socket (invalid on failure); `address` and `length` (both optional) receive
  // the peer's address and the length of the host's address.
  Socket Accept(SocketAddress* address, int* length);
  int Recv(void* buffer, int length, int flags);
  int RecvFrom(void* buffer, int length, int flags, SocketAddress* from, int* from_length);
  int Send(const void* buffer, int length, int flags);
  // `to` may be null (a connected socket).
  int SendTo(const void* buffer, int length, int flags, const SocketAddress* to, int to_length);
  int Shutdown(int how);
  // Option values in their Winsock form: a 32-bit integer (booleans, sizes, SO_ERROR as a WSAE*
  // number, timeouts in milliseconds) or a SocketLinger.
  int SetOption(int level, int option, const void* value, int length);
  int GetOption(int level, int option, void* value, int* length);
  int GetLocalName(SocketAddress* address, int* length);
  int GetPeerName(SocketAddress* address, int* length);

  // The send and receive timeouts last set (milliseconds, 0: none). Sockets never block, so a
  // caller that waits for one honours these itself.
  uint32_t send_timeout_ms() const { return send_timeout_ms_.load(std::memory_order_relaxed); }
  uint32_t receive_timeout_ms() const { return receive_timeout_ms_.load(std::memory_order_relaxed); }

 private:
  int ReceiveFailure();

  NativeSocket native_ = kInvalidSocket;
  std::atomic<bool> receive_shut_{false};
  // The send side shut by Shutdown, and whether the socket was ever connected (a connect
  // started or an accepted socket): the host does not tell these apart from a peer gone.
  std::atomic<bool> send_shut_{false};
  std::atomic<bool> connected_once_{false};
  // Set and read from any thread that uses the socket.
  std::atomic<uint32_t> send_timeout_ms_{0};
  std::atomic<uint32_t> receive_timeout_ms_{0};
  std::atomic<bool> exclusive_address_use_{false};
};

// Switches blocking off and ties the socket to `event`, which wakes the socket's waiters when
// set. 0 on success, non-zero (with the reason for GetSocketError()) on failure.
ORBBASE_API int SocketPrepare(NativeSocket socket, Event* event);
ORBBASE_API int SocketClose(NativeSocket socket);
// FIONBIO, FIONREAD and SIOCATMARK, each with a 32-bit argument in host byte order. Any other
// command fails with WSAEINVAL and a null argument with WSAEFAULT, without reaching the host.
ORBBASE_API int SocketIOCTL(NativeSocket socket, uint32_t command, uint32_t* argument);

// Readiness of each entry now, without waiting: the number of ready entries (0 when none), or
// -1 on failure. Events are not looked at.
ORBBASE_API int PollSockets(std::span<const SocketWait> sockets, std::span<SocketReady> ready);
// Waits until an entry is ready (all of them, for wait_all) or an entry's event is set.
// kSuccess when woken, kTimeout when `timeout_ms` (negative: none) passed first, kFailed on
// failure (with the reason for GetSocketError()).
ORBBASE_API WaitResult WaitSockets(std::span<const SocketWait> sockets, bool wait_all, int64_t timeout_ms);

// Whether the thread with system id `thread_id` (gettid, GetCurrentThreadId) is inside
// WaitSockets now, with its entries' events watched: what another thread does from then on
// (a close, a shutdown) wakes it.
ORBBASE_API bool IsThreadWaitingOnSockets(uint64_t thread_id);

// The last failure of a socket call on the calling thread.
ORBBASE_API bool IsSocketWouldBlock();
ORBBASE_API int GetSocketError();
// Makes `error` (a WSAE* number) the calling thread's last socket failure.
ORBBASE_API void SetSocketError(int error);

// What the host's socket layer says about itself at start-up.
struct SocketStartupInfo {
  int result = 0;  // 0, or a WSAE* number
  uint16_t version = 0;
  uint16_t high_version = 0;
  std::string description;
  std::string system_status;
  uint16_t max_sockets = 0;
  uint16_t max_udp_datagram = 0;
};
ORBBASE_API SocketStartupInfo SocketStartup(uint16_t requested_version);
// A dotted IPv4 address as a number whose most significant byte is the first octet; empty
// when the text is not an address.
ORBBASE_API bool ParseIPv4Address(std::string_view text, uint32_t* address);

}  // namespace orb::platform
