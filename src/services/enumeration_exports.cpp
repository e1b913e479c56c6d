// XamEnumerate and the enumeration handle exports.
#include <vector>

#include "module/family_toolkit.h"
#include "module/result_codes.h"
#include "module/thunk.h"
#include "module/xam_state.h"
#include "services/enumerator.h"

namespace orb::xam {
namespace {

struct EnumerateOutcome {
  uint32_t win32 = 0;
  uint32_t hresult = 0;
  uint32_t count = 0;
  bool zero_completion_length = false;
};

// The buffer a read fills: items_per_call items.
uint64_t BatchBytes(const EnumeratorObject& enumerator) { return enumerator.items_per_call * enumerator.item_size; }

// The synchronous step, on the calling guest thread: the reader fills the guest buffer itself.
EnumerateOutcome EnumerateStep(XamState& state, uint32_t handle, uint8_t* buffer, uint32_t guest_buffer) {
  auto enumerator = LookupModuleObjectAs<EnumeratorObject>(*state.object_table, handle);
  if (!enumerator) return {X_ERROR_INVALID_HANDLE, X_E_INVALID_HANDLE};
  if (buffer == nullptr) return {X_ERROR_INVALID_PARAMETER, X_E_INVALIDARG};
  EnumerateOutcome outcome;
  // A buffer that would run past guest memory is refused.
  if (!GuestRangeUsable(guest_buffer, BatchBytes(*enumerator.object))) return {X_ERROR_INVALID_PARAMETER, X_E_INVALIDARG};
  outcome.win32 = enumerator->Read(guest_buffer, buffer, &outcome.count);
  outcome.hresult = HResultFromWin32(outcome.win32);
  outcome.zero_completion_length = enumerator->zero_completion_length;
  return outcome;
}

// The asynchronous step, on a dispatcher thread: the title may have freed the buffer since the
// call, so the reader fills host memory and the batch is written only while it is committed.
EnumerateOutcome EnumerateStepFromHost(XamState& state, uint32_t handle, uint32_t guest_buffer) {
  auto enumerator = LookupModuleObjectAs<EnumeratorObject>(*state.object_table, handle);
  if (!enumerator) return {X_ERROR_INVALID_HANDLE, X_E_INVALID_HANDLE};
  if (guest_buffer == 0) return {X_ERROR_INVALID_PARAMETER, X_E_INVALIDARG};
  const uint64_t bytes = BatchBytes(*enumerator.object);
  if (!GuestRangeUsable(guest_buffer, bytes)) return {X_ERROR_INVALID_PARAMETER, X_E_INVALIDARG};
  std::vector<uint8_t> staged(bytes);
  EnumerateOutcome outcome;
  outcome.win32 = enumerator->Read(guest_buffer, staged.data(), &outcome.count);
  outcome.hresult = HResultFromWin32(outcome.win32);
  outcome.zero_completion_length = enumerator->zero_completion_length;
  if (outcome.win32 == X_ERROR_SUCCESS) {
    WriteGuestFromHost(guest_buffer, staged.data(), static_cast<uint32_t>(bytes), "XamEnumerate");
  }
  return outcome;
}

}  // namespace

uint32_t XamEnumerate_entry(uint32_t handle, uint32_t /*flags*/, memory::MappedPtr<uint8_t> buffer,
                            uint32_t /*buffer_size*/, WordPtr items_returned, OverlappedPtr overlapped) {
  XamState* state = CurrentState();
  if (!overlapped) {
    // The step looks the handle up itself: one lookup per synchronous call.
    EnumerateOutcome outcome{X_ERROR_INVALID_HANDLE};
    if (state != nullptr) outcome = EnumerateStep(*state, handle, buffer.get(), buffer.guest_address());
    if (items_returned) *items_returned = outcome.win32 == X_ERROR_SUCCESS ? outcome.count : 0;
    return outcome.win32;
  }
  if (state == nullptr) return X_ERROR_INVALID_HANDLE;
  {
    auto enumerator = LookupModuleObjectAs<EnumeratorObject>(*state->object_table, handle);
    if (!enumerator) return X_ERROR_INVALID_HANDLE;
    // A buffer the worker could not write is refused now, as the synchronous path refuses it.
    // (A null buffer completes with the failure, as the synchronous step reports it.)
    if (buffer && !OutputsCommitted({{buffer.guest_address(), BatchBytes(*enumerator.object)}})) {
      return X_ERROR_INVALID_PARAMETER;
    }
  }
  const uint32_t guest_buffer = buffer.guest_address();
  state->overlapped->Dispatch(
      overlapped.guest_address(),
      [handle, guest_buffer]() {
        XamState* current = CurrentState();
        const EnumerateOutcome outcome = current != nullptr
                                             ? EnumerateStepFromHost(*current, handle, guest_buffer)
                                             : EnumerateOutcome{X_ERROR_INVALID_HANDLE, X_E_INVALID_HANDLE};
        kernel::CompletionRecord record;
        record.result = outcome.win32 != X_ERROR_SUCCESS ? X_ERROR_FUNCTION_FAILED : X_ERROR_SUCCESS;
        record.extended_error = outcome.hresult;
        record.length = outcome.zero_completion_length ? 0 : outcome.count;
        return record;
      },
      nullptr, nullptr);
  return X_ERROR_IO_PENDING;
}

uint32_t XamGetPrivateEnumStructureFromHandle_entry(uint32_t handle, memory::MappedPtr<be<uint32_t>> out) {
  XamState* state = CurrentState();
  if (state == nullptr) return X_STATUS_INVALID_HANDLE;
  if (!LookupModuleObjectAs<EnumeratorObject>(*state->object_table, handle)) return X_STATUS_INVALID_HANDLE;
  kernel::KernelObject* object = state->object_table->ResolveObject(handle);
  // A refusal carries no console code of its own: it is reported as not implemented.
  if (object == nullptr) return X_STATUS_NOT_IMPLEMENTED;
  const uint32_t block = object->GetBody();
  state->object_table->ReleaseObject(object);
  if (out) *out = block;
  return X_STATUS_SUCCESS;
}

ORB_XAM_EXPORT_FAMILY(Enumeration) {
  ORB_XAM_EXPORT(XamEnumerate);
  RegisterExport<"__imp__XamCreateEnumeratorHandle", &AnswerInvalidParameter_entry>();
  ORB_XAM_EXPORT_AS(XamGetPrivateEnumStructureFromHandle, kNtStatus);
}

}  // namespace orb::xam
