#include "net/overlapped_receive.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>
#include <vector>

#include "module/log_categories.h"
#include "net/socket_object.h"

namespace orb::xam {
namespace {

// The worker receives into host memory and the completion copies what came into the guest:
// no host thread touches guest memory the title may have freed meanwhile. One receive takes at
// most this much, which holds any datagram.
constexpr uint32_t kMaxReceive = 0x10000;

}  // namespace

OverlappedReceive::OverlappedReceive(kernel::IObjectTable& table, SocketObject& socket, uint32_t length,
                                     Completion completion)
    : table_(table), socket_(socket), completion_(std::move(completion)), length_(std::min(length, kMaxReceive)) {}

std::unique_ptr<OverlappedReceive> OverlappedReceive::Start(kernel::IObjectTable& table, uint32_t handle,
                                                            SocketObject& socket, uint32_t length,
                                                            Completion completion) {
  std::unique_ptr<OverlappedReceive> receive(new OverlappedReceive(table, socket, length, std::move(completion)));
  receive->wake_event_ = platform::Event::CreateManualResetEvent(false);
  if (!receive->wake_event_) return nullptr;
  receive->reference_ = table.ResolveObject(handle);
  if (receive->reference_ == nullptr) return nullptr;
  OverlappedReceive* self = receive.get();
  try {
    receive->worker_ = std::jthread([self](std::stop_token stop) { self->Run(std::move(stop)); });
  } catch (const std::system_error&) {
    table.ReleaseObject(std::exchange(receive->reference_, nullptr));
    return nullptr;
  }
  return receive;
}

OverlappedReceive::~OverlappedReceive() {
  StopWorker();
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

void OverlappedReceive::StopWorker() {
  worker_.request_stop();
  if (wake_event_) wake_event_->Set();
}

void OverlappedReceive::Run(std::stop_token stop) {
  std::vector<uint8_t> data(std::max<uint32_t>(length_, 1));
  ReceiveOutcome outcome;
  for (;;) {
    if (stop.stop_requested() || socket_.is_closing()) return;
    platform::SocketAddress sender;
    int sender_length = sizeof(sender);
    const int got = socket_.socket.RecvFrom(data.data(), static_cast<int>(length_), 0, &sender, &sender_length);
    if (got >= 0) {
      outcome.bytes = got;
      outcome.sender = sender;
      outcome.sender_length = static_cast<uint32_t>(sender_length);
      outcome.data = data.data();
      break;
    }
    if (!platform::IsSocketWouldBlock()) {
      outcome.error = static_cast<uint32_t>(platform::GetSocketError());
      break;
    }
    const std::array<platform::SocketWait, 2> waits = {
        platform::SocketWait{socket_.socket.native(), socket_.wake_event.get(), platform::kSocketReadable},
        platform::SocketWait{socket_.socket.native(), wake_event_.get(), 0}};
    if (platform::WaitSockets(waits, false, -1) == platform::WaitResult::kFailed) {
      outcome.error = static_cast<uint32_t>(platform::GetSocketError());
      break;
    }
  }
  // Finished before the completion signals the title: a title that starts its next receive as
  // soon as it sees this one complete must not be told another is still pending.
  finished_.store(true, std::memory_order_release);
  completion_(outcome);
}

void OverlappedReceive::Finish() {
  StopWorker();
  // The worker cannot finish itself: a join from its own thread raises.
  if (worker_.joinable()) worker_.join();
  // After the join only this thread can complete, and only if the worker did not.
  if (!finished()) {
    ReceiveOutcome cancelled;
    cancelled.cancelled = true;
    completion_(cancelled);
    finished_.store(true, std::memory_order_release);
  }
  if (reference_ != nullptr) {
    kernel::KernelObject* reference = std::exchange(reference_, nullptr);
    table_.ReleaseObject(reference);
  }
}

}  // namespace orb::xam
