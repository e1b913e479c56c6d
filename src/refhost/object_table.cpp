#include "refhost/object_table.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/event.h"
#include "base/platform/asymmetric_fence.h"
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

std::atomic<uint64_t> g_next_table_id{1};

// The low bit marks a pointer that is published but not yet checked against its slot.
constexpr uintptr_t kChecking = 1;
kernel::KernelObject* Checking(kernel::KernelObject* object) {
  return reinterpret_cast<kernel::KernelObject*>(reinterpret_cast<uintptr_t>(object) | kChecking);
}
kernel::KernelObject* Untagged(kernel::KernelObject* value) {
  return reinterpret_cast<kernel::KernelObject*>(reinterpret_cast<uintptr_t>(value) & ~kChecking);
}

// The record of the last table this thread used (table ids are never reused).
struct RecordCache {
  uint64_t table_id = 0;
  void* record = nullptr;
};
thread_local RecordCache t_record_cache;

}  // namespace

ObjectTable::ObjectTable(GuestMemory& memory)
    : memory_(memory),
      id_(g_next_table_id.fetch_add(1)),
      pages_(std::make_unique<std::atomic<Slot*>[]>(kPages)),
      asymmetric_fences_(platform::AsymmetricFences()) {}

ObjectTable::~ObjectTable() {
  // Objects die outside the lock (their destructors may close other handles).
  std::vector<std::shared_ptr<HostObject>> dead;
  std::unordered_map<kernel::KernelObject*, Pin> pins;
  std::set<uint32_t> bodies;
  {
    std::lock_guard lock(mutex_);
    for (size_t p = 0; p < kPages; ++p) {
      Slot* page = pages_[p].load(std::memory_order_relaxed);
      if (page == nullptr) continue;
      for (size_t i = 0; i < kSlotsPerPage; ++i) {
        if (page[i].owner) dead.push_back(std::move(page[i].owner));
        page[i].object.store(nullptr, std::memory_order_relaxed);
      }
    }
    handle_count_ = 0;
    for (auto& object : retired_) dead.push_back(std::move(object));
    retired_.clear();
    pins.swap(overflow_pins_);
    bodies.swap(unattached_bodies_);
  }
  dead.clear();
  pins.clear();
  for (uint32_t body : bodies) memory_.Free(body, 0);
  for (size_t p = 0; p < kPages; ++p) delete[] pages_[p].load(std::memory_order_relaxed);
  for (PinRecord* record = records_.load(std::memory_order_relaxed); record != nullptr;) {
    delete std::exchange(record, record->next);
  }
}

size_t ObjectTable::GetHandleCount() {
  std::lock_guard lock(mutex_);
  return handle_count_;
}

ObjectTable::Slot* ObjectTable::FindSlot(uint32_t handle) const {
  if (handle < kFirstHandle || handle % kHandleStep != 0) return nullptr;
  const size_t index = (handle - kFirstHandle) / kHandleStep;
  Slot* page = pages_[index / kSlotsPerPage].load(std::memory_order_acquire);
  return page == nullptr ? nullptr : &page[index % kSlotsPerPage];
}

ObjectTable::Slot* ObjectTable::SlotForInsert(uint32_t handle) {
  const size_t index = (handle - kFirstHandle) / kHandleStep;
  std::atomic<Slot*>& page = pages_[index / kSlotsPerPage];
  Slot* slots = page.load(std::memory_order_relaxed);
  if (slots == nullptr) {
    slots = new Slot[kSlotsPerPage];
    page.store(slots, std::memory_order_release);
  }
  return &slots[index % kSlotsPerPage];
}

Expected<uint32_t> ObjectTable::InsertLocked(std::shared_ptr<HostObject> object) {
  if (handle_count_ >= kHandleValues) return MakeError(ErrorCode::kOutOfMemory, "the object table is full");
  uint32_t handle = next_handle_;
  Slot* slot = SlotForInsert(handle);
  while (slot->owner) {
    handle = handle == kLastHandle ? kFirstHandle : handle + kHandleStep;
    slot = SlotForInsert(handle);
  }
  next_handle_ = handle == kLastHandle ? kFirstHandle : handle + kHandleStep;
  HostObject* raw = object.get();
  slot->owner = std::move(object);
  slot->object.store(raw, std::memory_order_release);
  ++handle_count_;
  return handle;
}

