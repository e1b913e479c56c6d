#pragma once
// An overlapped receive that could not finish at once: a host worker thread of its own waits
// until data arrives, the socket closes or the receive is cancelled, and then completes it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "base/event.h"
#include "base/socket.h"
#include "host/kernel.h"
#include "net/pending_receive.h"

namespace orb::xam {

class SocketObject;

// What the worker (or a cancellation) hands to the completion.
struct ReceiveOutcome {
  bool cancelled = false;
  int32_t bytes = -1;  // -1 on failure
  uint32_t error = 0;
  platform::SocketAddress sender{};
  uint32_t sender_length = 0;
  // The bytes received, for the completion to write to the guest.
  const uint8_t* data = nullptr;
};

class OverlappedReceive final : public PendingReceive {
 public:
  using Completion = std::move_only_function<void(const ReceiveOutcome&)>;

  // Starts a receive of at most `length` bytes on `socket`, whose handle `handle` is held
  // through `table` for the life of the receive. Null when the wake event or the reference
  // cannot be had (nothing is started then).
  static std::unique_ptr<OverlappedReceive> Start(kernel::IObjectTable& table, uint32_t handle, SocketObject& socket,
                                                  uint32_t length, Completion completion);
  // Stops and joins the worker without completing the receive.
  ~OverlappedReceive() override;

  void Finish() override;
  bool finished() const override { return finished_.load(std::memory_order_acquire); }

 private:
  OverlappedReceive(kernel::IObjectTable& table, SocketObject& socket, uint32_t length, Completion completion);
  void Run(std::stop_token stop);
  void StopWorker();

  kernel::IObjectTable& table_;
  SocketObject& socket_;
  kernel::KernelObject* reference_ = nullptr;
  std::unique_ptr<platform::Event> wake_event_;
  Completion completion_;
  std::atomic<bool> finished_{false};
  uint32_t length_;
  std::jthread worker_;
};

}  // namespace orb::xam
