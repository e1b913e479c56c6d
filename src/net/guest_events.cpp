#include "net/guest_events.h"

#include "base/event.h"

namespace orb::xam {

platform::Event* FindKernelEvent(kernel::IObjectTable& table, uint32_t handle, kernel::ObjectRef& ref) {
  if (handle == 0) return nullptr;
  ref = table.Lookup(handle);
  if (!ref || ref->GetType() != kernel::ObjectType::kEvent) return nullptr;
  return ref->GetEvent();
}

bool SetKernelEvent(kernel::IObjectTable& table, uint32_t handle) {
  kernel::ObjectRef ref;
  platform::Event* event = FindKernelEvent(table, handle, ref);
  if (event == nullptr) return false;
  event->Set();
  return true;
}

bool ResetKernelEvent(kernel::IObjectTable& table, uint32_t handle) {
  kernel::ObjectRef ref;
  platform::Event* event = FindKernelEvent(table, handle, ref);
  if (event == nullptr) return false;
  event->Reset();
  return true;
}

}  // namespace orb::xam
