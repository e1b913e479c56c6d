/*
 * Translates socket options between the guest's 32-bit values and the host's. A lookup by level
 * and option yields a table row, whose kind then selects the conversion: HostOptionValue on the
 * way to the host, GuestOptionValue on the way back. Failures travel as option statuses until
 * OptionStatusError turns them into the error the guest sees.
 */
#include "net/socket_options.h"

#include <cstring>

#include "base/endian.h"
#include "base/socket.h"
#include "net/socket_object.h"

namespace orb::xam {

namespace ws = platform::winsock;

namespace {

// Reported for an option absent from the table as well as for setting one that can only be read.
constexpr uint32_t kErrorOptionNotSupported = 10106;

// The boolean in each row marks an option that can be read but not set. Level and option come
// first as the guest names them and last as the host does; they differ only for SO_DONTLINGER,
// which the host serves through SO_LINGER.
constexpr SocketOptionEntry kOptions[] = {
    {ws::kSolSocket, ws::kSoAcceptConn, OptionValueKind::kBoolean, true, ws::kSolSocket, ws::kSoAcceptConn},
    {ws::kSolSocket, ws::kSoReuseAddr, OptionValueKind::kBoolean, false, ws::kSolSocket, ws::kSoReuseAddr},
    {ws::kSolSocket, ws::kSoBroadcast, OptionValueKind::kBoolean, false, ws::kSolSocket, ws::kSoBroadcast},
    {ws::kSolSocket, ws::kSoLinger, OptionValueKind::kLinger, false, ws::kSolSocket, ws::kSoLinger},
    {ws::kSolSocket, ws::kSoDontLinger, OptionValueKind::kDontLinger, false, ws::kSolSocket, ws::kSoLinger},
    {ws::kSolSocket, ws::kSoExclusiveAddrUse, OptionValueKind::kExclusive, false, ws::kSolSocket,
     ws::kSoExclusiveAddrUse},
    {ws::kSolSocket, ws::kSoSndBuf, OptionValueKind::kInteger, false, ws::kSolSocket, ws::kSoSndBuf},
    {ws::kSolSocket, ws::kSoRcvBuf, OptionValueKind::kInteger, false, ws::kSolSocket, ws::kSoRcvBuf},
    {ws::kSolSocket, ws::kSoSndTimeo, OptionValueKind::kTimeout, false, ws::kSolSocket, ws::kSoSndTimeo},
    {ws::kSolSocket, ws::kSoRcvTimeo, OptionValueKind::kTimeout, false, ws::kSolSocket, ws::kSoRcvTimeo},
    {ws::kSolSocket, ws::kSoType, OptionValueKind::kInteger, true, ws::kSolSocket, ws::kSoType},
    {ws::kIpprotoTcp, ws::kTcpNoDelay, OptionValueKind::kNoDelay, false, ws::kIpprotoTcp, ws::kTcpNoDelay},
};

// Lays the two halves out in memory as the host's linger structure, so the word can be passed as
// an option value. On a little-endian host, on = 1 with 5 seconds gives 0x00050001.
int32_t PackLinger(uint16_t on, uint16_t seconds) {
  const platform::SocketLinger linger{on, seconds};
  int32_t word = 0;
  std::memcpy(&word, &linger, sizeof(word));
  return word;
}
// Reverses PackLinger, relying on the on/off half coming first in memory.
platform::SocketLinger UnpackLinger(int32_t word) {
  uint16_t halves[2];
  std::memcpy(halves, &word, sizeof(halves));
  return {halves[0], halves[1]};
}

}  // namespace

std::span<const SocketOptionEntry> SocketOptionTable() { return kOptions; }

// Writes `*entry` only on success, so callers must test the status before using it. SO_TYPE, for
// example, is found for reading but is not supported for setting.
uint32_t FindSocketOption(int32_t level, int32_t option, bool for_setting, const SocketOptionEntry** entry) {
  if (level != ws::kSolSocket && level != ws::kIpprotoTcp) return kOptionStatusBadLevel;
  for (const SocketOptionEntry& candidate : kOptions) {
    if (candidate.level != level || candidate.option != option) continue;
    if (for_setting && candidate.unsupported_for_setting) return kOptionStatusNotSupported;
    *entry = &candidate;
    return kOptionStatusSuccess;
  }
  return kOptionStatusNotSupported;
}

uint32_t HostOptionValue(const SocketOptionEntry& entry, const uint8_t* value, int32_t length, int32_t* host_value) {
  // Fewer than four bytes cannot hold a guest word. The exclusive-use and no-delay kinds are
  // refused here too, although their full-size values are also on/off.
  if (length < 4) {
    // A short value is taken only by an on/off option: on when any of its bytes is non-zero.
    if (length <= 0 || entry.kind != OptionValueKind::kBoolean) return kOptionStatusTooSmall;
    bool on = false;
    for (int32_t i = 0; i < length; ++i) on = on || value[i] != 0;
    *host_value = on ? 1 : 0;
    return kOptionStatusSuccess;
  }
  // Bytes past the fourth are ignored.
  const uint32_t v = LoadBe<uint32_t>(value);
  switch (entry.kind) {
    case OptionValueKind::kInteger:
    case OptionValueKind::kTimeout: *host_value = static_cast<int32_t>(v); break;
    case OptionValueKind::kBoolean:
    case OptionValueKind::kExclusive:
    case OptionValueKind::kNoDelay: *host_value = v != 0 ? 1 : 0; break;
    // The guest word holds on/off in its upper half and seconds in its lower: 0x0001000A means on
    // with 10 seconds.
    case OptionValueKind::kLinger:
      *host_value = PackLinger(static_cast<uint16_t>(v >> 16), static_cast<uint16_t>(v & 0xFFFF));
      break;
    // The sense is inverted: a guest value of 1 turns lingering off, and 0 turns it on with zero
    // seconds.
    case OptionValueKind::kDontLinger: *host_value = PackLinger(v == 0 ? 1 : 0, 0); break;
  }
  return kOptionStatusSuccess;
}

// Returns a plain number; the caller's big-endian store puts it in guest byte order.
uint32_t GuestOptionValue(const SocketOptionEntry& entry, int32_t host_value) {
  switch (entry.kind) {
    case OptionValueKind::kInteger:
    case OptionValueKind::kTimeout: return static_cast<uint32_t>(host_value);
    case OptionValueKind::kBoolean:
    case OptionValueKind::kExclusive:
    case OptionValueKind::kNoDelay: return host_value != 0 ? 1 : 0;
    case OptionValueKind::kLinger: {
      const platform::SocketLinger linger = UnpackLinger(host_value);
      // Any non-zero on/off half is reported as exactly 1, so on with 10 seconds reads back as
      // 0x1000A.
      return (linger.on != 0 ? 0x10000u : 0u) | linger.seconds;
    }
    // Mirrors the inversion made when setting; the seconds are not reported.
    case OptionValueKind::kDontLinger: return UnpackLinger(host_value).on == 0 ? 1 : 0;
  }
  return 0;
}

uint32_t OptionStatusError(uint32_t status, const SocketObject& socket) {
  switch (status) {
    case kOptionStatusBadLength:
    case kOptionStatusTooSmall: return ws::kWsaefault;
    case kOptionStatusNotSupported: return kErrorOptionNotSupported;
    case kOptionStatusBadLevel: return ws::kWsaeinval;
    // Covers a failed host call by reading the host's last error, so it must run before another
    // host call replaces that. A closing socket gives WSAEINTR.
    default: return socket.HostError();
  }
}

}  // namespace orb::xam
