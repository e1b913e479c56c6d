/*
 * Runs guest threads on host threads and gives them waits that a stop can break. Each guest thread
 * owns a guest stack, a register context, a stop byte and two events; the object table maps its
 * handle to it, and a thread-local record tells the registry which guest thread is calling. A stop
 * request raises the byte, sets the stop event and wakes a sleeper, whereupon the waits here throw
 * ThreadStop. Run catches that, clears the thread-local record and calls Finish, which sets the
 * exit event that joins and handle waits rely on. Where two locks nest, the registry's mutex is
 * taken before a thread's own.
 */
#include "refhost/thread_registry.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/event.h"
#include "base/socket.h"
#include "base/thread_stop.h"
#include "refhost/guest_memory.h"
#include "refhost/object_table.h"

namespace orb::refhost {
namespace {

using SteadyClock = std::chrono::steady_clock;
using Deadline = std::optional<SteadyClock::time_point>;

constexpr uint32_t kStatusTimeout = kernel::kStatusTimeout;
constexpr uint32_t kStatusWait0 = kernel::kStatusWait0;
// Waits this long or longer are waited on as infinite (and keep clock arithmetic in range).
constexpr int64_t kForeverTicks = 100ll * 365 * 24 * 3600 * 10'000'000;  // 100 years of 100 ns
// One millisecond is 10'000 ticks of 100 ns.
constexpr int64_t kForeverMs = kForeverTicks / 10'000;

// The guest thread of the calling host thread, with the registry it belongs to.
struct Adoption {
  uint64_t registry = 0;
  GuestThread* thread = nullptr;
};
// The pointer does not own the thread. Run's own reference keeps a created thread alive while this
// is set, and adopted_ does so for an adopted one.
thread_local Adoption t_current;

// Starts at 1, so the 0 of an empty Adoption matches no registry. Comparing ids instead of
// addresses also keeps a record left by a destroyed registry from matching a new one built in the
// same place.
std::atomic<uint64_t> g_next_registry_id{1};

// A thread in the object table; waiting on it waits for the thread to end.
class ThreadObject final : public HostObject {
 public:
  explicit ThreadObject(std::shared_ptr<GuestThread> thread)
      : HostObject(kernel::ObjectType::kThread), thread_(std::move(thread)) {}
  // The exit event is manual-reset, hence the false: a wait does not consume it, and any number of
  // waiters can see the thread's end.
  Waitable GetWaitable() override { return {&thread_->exit_event(), false}; }
  const std::shared_ptr<GuestThread>& thread() const { return thread_; }

