#pragma once
// The socket options a guest may set and read, and how their guest values become the host's.
#include <cstdint>
#include <span>

namespace orb::xam {

class SocketObject;

enum class OptionValueKind : uint8_t {
  kBoolean,     // non-zero is on
  kInteger,     // passed as it is
  kTimeout,     // milliseconds, passed as they are
  kLinger,      // on/off in the high 16 bits, seconds in the low 16
  kDontLinger,  // SO_DONTLINGER: the inverse of SO_LINGER's on/off
  kExclusive,   // SO_EXCLUSIVEADDRUSE: non-zero is on
  kNoDelay,     // TCP_NODELAY: stream sockets keep it on
};

struct SocketOptionEntry {
  int32_t level;
  int32_t option;
  OptionValueKind kind;
  bool unsupported_for_setting;
  int32_t host_level;
  int32_t host_option;
};

// Status of an option request, and the guest error each becomes.
inline constexpr uint32_t kOptionStatusSuccess = 0;
inline constexpr uint32_t kOptionStatusBadLength = 0xC000000D;    // negative length: WSAEFAULT
inline constexpr uint32_t kOptionStatusTooSmall = 0xC0000023;     // short value: WSAEFAULT
inline constexpr uint32_t kOptionStatusNotSupported = 0xC00000BB; // 10106
inline constexpr uint32_t kOptionStatusBadLevel = 0xC00000EF;     // WSAEINVAL
inline constexpr uint32_t kOptionStatusHostFailed = 0xC0000001;   // the host error

std::span<const SocketOptionEntry> SocketOptionTable();
// The entry of (level, option): success with *entry set, or the status refusing it. The
// unsupported flag refuses setting only.
uint32_t FindSocketOption(int32_t level, int32_t option, bool for_setting, const SocketOptionEntry** entry);
// The 4-byte host value of a guest value of `length` bytes (big-endian when 4 or more): success,
// or kOptionStatusTooSmall for a length the option's kind does not take.
uint32_t HostOptionValue(const SocketOptionEntry& entry, const uint8_t* value, int32_t length, int32_t* host_value);
// The guest value of a host value.
uint32_t GuestOptionValue(const SocketOptionEntry& entry, int32_t host_value);
// The guest's last error for a refusing status.
uint32_t OptionStatusError(uint32_t status, const SocketObject& socket);

}  // namespace orb::xam
