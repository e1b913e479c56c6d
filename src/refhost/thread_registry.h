#pragma once
// Guest threads and the waits they make.
//
// A guest thread is a host thread with its own guest register record (GuestContext), last
// error, stop flag and guest stack. Threads come from two places: CreateThread starts a new
// host thread at a function of the guest function table, and AdoptCurrentThread turns the
// calling host thread (a test, the command line) into a guest thread so it can call exports.
//
// No translated title runs in this host, so guest code is stood in by host callables: the
// guest function table maps guest addresses to them.
//
// Stopping: RequestStop sets bit 0 of the thread's stop byte (the one its GuestContext points
// at), which export thunks check, and wakes the thread's waits and delays, which then end by
// throwing orb::ThreadStop. A wait notices a stop within kWaitSlice.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "host/kernel.h"
#include "host/xam.h"

namespace orb::refhost {

class GuestMemory;
class ObjectTable;
class ThreadRegistry;

// A guest routine stood in by host code: gets the thread's registers (r3 the first argument)
// and the guest memory base, returns r3.
using GuestFunction = std::function<uint32_t(xam::GuestContext& context, uint8_t* membase)>;

class GuestThread final : public kernel::IGuestThread {
 public:
  static constexpr uint32_t kStackSize = 64 * 1024;
  // r1 sits this far below the top of the stack: the caller's frame above it (the parameter
  // area at r1 + 0x50 .. r1 + 0x60 included) lies inside the stack.
  static constexpr uint32_t kStackTopReserve = 0x100;

  ~GuestThread() override;
  GuestThread(const GuestThread&) = delete;
  GuestThread& operator=(const GuestThread&) = delete;

  // IGuestThread.
  uint32_t GetLastError() const override { return last_error_.load(std::memory_order_relaxed); }
  void SetLastError(uint32_t error) override { last_error_.store(error, std::memory_order_relaxed); }
  bool IsTitleThread() const override { return title_thread_; }
  // The thread's handle in the object table (the one CreateThread returned, or the one an
  // adopted thread was given).
  uint32_t GetHandle() const override { return handle_; }

  // The registers; only the thread itself (or its creator, before it starts) touches them.
  xam::GuestContext& context() { return *context_; }
  uint32_t thread_id() const { return thread_id_; }
  std::string name() const;
  int32_t priority() const { return priority_.load(std::memory_order_relaxed); }
  uint32_t stack_base() const { return stack_base_; }
  uint32_t stack_size() const { return kStackSize; }

  bool StopRequested() const;
  // Sets the stop flag and wakes the thread's waits.
  void RequestStop();
  // Clears the stop flag (scripts stop and resume their own thread).
  void ClearStop();
  // Sleeps up to `duration` (negative: until stopped); true when the thread is stopped, at
  // once when it already was.
  bool SleepUnlessStopped(std::chrono::nanoseconds duration);

  // Whether the thread has ended (a created thread returned or stopped; an adopted one was
  // released).
  bool finished() const;
  // What the guest function returned; empty while it runs and when it ended by a stop or an
  // exception.
  std::optional<uint32_t> exit_code() const;
  // Host event set when the thread ends.
  platform::Event& exit_event() { return *exit_event_; }
  // Host event set while a stop is requested (socket waits wait on it beside their sockets).
  platform::Event& stop_event() { return *stop_event_; }

 private:
  friend class ThreadRegistry;
  GuestThread(GuestMemory& memory, uint32_t thread_id, std::string name, bool title_thread);

  void Finish(std::optional<uint32_t> exit_code);

  GuestMemory& memory_;
  const uint32_t thread_id_;
  const bool title_thread_;
  uint32_t handle_ = 0;
  uint32_t stack_base_ = 0;
  std::unique_ptr<xam::GuestContext> context_;
  alignas(std::atomic_ref<uint8_t>::required_alignment) uint8_t stop_byte_ = 0;
  std::atomic<uint32_t> last_error_{0};
  std::atomic<int32_t> priority_{0};
  std::unique_ptr<platform::Event> exit_event_;
  std::unique_ptr<platform::Event> stop_event_;

  mutable std::mutex mutex_;  // guards name_, exit_code_, finished_; pairs with wake_
  std::condition_variable wake_;
  std::string name_;
  std::optional<uint32_t> exit_code_;
  bool finished_ = false;
};

// The wait service of a thread registry.
class GuestWaitService final : public kernel::IWaitService {
 public:
  // Longest stretch a wait sleeps between checks of the stop flag (and, for waits on several
  // handles, of the handles).
  static constexpr std::chrono::milliseconds kWaitSlice{2};
  static constexpr size_t kMaxWaitHandles = 64;
  static constexpr uint32_t kStatusInvalidHandle = 0xC0000008;
  static constexpr uint32_t kStatusInvalidParameter = 0xC000000D;
  static constexpr uint32_t kStatusObjectTypeMismatch = 0xC0000024;
  static constexpr uint32_t kStatusInvalidParameterMix = 0xC0000030;
  static constexpr uint32_t kWaitAll = 0;
  static constexpr uint32_t kWaitAny = 1;

  explicit GuestWaitService(ThreadRegistry& registry) : registry_(registry) {}