Expected<uint32_t> ObjectTable::Insert(std::shared_ptr<HostObject> object) {
  if (!object) return MakeError(ErrorCode::kInvalidArgument, "no object to insert");
  std::lock_guard lock(mutex_);
  return InsertLocked(std::move(object));
}

Expected<uint32_t> ObjectTable::DuplicateHandle(uint32_t handle) {
  std::lock_guard lock(mutex_);
  Slot* slot = FindSlot(handle);
  if (slot == nullptr || !slot->owner) return UnknownHandle(handle);
  return InsertLocked(slot->owner);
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
  std::vector<std::shared_ptr<HostObject>> dead;
  {
    std::lock_guard lock(mutex_);
    Slot* slot = FindSlot(handle);
    if (slot == nullptr || !slot->owner) return UnknownHandle(handle);
    slot->object.store(nullptr, std::memory_order_seq_cst);
    --handle_count_;
    Retire(std::move(slot->owner), dead);
  }
  return {};
}

// --- pins and deferred reclamation ----------------------------------------------------------

ObjectTable::PinRecord& ObjectTable::ThreadRecord() {
  RecordCache& cache = t_record_cache;
  if (cache.table_id == id_) return *static_cast<PinRecord*>(cache.record);
  const std::thread::id self = std::this_thread::get_id();
  std::lock_guard lock(mutex_);
  PinRecord* record = records_.load(std::memory_order_relaxed);
  while (record != nullptr && record->owner != self) record = record->next;
  if (record == nullptr) {
    // A thread id comes back only after its thread ended: its record is taken over as it is.
    record = new PinRecord;
    record->owner = self;
    record->next = records_.load(std::memory_order_relaxed);
    records_.store(record, std::memory_order_release);
  }
  cache = {id_, record};
  return *record;
}

HostObject* ObjectTable::Protect(Slot& slot, PinRecord& record, size_t index) {
  std::atomic<kernel::KernelObject*>& entry = record.entries[index];
  for (;;) {
    HostObject* object = slot.object.load(std::memory_order_acquire);
    if (object == nullptr) return nullptr;
    entry.store(Checking(object), std::memory_order_relaxed);
    // Pairs with the heavy fence of a close (Retire): either the close sees the entry, or the
    // check below sees the slot it emptied.
    platform::LightFence(asymmetric_fences_);
    if (slot.object.load(std::memory_order_acquire) == object) return object;
    // The handle closed (or changed) meanwhile: the object may be waiting for this entry.
    Unpublish(entry);
  }
}

void ObjectTable::Unpublish(std::atomic<kernel::KernelObject*>& entry) {
  entry.store(nullptr, std::memory_order_release);
  platform::LightFence(asymmetric_fences_);
  ReclaimIfRetired();
}

void ObjectTable::ReclaimIfRetired() {
  // Ordered after the entry was emptied (by the light fence before): a close that retired an
  // object either saw the entry empty, or is seen here and leaves the object to this reclaim.
  if (retired_count_.load(std::memory_order_seq_cst) == 0) return;
  std::vector<std::shared_ptr<HostObject>> dead;
  std::lock_guard lock(mutex_);
  CollectRetired(dead);
  // `dead` dies after the lock: declared before the guard, destroyed after it.
}

void ObjectTable::Retire(std::shared_ptr<HostObject> object, std::vector<std::shared_ptr<HostObject>>& dead) {
  retired_.push_back(std::move(object));
  retired_count_.store(retired_.size(), std::memory_order_seq_cst);
  // The slot is empty and the retirement announced: after this fence every reader either
  // shows the object in its record or finds the slot empty (see Protect and Unpublish).
  platform::HeavyFence();
  CollectRetired(dead);
}

