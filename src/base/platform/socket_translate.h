#pragma once
// The POSIX host's socket numbering against the console's (Winsock) one: families, option
// levels and names, error numbers and time values.
#include <sys/time.h>

#include <cstdint>
#include <optional>

#include "base/api.h"

namespace orb::platform::detail {

// How an option's Winsock value becomes the host's.
enum class OptionKind : uint8_t {
  kInteger,    // a 32-bit integer either side
  kBoolean,    // a 32-bit integer, any non-zero value on
  kLinger,     // a SocketLinger against the host's struct linger
  kTimeout,    // milliseconds against the host's timeval
  kError,      // SO_ERROR: the host's errno value becomes a WSAE* number (read only)
  kExclusive,  // SO_EXCLUSIVEADDRUSE, which the host lacks (see the implementation)
};

struct HostOption {
  int level = 0;
  int name = 0;
  OptionKind kind = OptionKind::kInteger;
};

// The host's option for a Winsock level and option. Empty with *error set: WSAEINVAL for a level
// the host does not know, WSAENOPROTOOPT for an option of a known level that it does not.
ORBBASE_API std::optional<HostOption> TranslateSocketOption(int level, int option, int* error);
// An errno value as a WSAE* number (EINPROGRESS and EAGAIN become WSAEWOULDBLOCK); a value with
// no counterpart becomes WSAEINVAL.
ORBBASE_API int WsaErrorFromErrno(int error);
// A Winsock address family as the host's, -1 when the host has none.
ORBBASE_API int HostFamily(int family);
// The host's address family as Winsock's, -1 for one Winsock has not.
ORBBASE_API int WinsockFamily(int family);
// Winsock's shutdown direction as the host's, -1 for an unknown one.
ORBBASE_API int HostShutdown(int how);
// A timeout in milliseconds as a timeval and back (rounded up to the millisecond).
ORBBASE_API timeval TimevalFromMs(uint32_t ms);
ORBBASE_API uint32_t MsFromTimeval(const timeval& value);

}  // namespace orb::platform::detail
