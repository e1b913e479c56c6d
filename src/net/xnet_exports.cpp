// XNet: start-up parameters, the console's own address (XNADDR), address conversions and link
// status. There is no secure console network behind these calls: with "kernel.fake_xbox_live"
// on the title sees an online console at the host's LAN address, otherwise an offline console
// at the loopback address.
#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <random>
#include <string>

#include <fmt/format.h>

#include "base/platform/lan_address.h"
#include "base/socket.h"
#include "module/family_toolkit.h"
#include "module/result_codes.h"
#include "module/thunk.h"
#include "module/xam_state.h"

namespace orb::xam {
namespace {

namespace ws = platform::winsock;

struct XNADDR {
  uint8_t ina[4];         // LAN address, network order
  uint8_t ina_online[4];  // online address, network order
  be<uint16_t> port_online;
  uint8_t ab_enet[6];
  uint8_t ab_online[20];
};
static_assert(sizeof(XNADDR) == 36);
static_assert(offsetof(XNADDR, ina_online) == 4);
static_assert(offsetof(XNADDR, port_online) == 8);
static_assert(offsetof(XNADDR, ab_enet) == 10);
static_assert(offsetof(XNADDR, ab_online) == 16);

constexpr uint32_t kXNetOptionStartupParams = 1;
constexpr uint32_t kStartupParamsSize = 13;
constexpr uint16_t kSystemLinkPort = 3074;
constexpr uint32_t kAddressOnline = 0xE4;
constexpr uint32_t kAddressOffline = 4;
constexpr uint32_t kEthernetLinkActive100FullDuplex = 0x0B;

constexpr platform::IPv4Bytes kLoopback{127, 0, 0, 1};
// A documentation-only address (TEST-NET-1): the probe's connect only picks the route to it.
constexpr platform::IPv4Bytes kProbeDestination{192, 0, 2, 1};
constexpr uint16_t kProbePort = 9;

// The host's LAN address, or the loopback address when the host has none.
platform::IPv4Bytes ProbeLanAddress() {
  const std::optional<platform::IPv4Bytes> found = platform::OutgoingIPv4Address(kProbeDestination, kProbePort);
  if (!found || *found == platform::IPv4Bytes{}) return kLoopback;
  return *found;
}

// Network-order bytes read as a little-endian number: 127.0.0.1 is 0100007F.
uint32_t LittleEndianWord(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

bool IsZero(const uint8_t* bytes) { return std::all_of(bytes, bytes + 4, [](uint8_t b) { return b == 0; }); }

}  // namespace

uint32_t NetDll_XNetStartup_entry(uint32_t, memory::MappedPtr<uint8_t> params) {
  XamState* state = CurrentState();
  if (state != nullptr && params && GuestRangeUsable(params, kStartupParamsSize)) {
    std::lock_guard lock(state->system_info_lock);
    std::memcpy(state->xnet_startup_params.data(), params.get(), kStartupParamsSize);
  }
  return 0;
}

// A null size or value pointer is refused with WSAEFAULT instead of being written through.
uint32_t NetDll_XNetGetOpt_entry(uint32_t, uint32_t option, memory::MappedPtr<uint8_t> value, WordPtr size) {
  if (option != kXNetOptionStartupParams) {
    ORB_LOG(XamLog(), Level::kError, "unimplemented: NetDll_XNetGetOpt: option {}", option);
    return ws::kWsaeinval;
  }
  if (!size) return ws::kWsaefault;
  if (size->get() < kStartupParamsSize) {
    *size = kStartupParamsSize;
    return ws::kWsaemsgsize;
  }
  if (!GuestRangeUsable(value, kStartupParamsSize)) return ws::kWsaefault;
  std::array<uint8_t, kStartupParamsSize> stored{};
  if (XamState* state = CurrentState()) {
    std::lock_guard lock(state->system_info_lock);
    stored = state->xnet_startup_params;
  }
  std::memcpy(value.get(), stored.data(), stored.size());
  return 0;
}

// Titles draw session keys and nonces from here, so two consoles must not draw the same bytes.
uint32_t NetDll_XNetRandom_entry(uint32_t, memory::MappedPtr<uint8_t> buffer, uint32_t length) {
  if (!GuestRangeUsable(buffer, length)) return ws::kWsaefault;
  static std::mutex lock;
  static std::mt19937_64 generator{[] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }()};
  std::lock_guard guard(lock);
  for (uint32_t i = 0; i < length;) {
    uint64_t word = generator();
    for (int k = 0; k < 8 && i < length; ++k, ++i, word >>= 8) buffer[i] = static_cast<uint8_t>(word);
  }
  return 0;
}

uint32_t NetDll_XNetGetTitleXnAddr_entry(uint32_t, memory::MappedPtr<XNADDR> address) {
  const bool online = FakeXboxLive();
  if (!address || !GuestRangeUsable(address, sizeof(XNADDR))) return online ? kAddressOnline : kAddressOffline;
  XNADDR result{};
  if (online) {
    const platform::IPv4Bytes lan = ProbeLanAddress();
    std::memcpy(result.ina, lan.data(), 4);
    std::memcpy(result.ina_online, lan.data(), 4);
    result.port_online = kSystemLinkPort;
  } else {
    std::memcpy(result.ina, kLoopback.data(), 4);
    result.port_online = 0;
  }
  std::memset(result.ab_enet, 0xCC, sizeof(result.ab_enet));
  if (online) result.ab_online[16] = 1;
  std::memcpy(address.get(), &result, sizeof(result));
  ORB_XAM_NET_LOG(Level::kWarning, "XNetGetTitleXnAddr -> ina={:08X} online={:08X} port={}", LittleEndianWord(result.ina),
                  LittleEndianWord(result.ina_online), result.port_online.get());
  return online ? kAddressOnline : kAddressOffline;
}

uint32_t NetDll_XNetGetDebugXnAddr_entry(uint32_t, memory::MappedPtr<XNADDR> address) {
  if (address && GuestRangeUsable(address, sizeof(XNADDR))) std::memset(address.get(), 0, sizeof(XNADDR));
  return 1;
}

uint32_t NetDll_XNetXnAddrToInAddr_entry(uint32_t, memory::MappedPtr<XNADDR> address, uint32_t /*key_id*/,
                                         memory::MappedPtr<uint8_t> in_address) {
  if (!in_address || !GuestRangeUsable(in_address, 4)) return 1;
  uint8_t bytes[4] = {};
  if (address && GuestRangeUsable(address, sizeof(XNADDR))) std::memcpy(bytes, IsZero(address->ina_online) ? address->ina : address->ina_online, 4);
  if (IsZero(bytes)) std::memcpy(bytes, kLoopback.data(), 4);
  std::memcpy(in_address.get(), bytes, 4);
  ORB_XAM_NET_LOG(Level::kWarning, "XNetXnAddrToInAddr -> {}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
  return 0;
}

// The address arrives as the 32-bit word it forms in guest memory: the first octet in the most
// significant byte. The text is cut to fit the buffer with its terminating 0.
void NetDll_XNetInAddrToString_entry(uint32_t, uint32_t in_address, memory::MappedPtr<char> buffer, uint32_t size) {
  if (size == 0 || !GuestRangeUsable(buffer, size)) return;
  const std::string text = fmt::format("{}.{}.{}.{}", in_address >> 24, (in_address >> 16) & 0xFF,
                                       (in_address >> 8) & 0xFF, in_address & 0xFF);
  const size_t length = std::min<size_t>(text.size(), size - 1);
  std::memcpy(buffer.get(), text.data(), length);
  buffer[length] = 0;
}

uint32_t NetDll_XNetGetEthernetLinkStatus_entry(uint32_t) {
  return FakeXboxLive() ? kEthernetLinkActive100FullDuplex : 0;
}

ORB_XAM_EXPORT_FAMILY(XNet) {
  ORB_XAM_EXPORT(NetDll_XNetStartup);
  RegisterExport<"__imp__NetDll_XNetCleanup", &Answer0_entry>();
  ORB_XAM_EXPORT(NetDll_XNetGetOpt);
  ORB_XAM_EXPORT(NetDll_XNetRandom);
  ORB_XAM_EXPORT(NetDll_XNetGetTitleXnAddr);
  ORB_XAM_EXPORT(NetDll_XNetGetDebugXnAddr);
  RegisterExport<"__imp__NetDll_XNetXnAddrToMachineId", &Answer1_entry>();
  ORB_XAM_EXPORT(NetDll_XNetInAddrToString);
  ORB_XAM_EXPORT(NetDll_XNetXnAddrToInAddr);
  RegisterExport<"__imp__NetDll_XNetInAddrToXnAddr", &Answer1_entry>();
  RegisterExport<"__imp__NetDll_XNetSetSystemLinkPort", &Answer1_entry>();
  ORB_XAM_EXPORT(NetDll_XNetGetEthernetLinkStatus);
}

}  // namespace orb::xam
