#pragma once
// The per-title state, published through one global pointer that every export reads.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/scope_guard.h"
#include "host/kernel.h"
#include "host/services.h"
#include "host/xam.h"

namespace orb::xam {

class AppManager;
class UserProfile;
class ContentManager;
class AchievementManager;
class PromptBoard;

class XamState {
 public:
  explicit XamState(const XAMKernelInterfaces& kernel_interfaces);
  ~XamState();
  XamState(const XamState&) = delete;
  XamState& operator=(const XamState&) = delete;

  // Tracked guest allocations (the XAM heap): blocks of guest_memory freed at title stop.
  uint32_t AllocateTracked(uint32_t size);
  // False (and no host call) when the address is not tracked.
  bool FreeTracked(uint32_t address);

  uint8_t* membase() const { return kernel.membase; }

  XAMKernelInterfaces kernel;
  kernel::IObjectTable* object_table = nullptr;
  kernel::IThreadRegistry* thread_registry = nullptr;
  kernel::IModuleRegistry* module_registry = nullptr;
  kernel::INotificationBroadcaster* notifier = nullptr;
  kernel::IOverlappedDispatcher* overlapped = nullptr;
  std::unique_ptr<AppManager> app_manager;
  std::unique_ptr<UserProfile> user_profile;
  std::unique_ptr<ContentManager> content_manager;
  std::unique_ptr<AchievementManager> achievement_manager;
  std::mutex allocations_lock;
  std::unordered_map<uint32_t, uint32_t> guest_allocations;
  input::IInputSystem* input_system = nullptr;
  uint32_t online_schema = 0;
  ui::IUISystem* ui_system = nullptr;
  VideoMode video_mode{};
  uint8_t language = 1;
  // Guards online_schema and the launch members against concurrent guest calls.
  std::mutex system_info_lock;
  bool launch_data_present = false;
  std::vector<uint8_t> launch_data;
  uint32_t launch_flags = 0;
  std::string launch_path;
  std::array<uint8_t, 13> xnet_startup_params{};
  std::atomic<int32_t> open_dialog_count{0};
  // The open host prompts; closed (every waiter released) before host systems detach and at
  // title stop. Shared with the dispatcher works of asynchronous dialogs.
  std::shared_ptr<PromptBoard> prompts;
  std::atomic<int32_t> get_state_log_count{0};
  ScopeGuard input_subscription;
};

// The running title's state, or null while no title runs.
XamState* CurrentState();
void PublishState(XamState* state);

// The running title's executable module, kept alive by `ref`; null when no title module runs.
kernel::IModuleObject* FindTitleModule(kernel::IModuleRegistry* modules, kernel::IObjectTable* objects,
                                       kernel::ObjectRef& ref);

// Closes a handle through the object table; a refusal is logged, never thrown.
void CloseHandleStep(kernel::IObjectTable& table, uint32_t handle);

// Runs a teardown step; an exception is logged on `category` at level 5 and swallowed.
template <class Step>
void RunTeardownStep(log::LogCategory& category, Step&& step);
void LogTeardownFailure(log::LogCategory& category, const char* what);

template <class Step>
void RunTeardownStep(log::LogCategory& category, Step&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    LogTeardownFailure(category, e.what());
  } catch (...) {
    LogTeardownFailure(category, nullptr);
  }
}

// A module-owned object by handle: the reference qualifies only when the object is of type 10,
// has its IXAMObject and carries the expected tag; otherwise the result is empty.
struct ModuleObjectRef {
  kernel::ObjectRef ref;
  kernel::IXAMObject* object = nullptr;
  explicit operator bool() const { return object != nullptr; }
};
ModuleObjectRef LookupModuleObject(kernel::IObjectTable& table, uint32_t handle, uint32_t tag);

template <class T>
struct TypedModuleObject {
  kernel::ObjectRef ref;
  T* object = nullptr;
  explicit operator bool() const { return object != nullptr; }
  T* operator->() const { return object; }
};
template <class T>
TypedModuleObject<T> LookupModuleObjectAs(kernel::IObjectTable& table, uint32_t handle) {
  ModuleObjectRef found = LookupModuleObject(table, handle, T::kTag);
  if (!found) return {};
  return {std::move(found.ref), static_cast<T*>(found.object)};
}

// A module-owned object held by a pin of the object table (ResolveObject) instead of a counted
// reference: it stays alive, even when its handle closes meanwhile, until the holder goes.
// For paths a title calls in loops: a pin need not touch a count shared with other threads.
class PinnedModuleObject {
 public:
  PinnedModuleObject() = default;
  PinnedModuleObject(kernel::IObjectTable* table, kernel::KernelObject* pinned, kernel::IXAMObject* object)
      : table_(table), pinned_(pinned), object_(object) {}
  PinnedModuleObject(PinnedModuleObject&& other) noexcept
      : table_(other.table_), pinned_(std::exchange(other.pinned_, nullptr)), object_(std::exchange(other.object_, nullptr)) {}
  PinnedModuleObject& operator=(PinnedModuleObject&& other) noexcept {
    if (this != &other) {
      Release();
      table_ = other.table_;
      pinned_ = std::exchange(other.pinned_, nullptr);
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  PinnedModuleObject(const PinnedModuleObject&) = delete;
  PinnedModuleObject& operator=(const PinnedModuleObject&) = delete;
  ~PinnedModuleObject() { Release(); }

  kernel::IXAMObject* object() const { return object_; }
  kernel::KernelObject* kernel_object() const { return pinned_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  void Release() {
    if (pinned_ != nullptr) table_->ReleaseObject(std::exchange(pinned_, nullptr));
    object_ = nullptr;
  }
  kernel::IObjectTable* table_ = nullptr;
  kernel::KernelObject* pinned_ = nullptr;
  kernel::IXAMObject* object_ = nullptr;
};
// Empty unless the object is of type 10, has its IXAMObject and carries the tag (the pin is
// given back at once then).
PinnedModuleObject PinModuleObject(kernel::IObjectTable& table, uint32_t handle, uint32_t tag);

template <class T>
struct PinnedModuleObjectAs {
  PinnedModuleObject pin;
  T* object = nullptr;
  explicit operator bool() const { return object != nullptr; }
  T* operator->() const { return object; }
};
template <class T>
PinnedModuleObjectAs<T> PinModuleObjectAs(kernel::IObjectTable& table, uint32_t handle) {
  PinnedModuleObject found = PinModuleObject(table, handle, T::kTag);
  if (!found) return {};
  T* object = static_cast<T*>(found.object());
  return {std::move(found), object};
}

}  // namespace orb::xam