 private:
  std::shared_ptr<GuestThread> thread_;
};

// A kernel timeout (100-ns units: negative relative, positive an absolute FILETIME, null
// infinite) as a deadline; empty for infinite.
Deadline DeadlineFromTicks(const int64_t* timeout) {
  // A value of -10'000'000 means one second from now. Zero leaves ticks at 0, so the deadline is
  // already reached and the wait becomes a single try.
  if (timeout == nullptr) return std::nullopt;
  const int64_t value = *timeout;
  int64_t ticks = 0;
  if (value < 0) {
    // The smallest int64_t has no positive counterpart, so negating it would overflow.
    ticks = value == std::numeric_limits<int64_t>::min() ? kForeverTicks : -value;
  } else if (value > 0) {
    const uint64_t now = orb::Clock::QueryHostSystemTime();
    // An absolute time already past gives 0 ticks, not a negative wait.
    ticks = static_cast<uint64_t>(value) > now ? static_cast<int64_t>(static_cast<uint64_t>(value) - now) : 0;
  }
  if (ticks >= kForeverTicks) return std::nullopt;
  // Below kForeverTicks, about 3.15e16, the product with 100 stays under the int64_t limit of
  // about 9.2e18.
  return SteadyClock::now() + std::chrono::nanoseconds(ticks * 100);
}

// Negative means infinite here, unlike in DeadlineFromTicks, where a negative value is a relative
// time.
Deadline DeadlineFromMs(int64_t timeout_ms) {
  if (timeout_ms < 0 || timeout_ms >= kForeverMs) return std::nullopt;
  return SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
}

// A host thread has no guest thread and passes null; nothing here can stop it.
void ThrowIfStopped(GuestThread* self) {
  if (self != nullptr && self->StopRequested()) throw ThreadStop{};
}

// Waits for one host event. True when it was signalled (and taken, for an auto-reset event),
// false at the deadline; a stop of the waiting guest thread throws orb::ThreadStop. A guest
// thread sleeps on the event at most kWaitSlice at a time, so it sees a stop promptly.
bool WaitOne(GuestThread* self, platform::Event& event, Deadline deadline) {
  using std::chrono::milliseconds;
  for (;;) {
    ThrowIfStopped(self);
    // A slice of -1 waits without a limit. It survives to the wait only for a host thread with no
    // deadline, as a guest thread's is cut to kWaitSlice below.
    milliseconds slice(-1);
    if (deadline) {
      const auto remaining = *deadline - SteadyClock::now();
      // One last try without waiting, so an event set just before the deadline still counts and a
      // zero timeout tests the event once.
      if (remaining <= SteadyClock::duration::zero()) return event.Wait(milliseconds(0));
      // Rounded up: a remainder of 0.4 ms becomes 1 ms, where rounding down would give 0 and make
      // the loop spin until the deadline.
      slice = std::chrono::ceil<milliseconds>(remaining);
    }
    if (self != nullptr && (slice.count() < 0 || slice > GuestWaitService::kWaitSlice)) {
      slice = GuestWaitService::kWaitSlice;
    }
    if (event.Wait(slice)) return true;
  }
}

// Waits until `try_take` succeeds, trying it every kWaitSlice. True when it did, false at the
// deadline; a stop of the waiting guest thread wakes it at once and throws orb::ThreadStop.
template <class TryTake>
bool PollUntil(GuestThread* self, Deadline deadline, TryTake try_take) {
  for (;;) {
    ThrowIfStopped(self);
    // Tried before the deadline is looked at, so a zero timeout still gets one attempt.
    if (try_take()) return true;
    std::chrono::nanoseconds slice = GuestWaitService::kWaitSlice;
    if (deadline) {
      const auto remaining = *deadline - SteadyClock::now();
      if (remaining <= SteadyClock::duration::zero()) return false;
      slice = std::min<std::chrono::nanoseconds>(slice, remaining);
    }
    if (self != nullptr) {
      // The result can be ignored, since the check at the top of the loop throws if a stop ended
      // the sleep.
      self->SleepUnlessStopped(slice);
    } else {
      std::this_thread::sleep_for(slice);
    }
  }
}

}  // namespace

// --- GuestThread -------------------------------------------------------------------------

GuestThread::GuestThread(GuestMemory& memory, uint32_t thread_id, std::string name, bool title_thread)
    : memory_(memory),
      thread_id_(thread_id),
      title_thread_(title_thread),
      context_(std::make_unique<xam::GuestContext>()),
      exit_event_(platform::Event::CreateManualResetEvent(false)),
      stop_event_(platform::Event::CreateManualResetEvent(false)),
      name_(std::move(name)) {
  // If this fails the constructor throws and the destructor does not run, so there is nothing to
  // free. CreateThread turns the exception into kOutOfMemory.
  stack_base_ = memory_.Allocate(kStackSize, 16, 1);
  if (stack_base_ == 0) throw std::runtime_error("no guest memory for a thread stack");
  // The initial r1 lies kStackTopReserve below the end of the stack block, leaving that many bytes
  // above it.
  context_->r1 = stack_base_ + kStackSize - kStackTopReserve;
  // The context points into this object, so the GuestThread must stay at its address for as long
  // as the context is used.
  context_->stop_flag = &stop_byte_;
}

GuestThread::~GuestThread() {
  if (stack_base_ != 0) memory_.Free(stack_base_, 0);
}

std::string GuestThread::name() const {
  std::lock_guard lock(mutex_);
  return name_;
}

// Only bit 0 means stop; the other bits of the byte are ignored. No lock is taken, so this can be
// called with mutex_ held, as the sleep predicate does.
bool GuestThread::StopRequested() const {
  // atomic_ref needs a mutable object even to load; the load does not write.
  auto& byte = const_cast<uint8_t&>(stop_byte_);
  return (std::atomic_ref<uint8_t>(byte).load(std::memory_order_acquire) & 1) != 0;
}

void GuestThread::RequestStop() {
  {
    // Under the lock, so a sleeper between its check and its wait cannot miss it.
    std::lock_guard lock(mutex_);
    std::atomic_ref<uint8_t>(stop_byte_).fetch_or(1, std::memory_order_release);
  }
  // Set after the byte, so a socket wait woken by this event finds the stop when it checks again.
  // The notify below serves threads in SleepUnlessStopped.
  stop_event_->Set();
  wake_.notify_all();
}

// Clears bit 0 alone and resets the event with it, under the lock RequestStop uses for the byte.
// If the event stayed set, later socket waits would return at once.
void GuestThread::ClearStop() {
  std::lock_guard lock(mutex_);
  std::atomic_ref<uint8_t>(stop_byte_).fetch_and(static_cast<uint8_t>(~1u), std::memory_order_release);
  stop_event_->Reset();
}

// True means stopped, false that the time ran out. A negative duration sleeps until a stop, and a
// stop already requested returns true without sleeping.
bool GuestThread::SleepUnlessStopped(std::chrono::nanoseconds duration) {
  std::unique_lock lock(mutex_);
  const auto stopped = [this] { return StopRequested(); };
  if (duration.count() < 0) {
    wake_.wait(lock, stopped);
    return true;
  }
  return wake_.wait_for(lock, duration, stopped);
}

bool GuestThread::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

// Empty while the thread runs, and also after it ended by a stop or an exception; finished() tells
// these apart.
std::optional<uint32_t> GuestThread::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

void GuestThread::Finish(std::optional<uint32_t> exit_code) {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
    exit_code_ = exit_code;
  }
  // The result is stored before the event is set, so a waiter that wakes sees finished() true and
  // the final exit code.
  exit_event_->Set();
}

