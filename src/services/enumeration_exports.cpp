// XamEnumerate and the enumeration handle exports.
#include <vector>

#include "module/family_toolkit.h"
#include "module/result_codes.h"
#include "module/thunk.h"
#include "module/xam_state.h"
#include "services/enumerator.h"

namespace orb::xam {
namespace {

// What a read of the handle gave: the Win32 code and the item count, packed in one word so the
// result travels in one register (the HRESULT follows from the code).
class EnumerateOutcome {
 public:
  constexpr EnumerateOutcome() = default;
  constexpr explicit EnumerateOutcome(uint32_t win32, uint32_t count = 0)
      : bits_(win32 | (static_cast<uint64_t>(count) << 32)) {}
  constexpr uint32_t win32() const { return static_cast<uint32_t>(bits_); }
  constexpr uint32_t count() const { return static_cast<uint32_t>(bits_ >> 32); }
  constexpr uint32_t hresult() const { return HResultFromWin32(win32()); }

 private:
  uint64_t bits_ = 0;
};
static_assert(sizeof(EnumerateOutcome) == 8);
static_assert(EnumerateOutcome(X_ERROR_INVALID_HANDLE).hresult() == X_E_INVALID_HANDLE);
static_assert(EnumerateOutcome(X_ERROR_INVALID_PARAMETER).hresult() == X_E_INVALIDARG);

// The buffer a read fills: items_per_call items.
uint64_t BatchBytes(const EnumeratorObject& enumerator) { return enumerator.items_per_call * enumerator.item_size; }

// The synchronous step, on the calling guest thread: the reader fills the guest buffer itself.
// The enumerator is pinned for the read, not counted.
EnumerateOutcome EnumerateStep(XamState& state, uint32_t handle, uint8_t* buffer, uint32_t guest_buffer) {
  auto enumerator = PinModuleObjectAs<EnumeratorObject>(*state.object_table, handle);
  if (!enumerator) return EnumerateOutcome(X_ERROR_INVALID_HANDLE);
  if (buffer == nullptr) return EnumerateOutcome(X_ERROR_INVALID_PARAMETER);
  // A buffer that would run past guest memory is refused.
  if (!GuestRangeUsable(guest_buffer, BatchBytes(*enumerator.object))) return EnumerateOutcome(X_ERROR_INVALID_PARAMETER);
  uint32_t count = 0;
  const uint32_t win32 = enumerator->Read(guest_buffer, buffer, &count);
  return EnumerateOutcome(win32, count);
}

// The asynchronous step, on a dispatcher thread: the title may have freed the buffer since the
// call, so the reader fills host memory and the batch is written only while it is committed.
kernel::CompletionRecord EnumerateStepFromHost(XamState& state, uint32_t handle, uint32_t guest_buffer) {
  kernel::CompletionRecord record;
  auto failed = [&](uint32_t win32) {
    record.result = X_ERROR_FUNCTION_FAILED;
    record.extended_error = HResultFromWin32(win32);
    record.length = 0;
    return record;
  };
  auto enumerator = PinModuleObjectAs<EnumeratorObject>(*state.object_table, handle);
  if (!enumerator) return failed(X_ERROR_INVALID_HANDLE);
  if (guest_buffer == 0) return failed(X_ERROR_INVALID_PARAMETER);
  const uint64_t bytes = BatchBytes(*enumerator.object);
  if (!GuestRangeUsable(guest_buffer, bytes)) return failed(X_ERROR_INVALID_PARAMETER);
  std::vector<uint8_t> staged(bytes);
  uint32_t count = 0;
  const uint32_t win32 = enumerator->Read(guest_buffer, staged.data(), &count);
  if (win32 != X_ERROR_SUCCESS) return failed(win32);
  WriteGuestFromHost(guest_buffer, staged.data(), static_cast<uint32_t>(bytes), "XamEnumerate");
  record.result = X_ERROR_SUCCESS;
  record.extended_error = 0;
  record.length = enumerator->zero_completion_length ? 0 : count;
  return record;
}

}  // namespace

uint32_t XamEnumerate_entry(uint32_t handle, uint32_t /*flags*/, memory::MappedPtr<uint8_t> buffer,
                            uint32_t /*buffer_size*/, WordPtr items_returned, OverlappedPtr overlapped) {
  XamState* state = CurrentState();
  if (!overlapped) {
    // The step looks the handle up itself: one lookup per synchronous call.
    const EnumerateOutcome outcome = state != nullptr ? EnumerateStep(*state, handle, buffer.get(), buffer.guest_address())
                                                      : EnumerateOutcome(X_ERROR_INVALID_HANDLE);
    if (items_returned) *items_returned = outcome.win32() == X_ERROR_SUCCESS ? outcome.count() : 0;
    return outcome.win32();
  }
  if (state == nullptr) return X_ERROR_INVALID_HANDLE;
  {
    auto enumerator = PinModuleObjectAs<EnumeratorObject>(*state->object_table, handle);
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
        if (current == nullptr) {
          kernel::CompletionRecord record;
          record.result = X_ERROR_FUNCTION_FAILED;
          record.extended_error = X_E_INVALID_HANDLE;
          record.length = 0;
          return record;
        }
        return EnumerateStepFromHost(*current, handle, guest_buffer);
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