  // Negative (or absurdly large) timeouts wait forever.
  bool WaitForEvent(platform::Event& event, int64_t timeout_ms) override;
  // Events and threads can be waited on; an unknown handle gives 0xC0000008, another kind of
  // object 0xC0000024. Alertable waits are accepted; this host queues no APCs.
  uint32_t WaitForHandle(uint32_t handle, uint32_t wait_reason, uint32_t processor_mode, bool alertable,
                         const int64_t* timeout) override;
  // Wait type 0: all of them (0 when all were signalled at once; a handle given twice is
  // 0xC0000030); 1: any (0 + the index of the first signalled one). 1 to 64 handles; another
  // count or wait type is 0xC000000D.
  uint32_t WaitForHandles(std::span<const uint32_t> handles, uint32_t wait_type, uint32_t wait_reason,
                          uint32_t processor_mode, bool alertable, const int64_t* timeout) override;
  // Waits until an entry's socket is ready or an entry's event is set: 0 (woken), 2 when the
  // timeout (milliseconds; negative or absurdly large waits forever) passed, 4 when the wait
  // failed (the base library's socket error says why). A stop of the waiting guest thread
  // wakes it at once and throws orb::ThreadStop.
  uint32_t WaitForSockets(std::span<platform::SocketWait> sockets, int64_t timeout_ms) override;

 private:
  ThreadRegistry& registry_;
  std::mutex wait_all_mutex_;  // makes the check-and-take of a wait for all handles atomic
};

class ThreadRegistry final : public kernel::IThreadRegistry {
 public:
  // Guest addresses of the guest function table: kFunctionBase, then every kFunctionStride.
  static constexpr uint32_t kFunctionBase = 0x82000000;
  static constexpr uint32_t kFunctionStride = 16;

  ThreadRegistry(GuestMemory& memory, ObjectTable& objects);
  // Stops and joins every created thread.
  ~ThreadRegistry() override;

  // IThreadRegistry.
  // Live guest threads: created ones that have not ended, and adopted ones not yet released.
  size_t GetThreadCount() override;
  // kNotFound when no guest function sits at `start_address`. The new thread is a title thread
  // with its own handle (type 1), signalled when it ends.
  Expected<uint32_t> CreateThread(uint32_t start_address, uint32_t parameter) override;
  kernel::IGuestThread* CurrentThread() override { return Current(); }
  kernel::IWaitService& WaitService() override { return wait_service_; }
  // Microseconds; 0 yields.
  void Delay(uint32_t interval) override;
  // kNotSupported: guest threads run freely.
  Expected<void> SuspendThread(uint32_t handle) override;
  Expected<void> ResumeThread(uint32_t handle) override;
  Expected<void> StopThread(uint32_t handle) override;
  // Waits until the thread has ended (kTimeout when it has not within the time; a negative
  // timeout waits forever). A stopped caller ends with orb::ThreadStop.
  Expected<void> JoinThread(uint32_t handle, int64_t timeout_ms) override;
  Expected<uint32_t> GetThreadId(uint32_t handle) override;
  Expected<void> SetThreadPriority(uint32_t handle, int32_t priority) override;
  Expected<int32_t> GetThreadPriority(uint32_t handle) override;
  Expected<void> SetThreadName(uint32_t handle, std::string_view name) override;
  // Handles of the live threads, in creation order.
  std::vector<uint32_t> ListThreads() override;
  // Registering a record twice keeps one; unregistering an unknown one is kNotFound; record 0
  // is kInvalidArgument.
  Expected<void> RegisterThreadNotification(uint32_t record) override;
  Expected<void> UnregisterThreadNotification(uint32_t record) override;

  // Host side.
  // The calling thread's guest thread, null on a thread this registry does not know.
  GuestThread* Current();
  // Makes the calling host thread a guest thread of this registry (the same one again when it
  // already is one) with a handle of its own.
  GuestThread& AdoptCurrentThread(std::string name, bool title_thread = true);
  // Ends the calling thread's adoption: the thread counts as ended and its handle closes.
  void ReleaseCurrentThread();
  // Maps a fresh guest address to `fn`.
  uint32_t RegisterGuestFunction(GuestFunction fn);
  // The function at a guest address, empty when there is none.
  std::shared_ptr<const GuestFunction> FindGuestFunction(uint32_t address);
  // The thread behind a thread handle, empty for any other handle.
  std::shared_ptr<GuestThread> FindThread(uint32_t handle);
  // Stops every created thread and joins them all (threads they start meanwhile too).
  void StopAll();
  // The registered thread-notification records, in registration order.
  std::vector<uint32_t> ThreadNotifications();

  uint8_t* membase() const { return membase_; }
  ObjectTable& objects() { return objects_; }

 private:
  struct Running {
    std::shared_ptr<GuestThread> thread;
    std::thread host;
  };

  std::shared_ptr<GuestThread> MakeThread(std::string name, bool title_thread);
  void Run(std::shared_ptr<GuestThread> thread, std::shared_ptr<const GuestFunction> fn);
  // Joins created threads that have ended; the caller holds mutex_.
  std::vector<std::thread> TakeEndedLocked();

  GuestMemory& memory_;
  ObjectTable& objects_;
  uint8_t* const membase_;
  const uint64_t id_;  // tells this registry's adopted threads from a previous registry's
  GuestWaitService wait_service_;

  std::mutex mutex_;
  std::vector<Running> created_;
  std::vector<std::shared_ptr<GuestThread>> adopted_;
  std::map<uint32_t, std::shared_ptr<const GuestFunction>> functions_;
  uint32_t next_function_ = kFunctionBase;
  uint32_t next_thread_id_ = 1;
  std::vector<uint32_t> notifications_;
};

}  // namespace orb::refhost