// --- GuestWaitService ----------------------------------------------------------------------

bool GuestWaitService::WaitForEvent(platform::Event& event, int64_t timeout_ms) {
  return WaitOne(registry_.Current(), event, DeadlineFromMs(timeout_ms));
}

uint32_t GuestWaitService::WaitForHandle(uint32_t handle, uint32_t /*wait_reason*/, uint32_t /*processor_mode*/,
                                         bool /*alertable*/, const int64_t* timeout) {
  // The reference keeps the object alive through the wait, even when its handle closes.
  std::shared_ptr<HostObject> object = registry_.objects().LookupHost(handle);
  if (!object) return kStatusInvalidHandle;
  // An object of a kind that offers no event cannot be waited on and is reported as a type
  // mismatch, apart from an unknown handle.
  const Waitable waitable = object->GetWaitable();
  if (!waitable) return kStatusObjectTypeMismatch;
  return WaitOne(registry_.Current(), *waitable.event, DeadlineFromTicks(timeout)) ? kStatusWait0 : kStatusTimeout;
}

uint32_t GuestWaitService::WaitForHandles(std::span<const uint32_t> handles, uint32_t wait_type,
                                          uint32_t /*wait_reason*/, uint32_t /*processor_mode*/, bool /*alertable*/,
                                          const int64_t* timeout) {
  if (handles.empty() || handles.size() > kMaxWaitHandles) return kStatusInvalidParameter;
  if (wait_type != kWaitAll && wait_type != kWaitAny) return kStatusInvalidParameter;
  std::vector<std::shared_ptr<HostObject>> objects;
  std::vector<Waitable> waits;
  objects.reserve(handles.size());
  waits.reserve(handles.size());
  // All handles are resolved before the first wait, so one bad handle fails the call with no event
  // taken. The objects vector holds the references that keep the events alive until the return.
  for (uint32_t handle : handles) {
    std::shared_ptr<HostObject> object = registry_.objects().LookupHost(handle);
    if (!object) return kStatusInvalidHandle;
    const Waitable waitable = object->GetWaitable();
    if (!waitable) return kStatusObjectTypeMismatch;
    objects.push_back(std::move(object));
    waits.push_back(waitable);
  }
  const Deadline deadline = DeadlineFromTicks(timeout);
  GuestThread* self = registry_.Current();

  if (wait_type == kWaitAny) {
    size_t index = 0;
    const bool signalled = PollUntil(self, deadline, [&] {
      // The lowest index wins and only that event is taken. If the second and third of three are
      // set, the result is kStatusWait0 + 1 and an auto-reset third stays set.
      for (size_t i = 0; i < waits.size(); ++i) {
        if (waits[i].event->Wait(std::chrono::milliseconds(0))) {
          index = i;
          return true;
        }
      }
      return false;
    });
    return signalled ? kStatusWait0 + static_cast<uint32_t>(index) : kStatusTimeout;
  }

  // Waiting for all: the same object twice could never be taken twice at once.
  for (size_t i = 0; i < waits.size(); ++i) {
    for (size_t j = i + 1; j < waits.size(); ++j) {
      // Events are compared, not handles, so two handles to the same object are caught as well.
      if (waits[i].event == waits[j].event) return kStatusInvalidParameterMix;
    }
  }
  const bool signalled = PollUntil(self, deadline, [&] {
    // One taker at a time: two waits for overlapping sets could otherwise each take part of them
    // and both have to give back.
    std::lock_guard lock(wait_all_mutex_);
    for (const Waitable& w : waits) {
      // A look that takes nothing, so an incomplete set leaves its auto-reset events to other
      // waiters.
      if (!w.event->IsSet()) return false;
    }
    // All are set: take them. A waiter outside this lock (a host wait on the event itself) may
    // take an auto-reset event first; then the ones taken so far are given back.
    for (size_t i = 0; i < waits.size(); ++i) {
      if (waits[i].event->Wait(std::chrono::milliseconds(0))) continue;
      for (size_t j = 0; j < i; ++j) {
        // Waiting did not change a manual-reset event, so setting it again could undo a reset made
        // in between. Only auto-reset ones are given back.
        if (waits[j].auto_reset) waits[j].event->Set();
      }
      return false;
    }
    return true;
  });
  return signalled ? kStatusWait0 : kStatusTimeout;
}

