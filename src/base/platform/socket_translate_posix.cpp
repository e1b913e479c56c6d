// The console's (Winsock) socket numbering against Linux's.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <limits>

#include "base/platform/socket_translate.h"
#include "base/socket.h"

namespace orb::platform::detail {
namespace ws = winsock;

namespace {

// A row of the option table: level and option are the Winsock key, host is what a match hands
// back.
struct OptionEntry {
  int level;
  int option;
  HostOption host;
};

// SO_DONTLINGER is not here: callers turn it into SO_LINGER before they reach the host.
// SO_DEBUG needs privileges on Linux; it is passed on and the host decides.
constexpr OptionEntry kOptions[] = {
    {ws::kSolSocket, ws::kSoDebug, {SOL_SOCKET, SO_DEBUG, OptionKind::kBoolean}},
    {ws::kSolSocket, ws::kSoAcceptConn, {SOL_SOCKET, SO_ACCEPTCONN, OptionKind::kBoolean}},
    {ws::kSolSocket, ws::kSoReuseAddr, {SOL_SOCKET, SO_REUSEADDR, OptionKind::kBoolean}},
    {ws::kSolSocket, ws::kSoKeepAlive, {SOL_SOCKET, SO_KEEPALIVE, OptionKind::kBoolean}},
    {ws::kSolSocket, ws::kSoDontRoute, {SOL_SOCKET, SO_DONTROUTE, OptionKind::kBoolean}},
    {ws::kSolSocket, ws::kSoBroadcast, {SOL_SOCKET, SO_BROADCAST, OptionKind::kBoolean}},
    {ws::kSolSocket, ws::kSoLinger, {SOL_SOCKET, SO_LINGER, OptionKind::kLinger}},
    {ws::kSolSocket, ws::kSoOobInline, {SOL_SOCKET, SO_OOBINLINE, OptionKind::kBoolean}},
    {ws::kSolSocket, ws::kSoExclusiveAddrUse, {SOL_SOCKET, 0, OptionKind::kExclusive}},
    {ws::kSolSocket, ws::kSoSndBuf, {SOL_SOCKET, SO_SNDBUF, OptionKind::kInteger}},
    {ws::kSolSocket, ws::kSoRcvBuf, {SOL_SOCKET, SO_RCVBUF, OptionKind::kInteger}},
    {ws::kSolSocket, ws::kSoSndLowat, {SOL_SOCKET, SO_SNDLOWAT, OptionKind::kInteger}},
    {ws::kSolSocket, ws::kSoRcvLowat, {SOL_SOCKET, SO_RCVLOWAT, OptionKind::kInteger}},
    {ws::kSolSocket, ws::kSoSndTimeo, {SOL_SOCKET, SO_SNDTIMEO, OptionKind::kTimeout}},
    {ws::kSolSocket, ws::kSoRcvTimeo, {SOL_SOCKET, SO_RCVTIMEO, OptionKind::kTimeout}},
    {ws::kSolSocket, ws::kSoError, {SOL_SOCKET, SO_ERROR, OptionKind::kError}},
    {ws::kSolSocket, ws::kSoType, {SOL_SOCKET, SO_TYPE, OptionKind::kInteger}},
    {ws::kIpprotoTcp, ws::kTcpNoDelay, {IPPROTO_TCP, TCP_NODELAY, OptionKind::kBoolean}},
};

struct ErrnoEntry {
  int host;
  int wsa;
};

// Searched by host number. Several host errors may share one Winsock number, as EACCES and EPERM
// do, so the table cannot be read backwards.
constexpr ErrnoEntry kErrors[] = {
    {EINTR, ws::kWsaeintr},
    {EBADF, ws::kWsaebadf},
    {EACCES, ws::kWsaeacces},
    {EPERM, ws::kWsaeacces},
    {EFAULT, ws::kWsaefault},
    {EINVAL, ws::kWsaeinval},
    {EMFILE, ws::kWsaemfile},
    {ENFILE, ws::kWsaemfile},
    {EAGAIN, ws::kWsaewouldblock},
    // A non-blocking connect that has not finished: the console reports it as would-block.
    {EINPROGRESS, ws::kWsaewouldblock},
    {EALREADY, ws::kWsaealready},
    {ENOTSOCK, ws::kWsaenotsock},
    {EDESTADDRREQ, ws::kWsaedestaddrreq},
    {EMSGSIZE, ws::kWsaemsgsize},
    {EPROTOTYPE, ws::kWsaeprototype},
    {ENOPROTOOPT, ws::kWsaenoprotoopt},
    {EPROTONOSUPPORT, ws::kWsaeprotonosupport},
    {ESOCKTNOSUPPORT, ws::kWsaesocktnosupport},
    {EOPNOTSUPP, ws::kWsaeopnotsupp},
    {EPFNOSUPPORT, ws::kWsaepfnosupport},
    {EAFNOSUPPORT, ws::kWsaeafnosupport},
    {EADDRINUSE, ws::kWsaeaddrinuse},
    {EADDRNOTAVAIL, ws::kWsaeaddrnotavail},
    {ENETDOWN, ws::kWsaenetdown},
    {ENETUNREACH, ws::kWsaenetunreach},
    {ENETRESET, ws::kWsaenetreset},
    {ECONNABORTED, ws::kWsaeconnaborted},
    {ECONNRESET, ws::kWsaeconnreset},
    // A send on a connection the peer has closed: Winsock reports the reset.
    {EPIPE, ws::kWsaeconnreset},
    {ENOBUFS, ws::kWsaenobufs},
    {ENOMEM, ws::kWsaenobufs},
    {EISCONN, ws::kWsaeisconn},
    {ENOTCONN, ws::kWsaenotconn},
    {ESHUTDOWN, ws::kWsaeshutdown},
    {ETOOMANYREFS, ws::kWsaetoomanyrefs},
    {ETIMEDOUT, ws::kWsaetimedout},
    {ECONNREFUSED, ws::kWsaeconnrefused},
    {ELOOP, ws::kWsaeloop},
    {ENAMETOOLONG, ws::kWsaenametoolong},
    {EHOSTDOWN, ws::kWsaehostdown},
    {EHOSTUNREACH, ws::kWsaehostunreach},
    {ECANCELED, ws::kWsaecancelled},
};
// The table has a row for EAGAIN alone; if EWOULDBLOCK were another number it would fall through
// to WSAEINVAL.
static_assert(EWOULDBLOCK == EAGAIN);

}  // namespace

// The level is checked before the table so that an unknown level and an unknown option give
// different errors. *error is written only on failure, and must not be null.
std::optional<HostOption> TranslateSocketOption(int level, int option, int* error) {
  if (level != ws::kSolSocket && level != ws::kIpprotoTcp) {
    *error = ws::kWsaeinval;
    return std::nullopt;
  }
  for (const OptionEntry& entry : kOptions) {
    // An option number means something only within its level, so both must match. For kExclusive
    // the host name is 0, no real option, so callers branch on the kind before using it.
    if (entry.level == level && entry.option == option) return entry.host;
  }
  *error = ws::kWsaenoprotoopt;
  return std::nullopt;
}

// Zero has no row either and would come back as WSAEINVAL, so callers test for success first, as
// GetOption does for SO_ERROR.
int WsaErrorFromErrno(int error) {
  for (const ErrnoEntry& entry : kErrors) {
    if (entry.host == error) return entry.wsa;
  }
  return ws::kWsaeinval;
}

// IPv6 gives -1 here although WinsockFamily can report it, so the two are not full inverses.
// Unspecified passes: Socket::Create refuses it itself, while an address may carry it.
int HostFamily(int family) {
  if (family == ws::kAfInet) return AF_INET;
  if (family == 0) return AF_UNSPEC;
  return -1;
}

// On -1 the caller WinsockAddress keeps the host's own number.
int WinsockFamily(int family) {
  if (family == AF_INET) return ws::kAfInet;
  if (family == AF_UNSPEC) return 0;
  if (family == AF_INET6) return ws::kAfInet6;
  return -1;
}

// -1 cannot be mistaken for a direction, as Linux numbers its three from 0 to 2.
int HostShutdown(int how) {
  switch (how) {
    case ws::kSdReceive: return SHUT_RD;
    case ws::kSdSend: return SHUT_WR;
    case ws::kSdBoth: return SHUT_RDWR;
    default: return -1;
  }
}

timeval TimevalFromMs(uint32_t ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  // The remainder keeps tv_usec below one million, as the host requires: 1500 ms becomes 1 s and
  // 500000 us.
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return tv;
}

uint32_t MsFromTimeval(const timeval& value) {
  if (value.tv_sec < 0 || value.tv_usec < 0) return 0;
  // Adding 999 rounds a part of a millisecond up, so 1 s and 1 us give 1001, and a tiny timeout
  // does not become 0. The sum is 64-bit because the seconds times 1000 can pass 32 bits.
  const uint64_t ms = static_cast<uint64_t>(value.tv_sec) * 1000 + (static_cast<uint64_t>(value.tv_usec) + 999) / 1000;
  // Too long a time stays at the maximum instead of wrapping to a short one: 4294968 s would
  // otherwise come out as 704 ms.
  return ms > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(ms);
}

}  // namespace orb::platform::detail
