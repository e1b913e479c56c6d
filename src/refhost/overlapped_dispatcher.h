#pragma once
// The overlapped dispatcher: completes guest XOVERLAPPEDs and runs asynchronous requests on a
// small pool of worker threads.
//
// XOVERLAPPED (32 bytes, big-endian words): +0x00 result (InternalLow; 997 while pending),
// +0x04 length (InternalHigh), +0x08 context, +0x0C event handle, +0x10 completion routine,
// +0x14 completion context, +0x18 extended error. The dispatcher writes the result, length and
// extended error, and signals the event through the object table. Completion routines are not
// called: this host queues no APCs.
//
// Every write to an XOVERLAPPED happens under one dispatcher lock, and while guest memory knows
// it committed (GuestMemory::WithCommitted): a title that frees or decommits an XOVERLAPPED
// with a request pending loses the completion (logged at warning), never the host. Query and
// CompleteWith run their callables under the same dispatcher lock, so a reader never sees half
// a completion. The result word is written last, with release ordering: a reader that polls it without the lock
// (an acquire load) and sees it complete sees the length and extended error too. The event is
// signalled after the words are written, still under the lock: a reader under Query that sees
// the result complete finds the event signalled as well.
//
// Shutdown: the destructor stops taking work, runs everything already queued to completion
// (each dispatched XOVERLAPPED is completed exactly once), then joins the workers. Work
// dispatched after shutdown began runs on the calling thread.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "host/kernel.h"

namespace orb::refhost {

class GuestMemory;
class ObjectTable;

class OverlappedDispatcher final : public kernel::IOverlappedDispatcher {
 public:
  static constexpr uint32_t kOverlappedSize = sizeof(kernel::X_OVERLAPPED);
  static constexpr uint32_t kPending = 997;         // ERROR_IO_PENDING
  static constexpr uint32_t kWorkFailed = 1627;     // ERROR_FUNCTION_FAILED

  OverlappedDispatcher(GuestMemory& memory, ObjectTable& objects, size_t workers = 2);
  ~OverlappedDispatcher() override;

  // An address of 0, or one whose 32 bytes are not committed guest memory, is ignored.
  void Complete(uint32_t overlapped, const kernel::CompletionRecord& record) override;
  // Runs `step` on the calling thread under the completion lock. The lock is recursive: the
  // step may call Complete or Query.
  void CompleteWith(uint32_t overlapped, Step step) override;
  // Runs the reader under the completion lock; 0 for an empty reader.
  uint32_t Query(std::move_only_function<uint32_t()> reader) override;
  // Marks the XOVERLAPPED pending (result 997) and resets its event before returning; a worker
  // then runs begin, work and end (the empty ones skipped) and completes it with the work's
  // record. Work, begin or end that throws (orb::ThreadStop included) completes it with 1627.
  void Dispatch(uint32_t overlapped, Work work, Step begin, Step end) override;

  // Blocks until no work is queued or running (on a worker: until only the caller runs).
  void Drain();
  size_t worker_count() const { return workers_.size(); }

 private:
  struct Item {
    uint32_t overlapped = 0;
    Work work;
    Step begin;
    Step end;
  };

  void WorkerLoop();
  void Execute(Item& item);
  // The XOVERLAPPED's event handle, 0 when there is none; the caller holds completion_mutex_.

  GuestMemory& memory_;
  ObjectTable& objects_;
  std::recursive_mutex completion_mutex_;

  std::mutex queue_mutex_;
  std::condition_variable work_ready_;
  std::condition_variable idle_;
  std::deque<Item> queue_;
  size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace orb::refhost
