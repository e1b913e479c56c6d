// XMsg: numbered messages to the system apps, and XOVERLAPPED results.
#include "host/kernel.h"
#include "module/family_toolkit.h"
#include "module/result_codes.h"
#include "module/thunk.h"
#include "module/xam_state.h"
#include "services/app_manager.h"

namespace orb::xam {
namespace {

constexpr uint32_t kWaitReasonExecutive = 0;
constexpr uint32_t kWaitReasonMessageReply = 3;  // what the console waits with for a message's reply
constexpr uint32_t kKernelMode = 0;
constexpr uint32_t kUserMode = 1;

// Does nothing when the caller is not on a guest thread.
void SetLastError(XamState& state, uint32_t error) {
  if (kernel::IGuestThread* thread = state.thread_registry->CurrentThread()) thread->SetLastError(error);
}

// X_E_NOTFOUND here can mean that there is no state, no app manager, or that the dispatch itself
// answered so. Callers that need to tell a missing app apart ask AppMissing afterwards.
uint32_t DispatchOrNotFound(bool sync, uint32_t app, uint32_t message, uint32_t buffer, uint32_t length) {
  XamState* state = CurrentState();
  if (state == nullptr || state->app_manager == nullptr) return X_E_NOTFOUND;
  return sync ? state->app_manager->DispatchMessageSync(app, message, buffer, length)
              : state->app_manager->DispatchMessageAsync(app, message, buffer, length);
}

// Whether no app with that id is there to answer (a handler's own 0x80070490 is its answer).
bool AppMissing(uint32_t app) {
  XamState* state = CurrentState();
  return state == nullptr || state->app_manager == nullptr || !state->app_manager->HasApp(app);
}

// Reads the result inside the callback given to Query, so both reads in XamGetOverlappedResult go
// the same way. The pointer must not be null, as the callback dereferences it.
uint32_t ReadOverlappedResult(XamState& state, X_OVERLAPPED* overlapped) {
  return state.overlapped->Query([overlapped] { return static_cast<uint32_t>(overlapped->result); });
}

}  // namespace

uint32_t XMsgInProcessCall_entry(uint32_t app, uint32_t message, uint32_t buffer, uint32_t length) {
  const uint32_t result = DispatchOrNotFound(true, app, message, buffer, length);
  // The check only decides whether to log; the title gets the dispatch result unchanged.
  if (result == X_E_NOTFOUND && AppMissing(app)) {
    ORB_LOG(XamLog(), Level::kCritical, "XMsgInProcessCall: app {:08X} undefined", app);
  }
  return result;
}

uint32_t XMsgSystemProcessCall_entry(uint32_t app, uint32_t message, uint32_t buffer, uint32_t length) {
  const uint32_t result = DispatchOrNotFound(false, app, message, buffer, length);
  if (result == X_E_NOTFOUND && AppMissing(app)) {
    ORB_LOG(XamLog(), Level::kCritical, "XMsgSystemProcessCall: app {:08X} undefined", app);
  }
  return result;
}

// Reports through the overlapped when there is one, else through the return value. For a missing
// app, an overlapped is completed with X_E_INVALIDARG and the call returns X_ERROR_IO_PENDING;
// without one, the call returns X_E_INVALIDARG and the last error stays X_ERROR_NOT_FOUND.
uint32_t XMsgStartIORequestEx_entry(uint32_t app, uint32_t message, OverlappedPtr overlapped,
                                    uint32_t buffer, uint32_t length) {
  XamState* state = CurrentState();
  uint32_t result = DispatchOrNotFound(false, app, message, buffer, length);
  if (result == X_E_NOTFOUND && AppMissing(app)) {
    ORB_LOG(XamLog(), Level::kCritical, "XMsgStartIORequestEx: app {:08X} undefined", app);
    if (state) SetLastError(*state, X_ERROR_NOT_FOUND);
    // Only a missing app is turned into X_E_INVALIDARG; a handler's own X_E_NOTFOUND goes on as it
    // is.
    result = X_E_INVALIDARG;
  }
  if (overlapped && state) {
    // The result is stored before the call returns, so the title is told "pending" and finds the
    // outcome, even a failure, in the overlapped.
    CompleteNow(overlapped, result);
    // Replaces the X_ERROR_NOT_FOUND that the missing-app branch may have set.
    SetLastError(*state, X_ERROR_SUCCESS);
    return X_ERROR_IO_PENDING;
  }
  // A failure without an overlapped is returned with the last error left alone.
  if (result != X_ERROR_SUCCESS && result != X_ERROR_IO_PENDING) return result;
  if (state) SetLastError(*state, X_ERROR_SUCCESS);
  return result;
}

uint32_t XMsgStartIORequest_entry(uint32_t app, uint32_t message, OverlappedPtr overlapped,
                                  uint32_t buffer, uint32_t length) {
  return XMsgStartIORequestEx_entry(app, message, overlapped, buffer, length);
}

uint32_t XMsgCancelIORequest_entry(OverlappedPtr overlapped, uint32_t wait) {
  XamState* state = CurrentState();
  if (wait != 0 && overlapped && state) {
    const uint32_t event = overlapped->event;
    // Without an event there is nothing to wait on. The wait's own status is dropped, so the
    // answer is success either way.
    if (event != 0) {
      state->thread_registry->WaitService().WaitForHandle(event, kWaitReasonExecutive, kKernelMode, true, nullptr);
    }
  }
  return X_ERROR_SUCCESS;
}

uint32_t XMsgCompleteIORequest_entry(OverlappedPtr overlapped, uint32_t result, uint32_t extended,
                                     uint32_t length) {
  CompleteOverlapped(overlapped.guest_address(), kernel::CompletionRecord{result, extended, length});
  return X_ERROR_SUCCESS;
}

// The third argument (the wait flag) is not read: a pending request with an event is always waited for.
uint32_t XamGetOverlappedResult_entry(OverlappedPtr overlapped,
                                      WordPtr result_out) {
  XamState* state = CurrentState();
  if (!overlapped || state == nullptr) return X_ERROR_INVALID_PARAMETER;
  uint32_t status = ReadOverlappedResult(*state, overlapped.get());
  if (status == X_ERROR_IO_PENDING) {
    const uint32_t event = overlapped->event;
    // A pending request without an event cannot be waited for, so the caller gets the length as it
    // stands and has to ask again.
    if (event == 0) {
      if (result_out) *result_out = static_cast<uint32_t>(overlapped->length);
      return X_ERROR_IO_INCOMPLETE;
    }
    const uint32_t wait = state->thread_registry->WaitService().WaitForHandle(event, kWaitReasonMessageReply, kUserMode,
                                                                              false, nullptr);
    // NTSTATUS errors and warnings have the top bit set and so are negative as int32_t. A failed
    // wait such as 0xC0000008 is returned as its Win32 code, 6, and not as the request's result.
    if (static_cast<int32_t>(wait) < 0) {
      const uint32_t error = kernel::xboxkrnl::RtlNtStatusToDosError(wait);
      if (static_cast<int32_t>(error) >= 0 && result_out) *result_out = static_cast<uint32_t>(overlapped->length);
      return error;
    }
    // The status read before the wait still says pending, so it must be read again for the final
    // result.
    status = ReadOverlappedResult(*state, overlapped.get());
  }
  // A failed HRESULT such as 0x80070490 is negative and leaves result_out untouched; a Win32 code
  // such as 18 is not, so the length is written along with it.
  if (static_cast<int32_t>(status) >= 0 && result_out) *result_out = static_cast<uint32_t>(overlapped->length);
  return status;
}

ORB_XAM_EXPORT_FAMILY(Message) {
  ORB_XAM_EXPORT_AS(XMsgInProcessCall, kHResult);
  ORB_XAM_EXPORT_AS(XMsgSystemProcessCall, kHResult);
  ORB_XAM_EXPORT_AS(XMsgStartIORequestEx, kHResult);
  ORB_XAM_EXPORT_AS(XMsgStartIORequest, kHResult);
  ORB_XAM_EXPORT(XMsgCancelIORequest);
  ORB_XAM_EXPORT(XMsgCompleteIORequest);
  ORB_XAM_EXPORT(XamGetOverlappedResult);
}

}  // namespace orb::xam