void ObjectTable::CollectRetired(std::vector<std::shared_ptr<HostObject>>& dead) {
  // Announced before the records are read (see ReclaimIfRetired).
  retired_count_.store(retired_.size(), std::memory_order_seq_cst);
  if (retired_.empty()) return;
  std::vector<kernel::KernelObject*> shown;
  for (PinRecord* record = records_.load(std::memory_order_acquire); record != nullptr; record = record->next) {
    for (auto& entry : record->entries) {
      if (kernel::KernelObject* value = entry.load(std::memory_order_acquire)) shown.push_back(Untagged(value));
    }
  }
  std::erase_if(retired_, [&](std::shared_ptr<HostObject>& object) {
    kernel::KernelObject* raw = object.get();
    const auto showing = static_cast<size_t>(std::count(shown.begin(), shown.end(), raw));
    const auto given_back = given_back_elsewhere_.find(raw);
    if (showing > (given_back != given_back_elsewhere_.end() ? given_back->second : 0) ||
        overflow_pins_.contains(raw)) {
      return false;
    }
    dead.push_back(std::move(object));
    return true;
  });
  retired_count_.store(retired_.size(), std::memory_order_seq_cst);
}

bool ObjectTable::ClearPinsGivenBackElsewhere(PinRecord& record) {
  std::lock_guard lock(mutex_);
  bool cleared = false;
  for (auto& entry : record.entries) {
    if (given_back_elsewhere_.empty()) break;
    kernel::KernelObject* value = entry.load(std::memory_order_relaxed);
    if (value == nullptr || value != Untagged(value)) continue;
    auto given_back = given_back_elsewhere_.find(value);
    if (given_back == given_back_elsewhere_.end()) continue;
    // Pins of one object are alike: this entry stands for the one given back.
    entry.store(nullptr, std::memory_order_release);
    if (--given_back->second == 0) given_back_elsewhere_.erase(given_back);
    cleared = true;
  }
  return cleared;
}

size_t ObjectTable::PinsOf(kernel::KernelObject* object) {
  size_t pins = 0;
  for (PinRecord* record = records_.load(std::memory_order_acquire); record != nullptr; record = record->next) {
    for (auto& entry : record->entries) pins += entry.load(std::memory_order_acquire) == object ? 1 : 0;
  }
  if (auto given_back = given_back_elsewhere_.find(object); given_back != given_back_elsewhere_.end()) {
    pins -= std::min(pins, given_back->second);
  }
  if (auto overflow = overflow_pins_.find(object); overflow != overflow_pins_.end()) pins += overflow->second.count;
  return pins;
}

kernel::KernelObject* ObjectTable::ResolveObject(uint32_t handle) {
  Slot* slot = FindSlot(handle);
  if (slot == nullptr) return nullptr;
  PinRecord& record = ThreadRecord();
  for (int attempt = 0; attempt < 2; ++attempt) {
    for (size_t i = 0; i < kPinsPerThread; ++i) {
      if (record.entries[i].load(std::memory_order_relaxed) != nullptr) continue;
      HostObject* object = Protect(*slot, record, i);
      // Checked: from here on the entry is a pin.
      if (object != nullptr) record.entries[i].store(object, std::memory_order_release);
      return object;
    }
    // Entries that stand for pins given back on other threads are free again.
    if (attempt == 0 && !ClearPinsGivenBackElsewhere(record)) break;
  }
  // Every entry of this thread holds a pin: this one is a counted reference.
  std::lock_guard lock(mutex_);
  if (!slot->owner) return nullptr;
  kernel::KernelObject* raw = slot->owner.get();
  Pin& pin = overflow_pins_[raw];
  if (!pin.object) pin.object = slot->owner;
  ++pin.count;
  return raw;
}