uint32_t GuestWaitService::WaitForSockets(std::span<platform::SocketWait> sockets, int64_t timeout_ms) {
  GuestThread* self = registry_.Current();
  ThrowIfStopped(self);
  // The thread's stop event rides along as one more entry, so a stop ends the wait at once.
  constexpr size_t kInline = 8;
  // Up to 8 sockets need no heap allocation; the ninth slot is for the stop event.
  platform::SocketWait inline_entries[kInline + 1];
  std::vector<platform::SocketWait> many;
  std::span<platform::SocketWait> entries;
  if (sockets.size() <= kInline) {
    std::copy(sockets.begin(), sockets.end(), inline_entries);
    entries = std::span(inline_entries, sockets.size());
  } else {
    many.assign(sockets.begin(), sockets.end());
    // The spare entry is added before the span is taken, because growing the vector later could
    // move its storage. The span leaves it out until a guest thread needs it.
    many.emplace_back();
    entries = std::span(many.data(), sockets.size());
  }
  // The stop event goes last, so the caller's sockets keep their indices in the result. With 3
  // sockets it is entry 3.
  if (self != nullptr) {
    entries = std::span(entries.data(), entries.size() + 1);
    entries.back() = {platform::kInvalidSocket, &self->stop_event(), 0};
  }
  const int64_t timeout = timeout_ms < 0 || timeout_ms >= kForeverMs ? -1 : timeout_ms;
  const platform::WaitResult result = platform::WaitSockets(entries, /*wait_all=*/false, timeout);
  // Checked before the result is used, so a wait ended by the stop event throws instead of
  // returning the index of an entry the caller did not pass.
  ThrowIfStopped(self);
  return static_cast<uint32_t>(result);
}

// --- ThreadRegistry ------------------------------------------------------------------------

ThreadRegistry::ThreadRegistry(GuestMemory& memory, ObjectTable& objects)
    : memory_(memory),
      objects_(objects),
      membase_(memory.membase()),
      id_(g_next_registry_id.fetch_add(1, std::memory_order_relaxed)),
      wait_service_(*this) {}

// Created threads hold a pointer to this registry and use its members, so they are stopped and
// joined before the members go. The calling thread's own record is then dropped.
ThreadRegistry::~ThreadRegistry() {
  StopAll();
  if (t_current.registry == id_) t_current = {};
}

// A thread that belongs to another registry counts as a host thread here and gets null.
GuestThread* ThreadRegistry::Current() { return t_current.registry == id_ ? t_current.thread : nullptr; }

// Only the id is taken under the lock. Building the thread allocates guest memory and may throw,
// in which case that id stays unused.
std::shared_ptr<GuestThread> ThreadRegistry::MakeThread(std::string name, bool title_thread) {
  uint32_t thread_id;
  {
    std::lock_guard lock(mutex_);
    thread_id = next_thread_id_++;
  }
  return std::shared_ptr<GuestThread>(new GuestThread(memory_, thread_id, std::move(name), title_thread));
}

