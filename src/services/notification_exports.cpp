// Notification listeners: created through the host's broadcaster, polled by the title.
#include <algorithm>

#include "module/family_toolkit.h"
#include "module/result_codes.h"
#include "module/thunk.h"
#include "module/xam_state.h"
#include "services/notifications.h"

namespace orb::xam {

namespace {

// Both create exports end here. A handle of 0 tells the title that no listener was made; only the
// mask and the capped version are passed to the notifier, while is_system goes to the log.
uint32_t CreateListener(uint64_t mask, uint32_t is_system, uint32_t max_version) {
  XamState* state = CurrentState();
  if (state == nullptr) return 0;
  // A title asking for a version above 10 is not refused: 12 becomes 10, and the log lines show
  // the capped value.
  const uint32_t version = std::min(max_version, kMaxNotificationVersion);
  auto handle = state->notifier->CreateListener(mask, version);
  if (!handle) return 0;
  ORB_LOG(XamLog(), Level::kInfo, "XamNotifyCreateListener(mask={:#018x}, is_system={}, max_version={}) -> handle={:08X}",
          mask, is_system, version, *handle);
  ORB_XAM_NET_LOG(Level::kWarning, "XamNotifyCreateListener mask {:016X} max_version {} -> {:08X}", mask, version,
                  *handle);
  return *handle;
}

}  // namespace

uint32_t XamNotifyCreateListener_entry(uint64_t mask, uint32_t max_version) {
  return CreateListener(mask, 0, max_version);
}

uint32_t XamNotifyCreateListenerInternal_entry(uint64_t mask, uint32_t is_system, uint32_t max_version) {
  return CreateListener(mask, is_system, max_version);
}

uint32_t XNotifyGetNext_entry(uint32_t handle, uint32_t match, memory::MappedPtr<be<uint32_t>> id_out,
                              memory::MappedPtr<be<uint32_t>> param_out) {
  // The param is cleared before the id pointer is checked, so it reads 0 on each early return.
  // Without an id pointer the call ends before dequeuing, and no notification is lost.
  if (param_out) *param_out = 0;
  if (!id_out) return 0;
  *id_out = 0;
  XamState* state = CurrentState();
  if (state == nullptr) return 0;
  kernel::ObjectRef ref = state->object_table->Lookup(handle);
  // The handle may name another kind of object, so the type is checked before the listener is
  // used. A bad handle looks the same to the title as an empty queue: 0.
  if (!ref || ref->GetType() != kernel::ObjectType::kListener || ref->GetListener() == nullptr) return 0;
  kernel::INotificationListener* listener = ref->GetListener();
  uint32_t id = 0;
  uint32_t param = 0;
  bool ok;
  // A non-zero match asks for that one id. DequeueMatching hands back only the param, so the id is
  // filled in from match; it is reported only if something was dequeued.
  if (match != 0) {
    ok = listener->DequeueMatching(match, &param);
    id = match;
  } else {
    ok = listener->DequeueNext(&id, &param);
  }
  *id_out = ok ? id : 0;
  if (param_out) *param_out = ok ? param : 0;
  if (ok) {
    ORB_LOG(XamLog(), Level::kDebug, "XNotifyGetNext({:08X}, {:08X}) -> id={:#x}, param={}", handle, match, id, param);
    ORB_XAM_NET_LOG(Level::kWarning, "XNotifyGetNext handle {:08X} match {:08X} -> id {:08X} param {:08X}", handle,
                    match, id, param);
  }
  return ok ? 1 : 0;
}

ORB_XAM_EXPORT_FAMILY(Notification) {
  ORB_XAM_EXPORT_AS(XamNotifyCreateListener, kZero);
  ORB_XAM_EXPORT_AS(XamNotifyCreateListenerInternal, kZero);
  ORB_XAM_EXPORT_AS(XNotifyGetNext, kZero);
  RegisterExport<"__imp__XNotifyDelayUI", &Answer0_entry>();
  RegisterExport<"__imp__XNotifyPositionUI", &AnswerUnchanged_entry>();
}

}  // namespace orb::xam
