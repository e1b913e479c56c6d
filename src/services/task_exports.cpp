// XAM tasks: a title routine run on a new guest thread, and thread-notification routines.
#include "module/family_toolkit.h"
#include "module/result_codes.h"
#include "module/thunk.h"
#include "module/xam_state.h"

namespace orb::xam {

inline constexpr uint32_t kTaskHandle = 12345;  // the title never sees the real thread handle

// Starts the routine on a new guest thread and returns without waiting for it. The out handle is
// optional and receives the fixed value before the thread is created.
uint32_t XamTaskSchedule_entry(uint32_t routine, uint32_t context, uint32_t /*unused*/,
                               memory::MappedPtr<be<uint32_t>> handle_out) {
  if (handle_out) *handle_out = kTaskHandle;
  XamState* state = CurrentState();
  if (state == nullptr) return X_STATUS_INVALID_HANDLE;
  uint32_t thread = 0;
  auto created = state->thread_registry->CreateThread(routine, context);
  if (!created) {
    // Just a status with the top bit set, negative as a signed number, fails the call. Another
    // status leaves `thread` at 0 and the task is still reported as scheduled.
    const uint32_t status = kernel::ToXStatus(created.error(), X_STATUS_NOT_IMPLEMENTED);
    if (static_cast<int32_t>(status) < 0) {
      ORB_LOG(XamLog(), Level::kCritical, "XAM task creation failed: {:08X}", status);
      return status;
    }
  } else {
    thread = *created;
  }
  if (thread != 0) {
    // The title holds only the fixed value and could never close the real handle, so it is closed
    // here at once; keeping it would leak one handle per task.
    RunTeardownStep(SystemLog(), [&] { CloseHandleStep(*state->object_table, thread); });
  }
  ORB_LOG(XamLog(), Level::kInfo, "XAM task ({:08X}) scheduled asynchronously", routine);
  return X_STATUS_SUCCESS;
}

uint32_t XamTaskCloseHandle_entry(uint32_t handle) {
  ORB_LOG(XamLog(), Level::kError, "unimplemented: XamTaskCloseHandle({:#x})", handle);
  return X_ERROR_SUCCESS;
}

void XRegisterThreadNotifyRoutine_entry(uint32_t record, uint32_t register_flag) {
  XamState* state = CurrentState();
  if (state == nullptr) return;
  // One export serves both directions: a nonzero flag registers the record and 0 removes it. The
  // registry's result is dropped because the title gets no return value.
  if (register_flag != 0) {
    (void)state->thread_registry->RegisterThreadNotification(record);
  } else {
    (void)state->thread_registry->UnregisterThreadNotification(record);
  }
}

ORB_XAM_EXPORT_FAMILY(Task) {
  ORB_XAM_EXPORT_AS(XamTaskSchedule, kNtStatus);
  RegisterExport<"__imp__XamTaskShouldExit", &Answer0_entry>();
  ORB_XAM_EXPORT(XamTaskCloseHandle);
  ORB_XAM_EXPORT(XRegisterThreadNotifyRoutine);
}

}  // namespace orb::xam
