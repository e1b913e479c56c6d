#pragma once
// The host's object table: guest handles to counted kernel objects.
//
// Handles look like the console's: nonzero multiples of four from 0xF8000004 upward. A handle
// value is never handed out again while it is open; once the range is used up the counter
// wraps to the start and skips the values still open.
//
// Objects are shared: a handle, a duplicate handle, a reference from Lookup and a pin from
// ResolveObject each keep the object alive, and it dies with the last of them. Nothing is
// destroyed while the table's lock is held, so an object's destructor may call back into the
// table.
//
// Lookups take no lock. Each handle value has its own slot (a two-level array indexed by the
// handle), whose object pointer readers load directly. A reader protects what it loaded by
// publishing the pointer in a pin record of its own thread and checking that the slot still
// holds it; closing a handle empties the slot and retires the table's reference, which is
// dropped once no pin record shows the object (at once when none does, else when the last
// such pin goes). A pin from ResolveObject is such a published pointer: taking and giving it
// back are plain stores to the thread's own record, no lock, no read-modify-write and no count
// shared with other threads. The reader orders its store before its check with a light fence;
// a close pairs with it by a heavy fence between emptying the slot and reading the records.
// Only a record's own thread writes it: a pin given back on another thread is counted as given
// back (under the lock) until the record's thread clears an entry showing that object.
// Writers (creation, close, duplication) serialise on the table's lock.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "host/kernel.h"

namespace orb::refhost {

class GuestMemory;

// What a wait on an object waits for: a host event, and whether a satisfied wait resets it.
struct Waitable {
  platform::Event* event = nullptr;
  bool auto_reset = false;

  explicit operator bool() const { return event != nullptr; }
};

// Base of every object the reference host puts in the table. Each accessor answers null (or
// 0) unless a derived class says otherwise.
class HostObject : public kernel::KernelObject, public std::enable_shared_from_this<HostObject> {
 public:
  explicit HostObject(kernel::ObjectType type) : type_(type) {}

  kernel::ObjectType GetType() const override { return type_; }
  kernel::IXAMObject* GetXAMObject() override { return nullptr; }
  uint32_t GetBody() const override { return 0; }
  kernel::HostFile* GetFile() override { return nullptr; }
  kernel::INotificationListener* GetListener() override { return nullptr; }
  kernel::IModuleObject* GetModule() override { return nullptr; }
  platform::Event* GetEvent() override { return nullptr; }

  // The event a guest wait on this object waits for: events and threads have one; other
  // objects cannot be waited on. By default an object's host event, taken as manual-reset
  // (a wait for several handles that loses a race gives back only the auto-reset ones it took).
  virtual Waitable GetWaitable() { return {GetEvent(), false}; }

 private:
  const kernel::ObjectType type_;
};

class ObjectTable final : public kernel::IObjectTable {
 public:
  static constexpr uint32_t kFirstHandle = 0xF8000004;
  static constexpr uint32_t kLastHandle = 0xFFFFFFFC;
  static constexpr uint32_t kHandleStep = 4;
  // NTSTATUS values carried in the `value` of the table's errors.
  static constexpr uint32_t kStatusInvalidHandle = 0xC0000008;
  static constexpr uint32_t kStatusObjectTypeMismatch = 0xC0000024;

  explicit ObjectTable(GuestMemory& memory);
  ~ObjectTable() override;

  // IObjectTable.
  size_t GetHandleCount() override;
  Expected<uint32_t> DuplicateHandle(uint32_t handle) override;
  // Guest memory from the virtual heap, zero-filled, 16-byte aligned; 0 for a size of 0 or
  // when the heap is full. The block belongs to the table until CreateHandle attaches it to
  // an object, and is freed when that object dies (or with the table).
  uint32_t AllocateObjectBody(uint32_t size, uint8_t type, uint32_t flags) override;
  Expected<uint32_t> CreateEvent(bool manual_reset, bool initial_state) override;
  // `body` must be 0 or a block of AllocateObjectBody not yet attached (else kInvalidArgument,
  // and the object is destroyed).
  Expected<uint32_t> CreateHandle(std::unique_ptr<kernel::IXAMObject> object, uint32_t body) override;
  Expected<uint32_t> CreateFileHandle(std::unique_ptr<kernel::HostFile> file) override;
  Expected<void> SetEvent(uint32_t handle) override;
  Expected<void> ResetEvent(uint32_t handle) override;
  // An unknown handle is kNotFound (value 0xC0000008) with the handle in hex in the message.
  Expected<void> CloseHandle(uint32_t handle) override;
  // Null for an unknown handle. Each call pins once; each ReleaseObject gives one pin back.
  kernel::KernelObject* ResolveObject(uint32_t handle) override;
  // A pointer that holds no pin is ignored.
  void ReleaseObject(kernel::KernelObject* object) override;
  Expected<bool> IsEventSet(uint32_t handle) override;
  kernel::ObjectRef Lookup(uint32_t handle) override;
  // In handle order.
  std::vector<kernel::ObjectListing> ListObjects() override;

