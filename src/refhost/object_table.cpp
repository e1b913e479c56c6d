#include "refhost/object_table.h"

#include <utility>

#include <fmt/format.h>

#include "base/event.h"
#include "host/file_system.h"
#include "refhost/guest_memory.h"

namespace orb::refhost {
namespace {

constexpr uint32_t kBodyAlignment = 16;
constexpr uint32_t kVirtualHeapFlag = 1;

class EventObject final : public HostObject {
 public:
  EventObject(bool manual_reset, bool initial_state)
      : HostObject(kernel::ObjectType::kEvent),
        manual_reset_(manual_reset),
        event_(manual_reset ? platform::Event::CreateManualResetEvent(initial_state)
                            : platform::Event::CreateAutoResetEvent(initial_state)) {}

  platform::Event* GetEvent() override { return event_.get(); }
  Waitable GetWaitable() override { return {event_.get(), !manual_reset_}; }

 private:
  const bool manual_reset_;
  std::unique_ptr<platform::Event> event_;
};

// A module-owned object (enumerator, session, socket) with its guest body. The object goes
// first, then its body: the object may still look at the body while it is destroyed.
class ModuleOwnedObject final : public HostObject {
 public:
  ModuleOwnedObject(GuestMemory& memory, std::unique_ptr<kernel::IXAMObject> object, uint32_t body)
      : HostObject(kernel::ObjectType::kModuleOwned), memory_(memory), object_(std::move(object)), body_(body) {}
  ~ModuleOwnedObject() override {
    object_.reset();
    if (body_ != 0) memory_.Free(body_, 0);
  }

  kernel::IXAMObject* GetXAMObject() override { return object_.get(); }
  uint32_t GetBody() const override { return body_; }

 private:
  GuestMemory& memory_;
  std::unique_ptr<kernel::IXAMObject> object_;
  const uint32_t body_;
};

class FileObject final : public HostObject {
 public:
  explicit FileObject(std::unique_ptr<kernel::HostFile> file)
      : HostObject(kernel::ObjectType::kFile), file_(std::move(file)) {}
  kernel::HostFile* GetFile() override { return file_.get(); }

