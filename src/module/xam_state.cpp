/*
 * Constructs and dismantles the state of a running title and keeps the atomic pointer through
 * which other code finds it. Construction fetches the kernel interfaces from the host and throws
 * if one is missing, so a finished state has them all. Destruction closes the prompts, withdraws
 * the pointer and only then frees the tracked guest memory. The lookup helpers turn handles into
 * objects after checking their type, and hold them by a counted reference or by a pin.
 */
#include "module/xam_state.h"

#include <stdexcept>

#include <fmt/format.h>

#include "base/app_factory.h"
#include "content/content_manager.h"
#include "io/ui_prompt.h"
#include "module/log_categories.h"
#include "services/app_manager.h"
#include "users/achievement_manager.h"
#include "users/user_profile.h"

namespace orb::xam {
namespace {

std::atomic<XamState*> g_current_state{nullptr};

template <class T>
T* FetchKernelInterface(const char* name, uint32_t version) {
  IInterfaceFactory* factory = detail::GetAppInterfaceFactory();
  if (factory == nullptr) throw std::runtime_error("the host has no application interface factory");
  // The cast is unchecked, so the name and version passed in must belong to exactly T.
  auto* found = static_cast<T*>(factory->CreateInterface(name, version));
  // Every export relies on these: a title cannot run without one.
  if (found == nullptr) throw std::runtime_error(fmt::format("the host offers no {} version {}", name, version));
  return found;
}

}  // namespace

// The acquire load pairs with the release store in PublishState: a thread that sees the pointer
// also sees the finished state behind it. The pointer is borrowed, as XAMTitleLifecycle owns the
// state.
XamState* CurrentState() { return g_current_state.load(std::memory_order_acquire); }
void PublishState(XamState* state) { g_current_state.store(state, std::memory_order_release); }

XamState::XamState(const XAMKernelInterfaces& kernel_interfaces)
    : kernel(kernel_interfaces),
      object_table(FetchKernelInterface<kernel::IObjectTable>("orb::kernel::IObjectTable", 2)),
      thread_registry(FetchKernelInterface<kernel::IThreadRegistry>("orb::kernel::IThreadRegistry", 2)),
      module_registry(FetchKernelInterface<kernel::IModuleRegistry>("orb::kernel::IModuleRegistry", 1)),
      notifier(FetchKernelInterface<kernel::INotificationBroadcaster>("orb::kernel::INotificationBroadcaster", 1)),
      overlapped(FetchKernelInterface<kernel::IOverlappedDispatcher>("orb::kernel::IOverlappedDispatcher", 1)),
      prompts(std::make_shared<PromptBoard>(*this)) {}

XamState::~XamState() {
  // Waiters of open prompts are released while the state is still published (an answer being
  // stored at this moment still reaches guest memory).
  prompts->Close();
  XamState* self = this;
  // Clears the pointer only if it still names this state. On a restart StartTitle has already
  // published the successor, so the exchange fails and the successor stays current.
  g_current_state.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
  {
    std::lock_guard lock(allocations_lock);
    for (const auto& [address, size] : guest_allocations) kernel.guest_memory->Free(address, 0);
    guest_allocations.clear();
  }
  input_subscription = ScopeGuard();
  launch_data.clear();
  launch_data.shrink_to_fit();
  launch_path.clear();
  launch_path.shrink_to_fit();
  // Managers and apps are destroyed here, in reverse order of construction, by the members
  // that own them; the kernel copy (content root) goes last with the object.
}

uint32_t XamState::AllocateTracked(uint32_t size) {
  const uint32_t address = kernel.guest_memory->Allocate(size, 32, 1);
  // Zero means the host could not allocate; it is passed on to the caller and never enters the
  // map.
  if (address == 0) return 0;
  std::lock_guard lock(allocations_lock);
  guest_allocations.emplace(address, size);
  return address;
}

bool XamState::FreeTracked(uint32_t address) {
  {
    std::lock_guard lock(allocations_lock);
    // Erasing under the lock decides who frees: of two threads with the same address, one finds
    // the entry and the other gets false. The entry must go before the block does, or the host
    // could hand the address out again while the old entry still blocks the new emplace.
    if (guest_allocations.erase(address) == 0) return false;
  }
  kernel.guest_memory->Free(address, 0);
  return true;
}

kernel::IModuleObject* FindTitleModule(kernel::IModuleRegistry* modules, kernel::IObjectTable* objects,
                                       kernel::ObjectRef& ref) {
  if (modules == nullptr || objects == nullptr) return nullptr;
  const std::optional<uint32_t> handle = modules->GetTitleModule();
  if (!handle || *handle == 0) return nullptr;
  ref = objects->Lookup(*handle);
  if (!ref || ref->GetType() != kernel::ObjectType::kModule) return nullptr;
  return ref->GetModule();
}

void CloseHandleStep(kernel::IObjectTable& table, uint32_t handle) {
  auto closed = table.CloseHandle(handle);
  if (!closed) ORB_LOG(SystemLog(), Level::kError, "Handle {:08X} did not close, {}", handle, closed.error().message);
}

void LogTeardownFailure(log::LogCategory& category, const char* what) {
  // RunTeardownStep passes null for an exception that does not derive from std::exception and so
  // has no text.
  if (what != nullptr) {
    ORB_LOG(category, Level::kCritical, "teardown step failed, {}", what);
  } else {
    ORB_LOG(category, Level::kCritical, "teardown step failed, unknown exception");
  }
}

ModuleObjectRef LookupModuleObject(kernel::IObjectTable& table, uint32_t handle, uint32_t tag) {
  kernel::ObjectRef ref = table.Lookup(handle);
  if (!ref || ref->GetType() != kernel::ObjectType::kModuleOwned) return {};
  kernel::IXAMObject* object = ref->GetXAMObject();
  // The tag is what makes the static_cast in LookupModuleObjectAs valid, so an object with another
  // tag must not get past this line.
  if (object == nullptr || object->GetTag() != tag) return {};
  return {std::move(ref), object};
}

PinnedModuleObject PinModuleObject(kernel::IObjectTable& table, uint32_t handle, uint32_t tag) {
  kernel::KernelObject* pinned = table.ResolveObject(handle);
  if (pinned == nullptr) return {};
  kernel::IXAMObject* object =
      pinned->GetType() == kernel::ObjectType::kModuleOwned ? pinned->GetXAMObject() : nullptr;
  if (object == nullptr || object->GetTag() != tag) {
    // A pin has no owner until a PinnedModuleObject takes it, so this path has to give it back by
    // hand. On success the returned object's destructor does so.
    table.ReleaseObject(pinned);
    return {};
  }
  return {&table, pinned, object};
}

}  // namespace orb::xam