  // Host side.
  // Gives a host component's object a handle (kInvalidArgument for null).
  Expected<uint32_t> Insert(std::shared_ptr<HostObject> object);
  // The object behind a handle, empty for an unknown one.
  std::shared_ptr<HostObject> LookupHost(uint32_t handle);
  // Closes every handle. Pinned objects stay alive until released; bodies not yet attached
  // to an object stay with the table.
  void Clear();
  // Pins held through ResolveObject (each call counts).
  size_t PinCount();

 private:
  static constexpr size_t kHandleValues = (kLastHandle - kFirstHandle) / kHandleStep + 1;
  static constexpr size_t kSlotsPerPage = 4096;
  static constexpr size_t kPages = (kHandleValues + kSlotsPerPage - 1) / kSlotsPerPage;
  static constexpr size_t kPinsPerThread = 8;

  struct Slot {
    std::atomic<HostObject*> object{nullptr};  // what readers see
    std::shared_ptr<HostObject> owner;         // the handle's reference; under mutex_
  };
  // One thread's published pointers: pins and the pointer a lookup is reading. Only the
  // owning thread writes its entries. A pointer with its low bit set is being checked and is
  // not a pin yet.
  struct PinRecord {
    std::thread::id owner;
    std::atomic<kernel::KernelObject*> entries[kPinsPerThread] = {};
    PinRecord* next = nullptr;
  };
  // Pins beyond a thread's record entries, held as references.
  struct Pin {
    std::shared_ptr<HostObject> object;
    size_t count = 0;
  };

  Slot* FindSlot(uint32_t handle) const;
  Slot* SlotForInsert(uint32_t handle);  // under mutex_
  Expected<uint32_t> InsertLocked(std::shared_ptr<HostObject> object);
  Expected<std::shared_ptr<HostObject>> FindEvent(uint32_t handle);
  PinRecord& ThreadRecord();
  // Publishes the object of `slot` in entry `index` of the record; null when the slot is empty.
  HostObject* Protect(Slot& slot, PinRecord& record, size_t index);
  // Empties an entry of this thread's record.
  void Unpublish(std::atomic<kernel::KernelObject*>& entry);
  void ReclaimIfRetired();
  // Clears the entries of this thread's record that show a pin given back elsewhere; whether
  // one was cleared.
  bool ClearPinsGivenBackElsewhere(PinRecord& record);
  // How many pins of `object` the records and the overflow hold (under mutex_).
  size_t PinsOf(kernel::KernelObject* object);
  // Moves the retired references no record shows into `dead` (under mutex_).
  void CollectRetired(std::vector<std::shared_ptr<HostObject>>& dead);
  void Retire(std::shared_ptr<HostObject> object, std::vector<std::shared_ptr<HostObject>>& dead);  // under mutex_

  GuestMemory& memory_;
  const uint64_t id_;
  std::mutex mutex_;
  std::unique_ptr<std::atomic<Slot*>[]> pages_;
  size_t handle_count_ = 0;
  uint32_t next_handle_ = kFirstHandle;
  std::atomic<PinRecord*> records_{nullptr};
  const bool asymmetric_fences_;
  std::unordered_map<kernel::KernelObject*, Pin> overflow_pins_;
  // Pins given back on a thread whose record does not show them, by object: entries of other
  // records that show the object but no longer hold a pin (under mutex_).
  std::unordered_map<kernel::KernelObject*, size_t> given_back_elsewhere_;
  std::vector<std::shared_ptr<HostObject>> retired_;
  std::atomic<size_t> retired_count_{0};
  std::set<uint32_t> unattached_bodies_;
};

}  // namespace orb::refhost