 private:
  std::unique_ptr<kernel::HostFile> file_;
};

std::unexpected<Error> UnknownHandle(uint32_t handle) {
  return MakeError(ErrorCode::kNotFound, fmt::format("unknown handle {:08X}", handle),
                   ObjectTable::kStatusInvalidHandle);
}

}  // namespace

ObjectTable::ObjectTable(GuestMemory& memory) : memory_(memory) {}

ObjectTable::~ObjectTable() {
  // Objects die outside the lock (their destructors may close other handles).
  std::map<uint32_t, std::shared_ptr<HostObject>> handles;
  std::unordered_map<kernel::KernelObject*, Pin> pins;
  std::set<uint32_t> bodies;
  {
    std::lock_guard lock(mutex_);
    handles.swap(handles_);
    pins.swap(pins_);
    bodies.swap(unattached_bodies_);
  }
  handles.clear();
  pins.clear();
  for (uint32_t body : bodies) memory_.Free(body, 0);
}

size_t ObjectTable::GetHandleCount() {
  std::lock_guard lock(mutex_);
  return handles_.size();
}

Expected<uint32_t> ObjectTable::InsertLocked(std::shared_ptr<HostObject> object) {
  constexpr size_t kHandleValues = (kLastHandle - kFirstHandle) / kHandleStep + 1;
  if (handles_.size() >= kHandleValues) return MakeError(ErrorCode::kOutOfMemory, "the object table is full");
  uint32_t handle = next_handle_;
  while (handles_.contains(handle)) handle = handle == kLastHandle ? kFirstHandle : handle + kHandleStep;
  next_handle_ = handle == kLastHandle ? kFirstHandle : handle + kHandleStep;
  handles_.emplace(handle, std::move(object));
  return handle;
}

Expected<uint32_t> ObjectTable::Insert(std::shared_ptr<HostObject> object) {
  if (!object) return MakeError(ErrorCode::kInvalidArgument, "no object to insert");
  std::lock_guard lock(mutex_);
  return InsertLocked(std::move(object));
}

Expected<uint32_t> ObjectTable::DuplicateHandle(uint32_t handle) {
  std::lock_guard lock(mutex_);
  auto it = handles_.find(handle);
  if (it == handles_.end()) return UnknownHandle(handle);
  return InsertLocked(it->second);
}

uint32_t ObjectTable::AllocateObjectBody(uint32_t size, uint8_t /*type*/, uint32_t /*flags*/) {
  if (size == 0) return 0;
  const uint32_t body = memory_.Allocate(size, kBodyAlignment, kVirtualHeapFlag);
  if (body == 0) return 0;
  std::lock_guard lock(mutex_);
  unattached_bodies_.insert(body);
  return body;
}

Expected<uint32_t> ObjectTable::CreateEvent(bool manual_reset, bool initial_state) {
  return Insert(std::make_shared<EventObject>(manual_reset, initial_state));
}

Expected<uint32_t> ObjectTable::CreateHandle(std::unique_ptr<kernel::IXAMObject> object, uint32_t body) {
  if (!object) return MakeError(ErrorCode::kInvalidArgument, "no object for the handle");
  std::shared_ptr<HostObject> created;
  Expected<uint32_t> handle;
  {
    std::lock_guard lock(mutex_);
    if (body != 0 && unattached_bodies_.erase(body) == 0) {
      handle = MakeError(ErrorCode::kInvalidArgument,
                         fmt::format("guest block {:08X} is not an unattached object body", body));
    } else {
      created = std::make_shared<ModuleOwnedObject>(memory_, std::move(object), body);
      handle = InsertLocked(created);
    }
  }
  // On failure the object (and an attached body) dies here, outside the lock.
  return handle;
}

Expected<uint32_t> ObjectTable::CreateFileHandle(std::unique_ptr<kernel::HostFile> file) {
  if (!file) return MakeError(ErrorCode::kInvalidArgument, "no file for the handle");
  return Insert(std::make_shared<FileObject>(std::move(file)));
}

Expected<std::shared_ptr<HostObject>> ObjectTable::FindEvent(uint32_t handle) {
  std::shared_ptr<HostObject> object = LookupHost(handle);
  if (!object) return UnknownHandle(handle);
  if (object->GetEvent() == nullptr) {
    return MakeError(ErrorCode::kInvalidArgument, fmt::format("handle {:08X} is not an event", handle),
                     kStatusObjectTypeMismatch);
  }
  return object;
}

Expected<void> ObjectTable::SetEvent(uint32_t handle) {
  auto object = FindEvent(handle);
  if (!object) return std::unexpected(object.error());
  (*object)->GetEvent()->Set();
  return {};
}

Expected<void> ObjectTable::ResetEvent(uint32_t handle) {
  auto object = FindEvent(handle);
  if (!object) return std::unexpected(object.error());
  (*object)->GetEvent()->Reset();
  return {};
}

Expected<bool> ObjectTable::IsEventSet(uint32_t handle) {
  auto object = FindEvent(handle);
  if (!object) return std::unexpected(object.error());
  return (*object)->GetEvent()->IsSet();
}

Expected<void> ObjectTable::CloseHandle(uint32_t handle) {
  std::shared_ptr<HostObject> closed;
  {
    std::lock_guard lock(mutex_);
    auto it = handles_.find(handle);
    if (it == handles_.end()) return UnknownHandle(handle);
    closed = std::move(it->second);
    handles_.erase(it);
  }
  return {};
}

kernel::KernelObject* ObjectTable::ResolveObject(uint32_t handle) {
  std::lock_guard lock(mutex_);
  auto it = handles_.find(handle);
  if (it == handles_.end()) return nullptr;
  kernel::KernelObject* raw = it->second.get();
  Pin& pin = pins_[raw];
  if (!pin.object) pin.object = it->second;
  ++pin.count;
  return raw;
}

void ObjectTable::ReleaseObject(kernel::KernelObject* object) {
  std::shared_ptr<HostObject> released;
  std::lock_guard lock(mutex_);
  auto it = pins_.find(object);
  if (it == pins_.end()) return;
  if (--it->second.count == 0) {
    released = std::move(it->second.object);
    pins_.erase(it);
  }
  // `released` dies after the lock: declared before the guard, destroyed after it.
}

kernel::ObjectRef ObjectTable::Lookup(uint32_t handle) { return LookupHost(handle); }

std::shared_ptr<HostObject> ObjectTable::LookupHost(uint32_t handle) {
  std::lock_guard lock(mutex_);
  auto it = handles_.find(handle);
  return it == handles_.end() ? nullptr : it->second;
}

std::vector<kernel::ObjectListing> ObjectTable::ListObjects() {
  std::lock_guard lock(mutex_);
  std::vector<kernel::ObjectListing> out;
  out.reserve(handles_.size());
  for (const auto& [handle, object] : handles_) out.push_back({handle, object});
  return out;
}

void ObjectTable::Clear() {
  std::map<uint32_t, std::shared_ptr<HostObject>> closed;
  std::lock_guard lock(mutex_);
  closed.swap(handles_);
  // `closed` dies after the lock is released.
}

size_t ObjectTable::PinCount() {
  std::lock_guard lock(mutex_);
  size_t count = 0;
  for (const auto& [raw, pin] : pins_) count += pin.count;
  return count;
}

}  // namespace orb::refhost
