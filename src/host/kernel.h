#pragma once
// Kernel services of the host runtime that the module uses while a title runs.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/endian.h"
#include "base/error.h"
#include "host/interface.h"

namespace orb::platform {
class Event;
struct SocketWait;
}  // namespace orb::platform

namespace orb::kernel {

class HostFile;
class INotificationListener;
class IModuleObject;

// Base of the kernel objects a module owns (enumerators, sessions, sockets).
class IXAMObject {
 public:
  virtual ~IXAMObject() = default;
  // slot 1: four-character tag.
  virtual uint32_t GetTag() const = 0;
};

inline constexpr uint32_t kTagEnumerator = 0x454E554D;  // ENUM
inline constexpr uint32_t kTagSocket = 0x534F434B;      // SOCK
inline constexpr uint32_t kTagSession = 0x53455353;     // SESS

enum class ObjectType : uint8_t {
  kEvent = 0,
  kThread = 1,
  kFile = 4,
  kListener = 5,
  kModule = 8,
  kModuleOwned = 10,
};

// A kernel object of the host's object table. References are counted (shared ownership).
class KernelObject {
 public:
  virtual ~KernelObject() = default;
  // slot 1
  virtual ObjectType GetType() const = 0;
  // slot 2: the module-owned object (type 10), else null.
  virtual IXAMObject* GetXAMObject() = 0;
  // slot 3: the guest body address (type 10; 0 when there is none).
  virtual uint32_t GetBody() const = 0;
  // slot 4: the host file of a file object (type 4), else null.
  virtual HostFile* GetFile() = 0;
  // slot 5: the listener of a listener object (type 5), else null.
  virtual INotificationListener* GetListener() = 0;
  // slot 6: the module of a module object (type 8), else null.
  virtual IModuleObject* GetModule() = 0;
  // slot 7: the host event of an event object (type 0), else null.
  virtual platform::Event* GetEvent() = 0;
};

using ObjectRef = std::shared_ptr<KernelObject>;

struct ObjectListing {
  uint32_t handle;
  ObjectRef object;
};

// "orb::kernel::IObjectTable" version 2.
class IObjectTable : public IInterface {
 public:
  // slot 1: number of open handles.
  virtual size_t GetHandleCount() = 0;
  // slot 2: a second handle to the same object.
  virtual Expected<uint32_t> DuplicateHandle(uint32_t handle) = 0;
  // slot 3: guest memory for an object body; 0 when it cannot be had. Released with the object.
  virtual uint32_t AllocateObjectBody(uint32_t size, uint8_t type, uint32_t flags) = 0;
  // slot 4
  virtual Expected<uint32_t> CreateEvent(bool manual_reset, bool initial_state) = 0;
  // slot 5: takes ownership of the object; `body` comes from AllocateObjectBody (or 0).
  virtual Expected<uint32_t> CreateHandle(std::unique_ptr<IXAMObject> object, uint32_t body) = 0;
  // slot 6: takes ownership of the file.
  virtual Expected<uint32_t> CreateFileHandle(std::unique_ptr<HostFile> file) = 0;
  // slot 7
  virtual Expected<void> SetEvent(uint32_t handle) = 0;
  // slot 8
  virtual Expected<void> ResetEvent(uint32_t handle) = 0;
  // slot 9
  virtual Expected<void> CloseHandle(uint32_t handle) = 0;
  // slot 10: pins the object (it stays alive after its handle closes) until ReleaseObject.
  virtual KernelObject* ResolveObject(uint32_t handle) = 0;
  // slot 11
  virtual void ReleaseObject(KernelObject* object) = 0;
  // slot 12: whether an event handle is signalled.
  virtual Expected<bool> IsEventSet(uint32_t handle) = 0;
  // slot 13: a counted reference, empty for an unknown handle.
  virtual ObjectRef Lookup(uint32_t handle) = 0;
  // slot 14: every open handle with its object.
  virtual std::vector<ObjectListing> ListObjects() = 0;
};

// NTSTATUS values of waits.
inline constexpr uint32_t kStatusWait0 = 0x00000000;
inline constexpr uint32_t kStatusUserApc = 0x000000C0;
inline constexpr uint32_t kStatusAlerted = 0x00000101;
inline constexpr uint32_t kStatusTimeout = 0x00000102;

class IWaitService {
 public:
  virtual ~IWaitService() = default;
  // slot 1: milliseconds, negative waits forever; true when the event was set.
  virtual bool WaitForEvent(platform::Event& event, int64_t timeout_ms) = 0;
  // slot 2: timeout in 100-ns units (negative relative, positive absolute FILETIME), null waits forever.
  virtual uint32_t WaitForHandle(uint32_t handle, uint32_t wait_reason, uint32_t processor_mode, bool alertable,
                                 const int64_t* timeout) = 0;
  // slot 3: wait type 0 all, 1 any.
  virtual uint32_t WaitForHandles(std::span<const uint32_t> handles, uint32_t wait_type, uint32_t wait_reason,
                                  uint32_t processor_mode, bool alertable, const int64_t* timeout) = 0;
  // slot 4: 0 when woken, 4 when the wait failed.
  virtual uint32_t WaitForSockets(std::span<platform::SocketWait> sockets, int64_t timeout_ms) = 0;
};

// A guest thread as the registry knows it.
class IGuestThread {
 public:
  virtual ~IGuestThread() = default;
  // slot 1
  virtual uint32_t GetLastError() const = 0;
  // slot 2
  virtual void SetLastError(uint32_t error) = 0;
  // slot 3: whether the thread runs a title's own code (false for host-created helper threads).
  virtual bool IsTitleThread() const = 0;
  // slot 4
  virtual uint32_t GetHandle() const = 0;
};

// "orb::kernel::IThreadRegistry" version 2.
class IThreadRegistry : public IInterface {
 public:
  // slot 1: number of live guest threads.
  virtual size_t GetThreadCount() = 0;
  // slot 2: starts a guest thread at a guest function with one argument (r3).
  virtual Expected<uint32_t> CreateThread(uint32_t start_address, uint32_t parameter) = 0;
  // slot 3: the calling guest thread; null on a thread the registry does not know.
  virtual IGuestThread* CurrentThread() = 0;
  // slot 4
  virtual IWaitService& WaitService() = 0;
  // slot 5: sleeps the calling thread for `interval` microseconds; ends with orb::ThreadStop when stopped.
  virtual void Delay(uint32_t interval) = 0;
  // slots 6-14 belong to the host (thread control the module does not use).
  virtual Expected<void> SuspendThread(uint32_t handle) = 0;
  virtual Expected<void> ResumeThread(uint32_t handle) = 0;
  virtual Expected<void> StopThread(uint32_t handle) = 0;
  virtual Expected<void> JoinThread(uint32_t handle, int64_t timeout_ms) = 0;
  virtual Expected<uint32_t> GetThreadId(uint32_t handle) = 0;
  virtual Expected<void> SetThreadPriority(uint32_t handle, int32_t priority) = 0;
  virtual Expected<int32_t> GetThreadPriority(uint32_t handle) = 0;
  virtual Expected<void> SetThreadName(uint32_t handle, std::string_view name) = 0;
  virtual std::vector<uint32_t> ListThreads() = 0;
  // slot 15, 16: a guest thread-notification record (guest address).
  virtual Expected<void> RegisterThreadNotification(uint32_t record) = 0;
  virtual Expected<void> UnregisterThreadNotification(uint32_t record) = 0;
};

struct ModuleResource {
  int32_t status;  // negative when there is no such resource
  uint32_t address;
  uint32_t size;
};

// A loaded executable module.
class IModuleObject {
 public:
  virtual ~IModuleObject() = default;
  // slot 1
  virtual std::string GetPath() const = 0;
  // slot 2
  virtual ModuleResource GetResource(std::string_view name) const = 0;
  // slot 3
  virtual uint32_t GetTitleId() const = 0;
  // slot 4: further titles whose content the title reads (for example the titles of a
  // compilation disc), besides its own.
  virtual std::vector<uint32_t> GetExtraTitleIds() const = 0;
  // slot 5
  virtual uint32_t GetBaseAddress() const = 0;
  // slot 6: an optional header by key (for example 0x00040006, the execution info), its guest address.
  virtual std::optional<uint32_t> GetOptionalHeader(uint32_t key) const = 0;
};

// "orb::kernel::IModuleRegistry" version 1.
class IModuleRegistry : public IInterface {
 public:
  // slot 1: a module by name.
  virtual std::optional<uint32_t> FindModule(std::string_view name) = 0;
  // slot 2: the running title's executable module.
  virtual std::optional<uint32_t> GetTitleModule() = 0;
};

// A listener object's queue.
class INotificationListener {
 public:
  virtual ~INotificationListener() = default;
  // slot 1: removes the oldest queued notification with this id.
  virtual bool DequeueMatching(uint32_t id, uint32_t* parameter) = 0;
  // slot 2: removes the oldest queued notification.
  virtual bool DequeueNext(uint32_t* id, uint32_t* parameter) = 0;
  // slot 3
  virtual size_t GetQueuedCount() = 0;
};

// "orb::kernel::INotificationBroadcaster" version 1.
class INotificationBroadcaster : public IInterface {
 public:
  // slot 1: a listener object for the areas of `mask`, queueing notifications up to `max_version`.
  virtual Expected<uint32_t> CreateListener(uint64_t mask, uint32_t max_version) = 0;
  // slot 2: queues (id, parameter) on every listener whose mask takes it.
  virtual void Broadcast(uint32_t id, uint32_t parameter) = 0;
};

// The guest XOVERLAPPED (32 bytes of big-endian words), as the module and every host read it.
// The result word holds 997 while the request is pending; the event word is 0 when the title
// gave none.
struct X_OVERLAPPED {
  be<uint32_t> result;
  be<uint32_t> length;
  be<uint32_t> context;
  be<uint32_t> event;
  be<uint32_t> completion_routine;
  be<uint32_t> completion_context;
  be<uint32_t> extended_error;
  be<uint32_t> reserved;
};
static_assert(sizeof(X_OVERLAPPED) == 32);
static_assert(offsetof(X_OVERLAPPED, length) == 0x04);
static_assert(offsetof(X_OVERLAPPED, event) == 0x0C);
static_assert(offsetof(X_OVERLAPPED, extended_error) == 0x18);

// The guest OVERLAPPED of file and socket I/O (20 bytes of big-endian words; Winsock's
// WSAOVERLAPPED is the same structure). Not the XOVERLAPPED of XAM's own requests.
struct X_WIN32_OVERLAPPED {
  be<uint32_t> internal;
  be<uint32_t> internal_high;
  be<uint32_t> offset;
  be<uint32_t> offset_high;
  be<uint32_t> event;
};
static_assert(sizeof(X_WIN32_OVERLAPPED) == 20);
static_assert(offsetof(X_WIN32_OVERLAPPED, internal_high) == 4);
static_assert(offsetof(X_WIN32_OVERLAPPED, offset_high) == 12);
static_assert(offsetof(X_WIN32_OVERLAPPED, event) == 16);

// What an XOVERLAPPED is completed with.
struct CompletionRecord {
  uint32_t result = 0;
  std::optional<uint32_t> extended_error;
  std::optional<uint32_t> length;
};

// "orb::kernel::IOverlappedDispatcher" version 1.
class IOverlappedDispatcher : public IInterface {
 public:
  using Work = std::move_only_function<CompletionRecord()>;
  using Step = std::move_only_function<void()>;
  // slot 1: completes the guest XOVERLAPPED now and signals its event.
  virtual void Complete(uint32_t overlapped, const CompletionRecord& record) = 0;
  // slot 2: runs `step` in step with completions (for example to fill a guest buffer) and returns.
  virtual void CompleteWith(uint32_t overlapped, Step step) = 0;
  // slot 3: runs the reader in step with completions.
  virtual uint32_t Query(std::move_only_function<uint32_t()> reader) = 0;
  // slot 4: marks the XOVERLAPPED pending, returns at once, and completes it on a worker thread
  // with what `work` returns. `begin` and `end` (either may be empty) run around the work.
  virtual void Dispatch(uint32_t overlapped, Work work, Step begin, Step end) = 0;
};

}  // namespace orb::kernel
