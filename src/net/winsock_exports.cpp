// Winsock start-up, address parsing and the calling thread's last error.
#include <algorithm>
#include <cstring>

#include "base/socket.h"
#include "module/family_toolkit.h"
#include "module/thunk.h"
#include "module/xam_state.h"
#include "net/socket_guest.h"
#include "net/socket_object.h"

namespace orb::xam {

namespace {

// WSADATA as the guest lays it out.
struct X_WSADATA {
  be<uint16_t> version;
  be<uint16_t> high_version;
  char description[257];
  char system_status[129];
  be<uint16_t> max_sockets;
  be<uint16_t> max_udp_datagram;
  uint8_t padding[2];
  be<uint32_t> vendor_info;
};
// These pin the guest layout: the texts start at 4 and 4 + 257 = 261, and end at 261 + 129 = 390.
// Two bytes each for the maxima and the padding then lead to 396.
static_assert(sizeof(X_WSADATA) == 400);
static_assert(offsetof(X_WSADATA, description) == 4);
static_assert(offsetof(X_WSADATA, system_status) == 261);
static_assert(offsetof(X_WSADATA, max_sockets) == 390);
static_assert(offsetof(X_WSADATA, max_udp_datagram) == 392);
static_assert(offsetof(X_WSADATA, vendor_info) == 396);

constexpr uint32_t kAddressNone = 0xFFFFFFFF;
constexpr size_t kAddressTextLimit = 256;

// The first `n` bytes of a host text field (zero after its end); the field's last byte stays.
void CopyTextField(char* field, size_t n, const std::string& text) {
  // Clearing first gives a short text its terminator. A text of `n` bytes or more is cut at `n`
  // and gets none from here, which is why callers pass one less than the field's size.
  std::memset(field, 0, n);
  std::memcpy(field, text.data(), std::min(n, text.size()));
}

}  // namespace

// The host start-up runs and its result is returned even when `data` is null or unusable. Only the
// low 16 bits of the version count, and `vendor_info` is left unwritten.
uint32_t NetDll_WSAStartup_entry(uint32_t /*caller*/, uint32_t version, memory::MappedPtr<X_WSADATA> data) {
  const platform::SocketStartupInfo info = platform::SocketStartup(static_cast<uint16_t>(version & 0xFFFF));
  if (data && GuestRangeUsable(data, sizeof(X_WSADATA))) {
    data->version = info.version;
    data->high_version = info.high_version;
    CopyTextField(data->description, sizeof(data->description) - 1, info.description);
    CopyTextField(data->system_status, sizeof(data->system_status) - 1, info.system_status);
    data->max_sockets = info.max_sockets;
    data->max_udp_datagram = info.max_udp_datagram;
  }
  return static_cast<uint32_t>(info.result);
}

// Reports success and releases nothing on the host.
uint32_t NetDll_WSACleanup_entry() { return 0; }

uint32_t NetDll_WSAGetLastError_entry() { return LastSocketError(); }

void NetDll_WSASetLastError_entry(uint32_t error) { SetLastSocketError(error); }

// Null, unreadable as an address, and empty differ: the first two give kAddressNone, while an
// empty string gives 0.
uint32_t NetDll_inet_addr_entry(uint32_t text) {
  XamState* state = CurrentState();
  if (text == 0 || state == nullptr) return kAddressNone;
  const std::string address = memory::ReadGuestString(state->membase(), text, kAddressTextLimit);
  if (address.empty()) return 0;
  uint32_t parsed = 0;
  return platform::ParseIPv4Address(address, &parsed) ? parsed : kAddressNone;
}

ORB_XAM_EXPORT_FAMILY(Winsock) {
  ORB_XAM_EXPORT(NetDll_WSAStartup);
  ORB_XAM_EXPORT(NetDll_WSACleanup);
  ORB_XAM_EXPORT(NetDll_WSAGetLastError);
  ORB_XAM_EXPORT(NetDll_WSASetLastError);
  ORB_XAM_EXPORT_AS(NetDll_inet_addr, kZero);
}

}  // namespace orb::xam
