// XNet lookups: DNS and quality-of-service requests complete at once with empty results. Their
// result blocks are guest memory that the title reads and then releases.
#include <cstring>

#include "base/socket.h"
#include "module/family_toolkit.h"
#include "module/result_codes.h"
#include "module/thunk.h"
#include "module/xam_state.h"
#include "net/guest_events.h"

namespace orb::xam {
namespace {

namespace ws = platform::winsock;

struct XNDNS {
  be<uint32_t> status;
  be<uint32_t> address_count;
  uint8_t addresses[8][4];
};
static_assert(sizeof(XNDNS) == 40);
static_assert(offsetof(XNDNS, address_count) == 4);

struct XNQOS {
  be<uint32_t> info_count;
  be<uint32_t> pending_count;
  uint8_t info[24];
};
static_assert(sizeof(XNQOS) == 32);

constexpr uint32_t kBlockAlignment = 32;
constexpr uint32_t kVirtualHeap = 1;
// The lookup ended without an answer; titles poll for a status other than "in progress".
constexpr uint32_t kDnsStatusNoAnswer = 1;

// Allocates a result block, fills it and stores its address through `out`; then sets the
// request's event. The whole block is written: a title reads its counts before anything else,
// and a host's allocator need not hand out cleared memory. Without room nothing is stored, the
// event stays as it is and the title gets WSAENOBUFS.
template <class Block>
uint32_t CompleteLookup(uint32_t event_handle, WordPtr out, void (*fill)(Block&)) {
  XamState* state = CurrentState();
  if (state == nullptr) return 0;
  if (out) {
    if (!GuestRangeUsable(out, 4)) return ws::kWsaefault;
    const uint32_t address = state->kernel.guest_memory->Allocate(sizeof(Block), kBlockAlignment, kVirtualHeap);
    if (address == 0) return ws::kWsaenobufs;
    Block block{};
    fill(block);
    std::memcpy(state->membase() + address, &block, sizeof(block));
    *out = address;
  }
  SetKernelEvent(*state->object_table, event_handle);
  return 0;
}

uint32_t ReleaseLookup(uint32_t address) {
  if (address == 0) return X_STATUS_INVALID_PARAMETER;
  if (XamState* state = CurrentState()) state->kernel.guest_memory->Free(address, 0);
  return 0;
}

}  // namespace

uint32_t NetDll_XNetDnsLookup_entry(uint32_t, uint32_t /*host_name*/, uint32_t event_handle, WordPtr dns_out) {
  return CompleteLookup<XNDNS>(event_handle, dns_out, [](XNDNS& dns) { dns.status = kDnsStatusNoAnswer; });
}

uint32_t NetDll_XNetDnsRelease_entry(uint32_t, uint32_t dns) { return ReleaseLookup(dns); }

uint32_t NetDll_XNetQosServiceLookup_entry(uint32_t, uint32_t /*flags*/, uint32_t event_handle, WordPtr qos_out) {
  return CompleteLookup<XNQOS>(event_handle, qos_out, [](XNQOS&) {});
}

uint32_t NetDll_XNetQosRelease_entry(uint32_t, uint32_t qos) { return ReleaseLookup(qos); }

ORB_XAM_EXPORT_FAMILY(XNetLookup) {
  ORB_XAM_EXPORT(NetDll_XNetDnsLookup);
  ORB_XAM_EXPORT(NetDll_XNetDnsRelease);
  ORB_XAM_EXPORT(NetDll_XNetQosServiceLookup);
  ORB_XAM_EXPORT(NetDll_XNetQosRelease);
  RegisterExport<"__imp__NetDll_XNetQosListen", &AnswerFunctionFailed_entry>();
}

}  // namespace orb::xam
