#include "refhost/overlapped_dispatcher.h"

#include <cstddef>
#include <memory>
#include <utility>

#include "base/endian.h"
#include "base/event.h"
#include "base/log.h"
#include "refhost/guest_memory.h"
#include "refhost/object_table.h"

namespace orb::refhost {
namespace {

// The dispatcher whose worker the calling thread is, if any.
thread_local const OverlappedDispatcher* t_worker_of = nullptr;

log::LogCategory g_overlapped_log("refhost.overlapped", "The reference host's overlapped dispatcher");

constexpr size_t kResultAt = offsetof(kernel::X_OVERLAPPED, result);
constexpr size_t kLengthAt = offsetof(kernel::X_OVERLAPPED, length);
constexpr size_t kEventAt = offsetof(kernel::X_OVERLAPPED, event);
constexpr size_t kExtendedErrorAt = offsetof(kernel::X_OVERLAPPED, extended_error);

void LogDropped(const char* what, uint32_t overlapped) {
  ORB_LOG(g_overlapped_log, log::Level::kWarning, "{}: the XOVERLAPPED at {:08X} is no longer committed, dropped", what,
          overlapped);
}

}  // namespace

OverlappedDispatcher::OverlappedDispatcher(GuestMemory& memory, ObjectTable& objects, size_t workers)
    : memory_(memory), objects_(objects) {
  if (workers == 0) workers = 1;
  workers_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) workers_.emplace_back(&OverlappedDispatcher::WorkerLoop, this);
}

OverlappedDispatcher::~OverlappedDispatcher() {
  {
    std::lock_guard lock(queue_mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void OverlappedDispatcher::Complete(uint32_t overlapped, const kernel::CompletionRecord& record) {
  if (overlapped == 0) return;
  // The event object is released after the lock: the title may close its handle meanwhile,
  // and then this is the last reference, whose destructor must not run under the lock.
  std::shared_ptr<HostObject> signalled;
  {
    std::lock_guard lock(completion_mutex_);
    uint32_t event = 0;
    // The words are written while the XOVERLAPPED is known committed, in step with frees: a
    // title that freed it while the request was pending loses the completion, not the host.
    const bool written = memory_.WithCommitted(overlapped, kOverlappedSize, [&](uint8_t* words) {
      if (record.length) StoreBe32Atomic(words + kLengthAt, *record.length, std::memory_order_relaxed);
      if (record.extended_error) StoreBe32Atomic(words + kExtendedErrorAt, *record.extended_error, std::memory_order_relaxed);
      // Last, and released: whoever sees the result sees the words above.
      StoreBe32Atomic(words + kResultAt, record.result, std::memory_order_release);
      event = LoadBe32Atomic(words + kEventAt);
    });
    if (!written) {
      LogDropped("completion", overlapped);
      return;
    }
    // Signalled under the lock: a new request on the same XOVERLAPPED (which resets the event
    // under this lock) can never find a stale signal of this completion arriving late. A stale
    // or non-event handle is the title's business.
    if (event != 0) {
      signalled = objects_.LookupHost(event);
      if (signalled && signalled->GetEvent() != nullptr) signalled->GetEvent()->Set();
    }
  }
}

void OverlappedDispatcher::CompleteWith(uint32_t /*overlapped*/, Step step) {
  if (!step) return;
  std::lock_guard lock(completion_mutex_);
  step();
}

uint32_t OverlappedDispatcher::Query(std::move_only_function<uint32_t()> reader) {
  if (!reader) return 0;
  std::lock_guard lock(completion_mutex_);
  return reader();
}

void OverlappedDispatcher::Dispatch(uint32_t overlapped, Work work, Step begin, Step end) {
  if (overlapped != 0) {
    std::shared_ptr<HostObject> reset;  // released after the lock, as in Complete
    {
      std::lock_guard lock(completion_mutex_);
      uint32_t event = 0;
      const bool marked = memory_.WithCommitted(overlapped, kOverlappedSize, [&](uint8_t* words) {
        StoreBe32Atomic(words + kResultAt, kPending, std::memory_order_release);
        event = LoadBe32Atomic(words + kEventAt);
      });
      if (!marked) LogDropped("dispatch", overlapped);
      // A new request starts with its event cleared, as on the console.
      if (event != 0) {
        reset = objects_.LookupHost(event);
        if (reset && reset->GetEvent() != nullptr) reset->GetEvent()->Reset();
      }
    }
  }
  Item item{overlapped, std::move(work), std::move(begin), std::move(end)};
  {
    std::lock_guard lock(queue_mutex_);
    if (!stopping_) {
      queue_.push_back(std::move(item));
      work_ready_.notify_one();
      return;
    }
  }
  // Shutting down: the workers may be gone, so the caller runs it.
  Execute(item);
}

void OverlappedDispatcher::Execute(Item& item) {
  kernel::CompletionRecord record;
  bool failed = false;
  bool begun = false;
  try {
    if (item.begin) item.begin();
    begun = true;
    if (item.work) {
      record = item.work();
    } else {
      failed = true;
    }
  } catch (...) {  // orb::ThreadStop and everything else
    failed = true;
  }
  if (begun && item.end) {
    try {
      item.end();
    } catch (...) {
      failed = true;
    }
  }
  if (failed) record = kernel::CompletionRecord{kWorkFailed, std::nullopt, std::nullopt};
  Complete(item.overlapped, record);
}

void OverlappedDispatcher::WorkerLoop() {
  t_worker_of = this;
  for (;;) {
    {
      Item item;
      {
        std::unique_lock lock(queue_mutex_);
        work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, and everything queued has run
        item = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
      }
      Execute(item);
      // The item's callables (and what they captured) die here, before the work counts as done.
    }
    {
      std::lock_guard lock(queue_mutex_);
      --running_;
    }
    idle_.notify_all();
  }
}

void OverlappedDispatcher::Drain() {
  const size_t self = t_worker_of == this ? 1 : 0;
  std::unique_lock lock(queue_mutex_);
  idle_.wait(lock, [&] { return queue_.empty() && running_ <= self; });
}

}  // namespace orb::refhost
