/*
 * Signals kernel events by guest handle. SetKernelEvent and ResetKernelEvent share one helper,
 * which resolves the handle through FindKernelEvent and acts only on an event it finds.
 */
#include "net/guest_events.h"

#include "base/event.h"

namespace orb::xam {
namespace {

bool SignalKernelEvent(kernel::IObjectTable& table, uint32_t handle, bool set) {
  // Holds the object until Set or Reset has returned, so closing the handle meanwhile cannot
  // destroy the event under the call.
  kernel::ObjectRef ref;
  platform::Event* event = FindKernelEvent(table, handle, ref);
  if (event == nullptr) return false;
  if (set) {
    event->Set();
  } else {
    event->Reset();
  }
  return true;
}

}  // namespace

platform::Event* FindKernelEvent(kernel::IObjectTable& table, uint32_t handle, kernel::ObjectRef& ref) {
  if (handle == 0) return nullptr;
  ref = table.Lookup(handle);
  if (!ref || ref->GetType() != kernel::ObjectType::kEvent) return nullptr;
  return ref->GetEvent();
}

bool SetKernelEvent(kernel::IObjectTable& table, uint32_t handle) { return SignalKernelEvent(table, handle, true); }

bool ResetKernelEvent(kernel::IObjectTable& table, uint32_t handle) { return SignalKernelEvent(table, handle, false); }

}  // namespace orb::xam