// The caller holds mutex_ and must join the returned threads after releasing it; destroying a
// std::thread that is still joinable terminates the process. Finished adopted threads are merely
// dropped, as their host threads are not the registry's to join.
std::vector<std::thread> ThreadRegistry::TakeEndedLocked() {
  std::vector<std::thread> ended;
  std::erase_if(created_, [&](Running& running) {
    if (!running.thread->finished()) return false;
    ended.push_back(std::move(running.host));
    return true;
  });
  std::erase_if(adopted_, [](const std::shared_ptr<GuestThread>& thread) { return thread->finished(); });
  return ended;
}

size_t ThreadRegistry::GetThreadCount() {
  std::lock_guard lock(mutex_);
  size_t count = 0;
  for (const Running& running : created_) count += running.thread->finished() ? 0 : 1;
  for (const auto& thread : adopted_) count += thread->finished() ? 0 : 1;
  return count;
}

// Body of the host thread. Both arguments are shared pointers held by value, so the thread and its
// function outlive a closed handle.
void ThreadRegistry::Run(std::shared_ptr<GuestThread> thread, std::shared_ptr<const GuestFunction> fn) {
  t_current = {id_, thread.get()};
  std::optional<uint32_t> exit_code;
  try {
    // A thread stopped before it got going does not run its function.
    if (!thread->StopRequested()) {
      // r3 carries the parameter in, as CreateThread sets it, and the result out.
      const uint32_t result = (*fn)(thread->context(), membase_);
      thread->context().r3 = result;
      exit_code = result;
    }
  } catch (const ThreadStop&) {
    // Stopped: the thread ends without an exit code.
  } catch (const std::exception& e) {
    std::fprintf(stderr, "guest thread %u (%s) ended by an exception: %s\n", thread->thread_id(),
                 thread->name().c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "guest thread %u (%s) ended by an unknown exception\n", thread->thread_id(),
                 thread->name().c_str());
  }
  // Cleared before Finish, which may let others drop their references once the exit event is set.
  t_current = {};
  thread->Finish(exit_code);
}

Expected<uint32_t> ThreadRegistry::CreateThread(uint32_t start_address, uint32_t parameter) {
  std::shared_ptr<const GuestFunction> fn = FindGuestFunction(start_address);
  if (!fn) return MakeError(ErrorCode::kNotFound, fmt::format("no guest function at {:08X}", start_address));
  std::shared_ptr<GuestThread> thread;
  try {
    thread = MakeThread(fmt::format("guest {:08X}", start_address), true);
  } catch (const std::exception& e) {
    return MakeError(ErrorCode::kOutOfMemory, e.what());
  }
  // The handle and r3 are in place before the host thread starts, so the guest function can rely
  // on both from its first instruction.
  auto handle = objects_.Insert(std::make_shared<ThreadObject>(thread));
  if (!handle) return std::unexpected(handle.error());
  thread->handle_ = *handle;
  thread->context().r3 = parameter;

  std::vector<std::thread> ended;
  std::optional<Error> failure;
  {
    std::lock_guard lock(mutex_);
    // Each creation clears away threads that ended earlier, so created_ does not grow with every
    // thread ever run.
    ended = TakeEndedLocked();
    try {
      // Started under the lock so that the entry is in created_ before StopAll can swap the list;
      // otherwise a running thread could be overlooked.
      created_.push_back({thread, std::thread(&ThreadRegistry::Run, this, thread, std::move(fn))});
    } catch (const std::system_error& e) {
      failure = Error(ErrorCode::kOutOfMemory, fmt::format("cannot start a host thread: {}", e.what()));
    }
  }
  // Joined without the lock, since an ending thread may still be on its way out of Run and should
  // not hold up the registry.
  for (std::thread& host : ended) host.join();
  // The thread never ran, so its handle is closed again and its object goes with the last
  // reference.
  if (failure) {
    (void)objects_.CloseHandle(*handle);
    return std::unexpected(std::move(*failure));
  }
  return *handle;
}

