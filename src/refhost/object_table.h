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
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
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
class HostObject : public kernel::KernelObject {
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
  Expected<uint32_t> InsertLocked(std::shared_ptr<HostObject> object);
  Expected<std::shared_ptr<HostObject>> FindEvent(uint32_t handle);

  GuestMemory& memory_;
  std::mutex mutex_;
  std::map<uint32_t, std::shared_ptr<HostObject>> handles_;
  uint32_t next_handle_ = kFirstHandle;
  struct Pin {
    std::shared_ptr<HostObject> object;
    size_t count = 0;
  };
  std::unordered_map<kernel::KernelObject*, Pin> pins_;
  std::set<uint32_t> unattached_bodies_;
};

}  // namespace orb::refhost
