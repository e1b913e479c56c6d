/*
 * Connects guest calls to the running title's state, which each helper that needs it fetches with
 * CurrentState() and tests for null. With no title, completions and notifications do nothing, the
 * commit check answers false, and a write is logged and dropped. An asynchronous request passes
 * OutputsCommitted first, its worker then writes through WriteGuestFromHost, and
 * CompleteOverlapped delivers the result.
 */
#include "module/family_toolkit.h"

#include "host/services.h"
#include "module/result_codes.h"
#include "module/xam_state.h"
#include "services/enumerator.h"

namespace orb::xam {

void CompleteOverlapped(uint32_t overlapped, const kernel::CompletionRecord& record) {
  if (XamState* state = CurrentState()) state->overlapped->Complete(overlapped, record);
}

uint32_t CompleteNow(OverlappedPtr overlapped, uint32_t result, std::optional<uint32_t> extended_error,
                     std::optional<uint32_t> length) {
  // With an overlapped, even a result of 0 comes back as 997, and the 0 itself travels only in the
  // completion record.
  if (!overlapped) return result;
  CompleteOverlapped(overlapped.guest_address(), kernel::CompletionRecord{result, extended_error, length});
  return X_ERROR_IO_PENDING;
}

bool OutputsCommitted(std::initializer_list<GuestOutput> outputs) {
  XamState* state = CurrentState();
  if (state == nullptr || state->kernel.guest_memory == nullptr) return false;
  for (const GuestOutput& output : outputs) {
    // The address is tested before the size, so an absent output such as {0, 16} passes.
    if (output.address == 0) continue;
    if (!state->kernel.guest_memory->IsRangeCommitted(output.address, output.size)) return false;
  }
  return true;
}

bool WriteGuestFromHost(uint32_t address, const void* data, uint32_t size, const char* what) {
  XamState* state = CurrentState();
  if (state != nullptr && state->kernel.guest_memory != nullptr &&
      state->kernel.guest_memory->WriteCommitted(address, data, size)) {
    return true;
  }
  ORB_LOG(XamLog(), Level::kWarning, "{}: guest memory at {:08X} ({} bytes) is gone, the write is dropped", what,
          address, size);
  return false;
}

bool WriteGuestWordFromHost(uint32_t address, uint32_t value, const char* what) {
  const be<uint32_t> word = value;
  return WriteGuestFromHost(address, &word, sizeof(word), what);
}

std::optional<uint32_t> EnumeratorBufferSize(uint64_t items, uint64_t item_size) {
  // Dividing first keeps the 64-bit product from overflowing. With item_size 0x10000 the quotient
  // is 0xFFFF, so 0xFFFF items pass and 0x10000 are refused; a zero item_size skips the division
  // and gives 0.
  if (item_size != 0 && items > 0xFFFFFFFFull / item_size) return std::nullopt;
  return static_cast<uint32_t>(items * item_size);
}

uint32_t CreateListEnumerator(const ListEnumeratorInit& init, StaticItemList items, WordPtr handle_out) {
  // Reads the list before std::move below hands it over; only the fit matters here, the size is
  // discarded.
  if (!EnumeratorBufferSize(items.items_per_call(), items.item_size())) return X_E_INVALIDARG;
  uint32_t handle = 0;
  void* private_area = nullptr;
  const uint32_t status = CreateEnumerator(&handle, init.block, MakeListEnumerator(std::move(items)),
                                           init.private_size, init.private_size != 0 ? &private_area : nullptr);
  if (status == X_STATUS_NO_MEMORY) return X_ERROR_NOT_ENOUGH_MEMORY;
  // NTSTATUS errors have the top bit set, so as signed values they are negative.
  if (static_cast<int32_t>(status) < 0) return status;
  if (init.fill_private != nullptr && private_area != nullptr) {
    init.fill_private(static_cast<uint8_t*>(private_area), handle);
  }
  *handle_out = handle;
  return X_ERROR_SUCCESS;
}

void BroadcastNotification(uint32_t id, uint32_t parameter) {
  if (XamState* state = CurrentState()) state->notifier->Broadcast(id, parameter);
}

}  // namespace orb::xam