// The interval is in microseconds. Zero yields the processor but still honours a stop, so a guest
// loop of zero delays can be ended.
void ThreadRegistry::Delay(uint32_t interval) {
  GuestThread* self = Current();
  if (interval == 0) {
    ThrowIfStopped(self);
    std::this_thread::yield();
    return;
  }
  const std::chrono::microseconds duration(interval);
  if (self == nullptr) {
    std::this_thread::sleep_for(duration);
    return;
  }
  if (self->SleepUnlessStopped(duration)) throw ThreadStop{};
}

Expected<void> ThreadRegistry::SuspendThread(uint32_t /*handle*/) {
  return MakeError(ErrorCode::kNotSupported, "guest threads cannot be suspended");
}

Expected<void> ThreadRegistry::ResumeThread(uint32_t /*handle*/) {
  return MakeError(ErrorCode::kNotSupported, "guest threads cannot be suspended");
}

// An unknown handle gives a null object, which the cast passes through; an object of another kind
// fails the cast. Both come back as null.
std::shared_ptr<GuestThread> ThreadRegistry::FindThread(uint32_t handle) {
  std::shared_ptr<HostObject> object = objects_.LookupHost(handle);
  auto* thread_object = dynamic_cast<ThreadObject*>(object.get());
  return thread_object != nullptr ? thread_object->thread() : nullptr;
}

namespace {
std::unexpected<Error> NotAThread(uint32_t handle) {
  return MakeError(ErrorCode::kNotFound, fmt::format("handle {:08X} is not a guest thread", handle),
                   ObjectTable::kStatusInvalidHandle);
}
}  // namespace

// Only asks for the stop and returns at once; JoinThread waits for the end.
Expected<void> ThreadRegistry::StopThread(uint32_t handle) {
  std::shared_ptr<GuestThread> thread = FindThread(handle);
  if (!thread) return NotAThread(handle);
  thread->RequestStop();
  return {};
}

// Waits on the exit event, not on the host thread, so several callers may join the same thread and
// joining an ended one returns at once. The std::thread itself is joined by CreateThread or
// StopAll. A guest caller that is stopped meanwhile leaves by ThreadStop.
Expected<void> ThreadRegistry::JoinThread(uint32_t handle, int64_t timeout_ms) {
  std::shared_ptr<GuestThread> thread = FindThread(handle);
  if (!thread) return NotAThread(handle);
  if (thread.get() == Current()) return MakeError(ErrorCode::kInvalidArgument, "a thread cannot join itself");
  if (!wait_service_.WaitForEvent(thread->exit_event(), timeout_ms)) {
    return MakeError(ErrorCode::kTimeout, fmt::format("thread {:08X} is still running", handle));
  }
  return {};
}

Expected<uint32_t> ThreadRegistry::GetThreadId(uint32_t handle) {
  std::shared_ptr<GuestThread> thread = FindThread(handle);
  if (!thread) return NotAThread(handle);
  return thread->thread_id();
}

Expected<void> ThreadRegistry::SetThreadPriority(uint32_t handle, int32_t priority) {
  std::shared_ptr<GuestThread> thread = FindThread(handle);
  if (!thread) return NotAThread(handle);
  // Kept as a number for GetThreadPriority; no host scheduling call is made here.
  thread->priority_.store(priority, std::memory_order_relaxed);
  return {};
}

Expected<int32_t> ThreadRegistry::GetThreadPriority(uint32_t handle) {
  std::shared_ptr<GuestThread> thread = FindThread(handle);
  if (!thread) return NotAThread(handle);
  return thread->priority();
}

Expected<void> ThreadRegistry::SetThreadName(uint32_t handle, std::string_view name) {
  std::shared_ptr<GuestThread> thread = FindThread(handle);
  if (!thread) return NotAThread(handle);
  // The name has the thread's own lock, the one name() copies it under.
  std::lock_guard lock(thread->mutex_);
  thread->name_.assign(name);
  return {};
}

std::vector<uint32_t> ThreadRegistry::ListThreads() {
  std::vector<std::pair<uint32_t, uint32_t>> live;  // thread id, handle
  {
    std::lock_guard lock(mutex_);
    for (const Running& running : created_) {
      if (!running.thread->finished()) live.emplace_back(running.thread->thread_id(), running.thread->GetHandle());
    }
    for (const auto& thread : adopted_) {
      if (!thread->finished()) live.emplace_back(thread->thread_id(), thread->GetHandle());
    }
  }
  // Sorted by thread id, which rises with each thread made, so handles come in creation order:
  // pairs (3, A) and (1, B) give B, A.
  std::sort(live.begin(), live.end());
  std::vector<uint32_t> handles;
  handles.reserve(live.size());
  for (const auto& [id, handle] : live) handles.push_back(handle);
  return handles;
}