void ObjectTable::ReleaseObject(kernel::KernelObject* object) {
  if (object == nullptr) return;
  PinRecord& record = ThreadRecord();
  for (auto& entry : record.entries) {
    if (entry.load(std::memory_order_relaxed) == object) {
      Unpublish(entry);
      return;
    }
  }
  // A pin counted as a reference, or one another thread took.
  std::shared_ptr<HostObject> released;
  std::vector<std::shared_ptr<HostObject>> dead;
  std::unique_lock lock(mutex_);
  if (auto it = overflow_pins_.find(object); it != overflow_pins_.end()) {
    if (--it->second.count == 0) {
      released = std::move(it->second.object);
      overflow_pins_.erase(it);
      CollectRetired(dead);
    }
    return;
  }
  // A pin another thread's record shows: counted as given back, and that thread clears an entry
  // for it later. A pointer that holds no pin is ignored.
  if (PinsOf(object) == 0) return;
  ++given_back_elsewhere_[object];
  CollectRetired(dead);
}

kernel::ObjectRef ObjectTable::Lookup(uint32_t handle) { return LookupHost(handle); }

std::shared_ptr<HostObject> ObjectTable::LookupHost(uint32_t handle) {
  Slot* slot = FindSlot(handle);
  if (slot == nullptr) return nullptr;
  PinRecord& record = ThreadRecord();
  for (size_t i = 0; i < kPinsPerThread; ++i) {
    if (record.entries[i].load(std::memory_order_relaxed) != nullptr) continue;
    HostObject* object = Protect(*slot, record, i);
    if (object == nullptr) return nullptr;
    // Alive while published: the handle's reference or its retired copy still holds it.
    std::shared_ptr<HostObject> ref = object->weak_from_this().lock();
    Unpublish(record.entries[i]);
    if (ref) return ref;
    break;  // an object not owned through shared_ptr control: look under the lock
  }
  std::lock_guard lock(mutex_);
  return slot->owner;
}

std::vector<kernel::ObjectListing> ObjectTable::ListObjects() {
  std::lock_guard lock(mutex_);
  std::vector<kernel::ObjectListing> out;
  out.reserve(handle_count_);
  for (size_t p = 0; p < kPages && out.size() < handle_count_; ++p) {
    Slot* page = pages_[p].load(std::memory_order_relaxed);
    if (page == nullptr) continue;
    for (size_t i = 0; i < kSlotsPerPage; ++i) {
      if (!page[i].owner) continue;
      out.push_back({static_cast<uint32_t>(kFirstHandle + (p * kSlotsPerPage + i) * kHandleStep), page[i].owner});
    }
  }
  return out;
}

void ObjectTable::Clear() {
  std::vector<std::shared_ptr<HostObject>> dead;
  std::lock_guard lock(mutex_);
  for (size_t p = 0; p < kPages && handle_count_ > 0; ++p) {
    Slot* page = pages_[p].load(std::memory_order_relaxed);
    if (page == nullptr) continue;
    for (size_t i = 0; i < kSlotsPerPage; ++i) {
      if (!page[i].owner) continue;
      page[i].object.store(nullptr, std::memory_order_seq_cst);
      retired_.push_back(std::move(page[i].owner));
      --handle_count_;
    }
  }
  retired_count_.store(retired_.size(), std::memory_order_seq_cst);
  platform::HeavyFence();  // as in Retire
  CollectRetired(dead);
  // `dead` dies after the lock is released.
}

size_t ObjectTable::PinCount() {
  std::lock_guard lock(mutex_);
  size_t count = 0;
  for (const auto& [raw, pin] : overflow_pins_) count += pin.count;
  for (PinRecord* record = records_.load(std::memory_order_acquire); record != nullptr; record = record->next) {
    for (auto& entry : record->entries) {
      kernel::KernelObject* value = entry.load(std::memory_order_acquire);
      if (value != nullptr && value == Untagged(value)) ++count;
    }
  }
  for (const auto& [raw, given_back] : given_back_elsewhere_) count -= std::min(count, given_back);
  return count;
}

}  // namespace orb::refhost