Expected<void> ThreadRegistry::RegisterThreadNotification(uint32_t record) {
  if (record == 0) return MakeError(ErrorCode::kInvalidArgument, "no thread-notification record");
  std::lock_guard lock(mutex_);
  // Registering a record twice succeeds but keeps one entry, so one unregister removes it.
  if (std::find(notifications_.begin(), notifications_.end(), record) == notifications_.end()) {
    notifications_.push_back(record);
  }
  return {};
}

Expected<void> ThreadRegistry::UnregisterThreadNotification(uint32_t record) {
  std::lock_guard lock(mutex_);
  auto it = std::find(notifications_.begin(), notifications_.end(), record);
  if (it == notifications_.end()) {
    return MakeError(ErrorCode::kNotFound, fmt::format("thread-notification record {:08X} is not registered", record));
  }
  notifications_.erase(it);
  return {};
}

// Returns a copy, so the caller can walk it without the lock while records come and go.
std::vector<uint32_t> ThreadRegistry::ThreadNotifications() {
  std::lock_guard lock(mutex_);
  return notifications_;
}

GuestThread& ThreadRegistry::AdoptCurrentThread(std::string name, bool title_thread) {
  // A thread that already belongs to this registry keeps its identity; the new name and flag are
  // ignored.
  if (GuestThread* current = Current()) return *current;
  std::shared_ptr<GuestThread> thread = MakeThread(std::move(name), title_thread);
  auto handle = objects_.Insert(std::make_shared<ThreadObject>(thread));
  if (!handle) throw std::runtime_error("no handle for an adopted thread: " + handle.error().message);
  thread->handle_ = *handle;
  {
    std::lock_guard lock(mutex_);
    adopted_.push_back(thread);
  }
  // Set last, so a failure above leaves the host thread unadopted.
  t_current = {id_, thread.get()};
  return *thread;
}

void ThreadRegistry::ReleaseCurrentThread() {
  GuestThread* current = Current();
  if (current == nullptr) return;
  std::shared_ptr<GuestThread> thread;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(adopted_.begin(), adopted_.end(), [&](const auto& t) { return t.get() == current; });
    if (it == adopted_.end()) return;  // a created thread stays what it is
    // Moved out before the erase, because current is a bare pointer and the thread is still needed
    // for Finish and for closing its handle.
    thread = std::move(*it);
    adopted_.erase(it);
  }
  t_current = {};
  thread->Finish(std::nullopt);
  (void)objects_.CloseHandle(thread->GetHandle());
}

uint32_t ThreadRegistry::RegisterGuestFunction(GuestFunction fn) {
  auto shared = std::make_shared<const GuestFunction>(std::move(fn));
  std::lock_guard lock(mutex_);
  // Addresses are handed out from a counter, kFunctionStride apart, so each registration gets its
  // own even for the same function.
  const uint32_t address = next_function_;
  next_function_ += kFunctionStride;
  functions_.emplace(address, std::move(shared));
  return address;
}

std::shared_ptr<const GuestFunction> ThreadRegistry::FindGuestFunction(uint32_t address) {
  std::lock_guard lock(mutex_);
  auto it = functions_.find(address);
  // The shared pointer keeps the function alive after the lock is released.
  return it == functions_.end() ? nullptr : it->second;
}

void ThreadRegistry::StopAll() {
  // Threads may start others while they unwind: repeat until none is left.
  for (;;) {
    std::vector<Running> all;
    {
      std::lock_guard lock(mutex_);
      // Taken out under the lock but joined without it, as the ending threads may need mutex_
      // themselves, for instance in CreateThread. Adopted threads are not touched.
      all.swap(created_);
    }
    if (all.empty()) return;
    // Everyone is asked before anyone is joined, so the threads unwind side by side and one
    // waiting for another cannot hold up the first join.
    for (Running& running : all) running.thread->RequestStop();
    for (Running& running : all) {
      if (!running.host.joinable()) continue;
      if (running.host.get_id() == std::this_thread::get_id()) {
        running.host.detach();  // a guest thread stopping everything does not wait for itself
      } else {
        running.host.join();
      }
    }
  }
}

}  // namespace orb::refhost
