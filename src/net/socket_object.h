#pragma once
// The kernel object behind a guest socket handle: a host socket of the base library, driven
// without blocking, with the event that wakes whoever waits on it.
//
// A guest socket is blocking unless the title set FIONBIO; the host socket never is. A call
// that would block waits for readiness itself (WaitUntilReady) through the calling guest
// thread's wait service, and closesocket from another thread sets `closing` and the event, so
// every blocked call wakes and fails with WSAEINTR.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/event.h"
#include "base/socket.h"
#include "host/kernel.h"
#include "module/xam_state.h"
#include "net/pending_receive.h"

namespace orb::xam {

class SocketObject final : public kernel::IXAMObject {
 public:
  static constexpr uint32_t kTag = kernel::kTagSocket;  // SOCK

  SocketObject(uint8_t family, uint8_t type, uint8_t protocol);
  // Frees a pending receive without completing it, closes the host socket, destroys the event.
  ~SocketObject() override;
  SocketObject(const SocketObject&) = delete;
  SocketObject& operator=(const SocketObject&) = delete;

  uint32_t GetTag() const override { return kTag; }

  // Sets `closing`; true only for the call that changed it, which also signals `wake_event`.
  bool MarkClosing();
  bool is_closing() const { return closing.load(std::memory_order_acquire); }
  // After a failed host call in mode 1 (receive, accept) or 2 (send): whether the caller should
  // try again. False for a non-blocking socket, a failure other than would-block, a closing
  // socket (the event is signalled again for the other waiters) or a failed wait; true once the
  // socket may be ready. With a timeout (milliseconds, 0: none; the socket's SO_RCVTIMEO or
  // SO_SNDTIMEO) a wait that outlasts it is false with WSAETIMEDOUT as the host error.
  bool WaitUntilReady(uint32_t mode, uint32_t timeout_ms = 0);
  // The wait entry of this socket for a mode.
  platform::SocketWait WaitEntry(uint32_t mode) { return {socket.native(), wake_event.get(), mode}; }
  // The error of the last failed host call: WSAEINTR while closing, else the host's.
  uint32_t HostError() const;
  // Finishes and frees the pending receive, if any, under the mutex.
  void CancelPendingReceive();

  const uint8_t family;
  const uint8_t type;
  const uint8_t protocol;
  // FIONBIO; copied to accepted sockets. Atomic: a title may switch the mode while another of
  // its threads is blocked on the socket.
  std::atomic<bool> non_blocking{false};
  std::unique_ptr<platform::Event> wake_event;
  std::atomic<bool> closing{false};
  platform::Socket socket;
  std::mutex mutex;  // guards pending_receive
  std::unique_ptr<PendingReceive> pending_receive;
};

using SocketRef = TypedModuleObject<SocketObject>;

// The open socket behind a guest handle, referenced until the result is dropped. Empty, with
// the calling thread's last error set to WSAENOTSOCK, for a handle that is not an open socket.
SocketRef ResolveSocket(uint32_t handle);
// The calling guest thread's last error.
void SetLastSocketError(uint32_t error);
uint32_t LastSocketError();
// Makes the host side of a new socket object: the host socket's blocking off, TCP_NODELAY on
// for a stream socket, the wake event registered. False (the host error left for
// platform::GetSocketError) when the host refused.
bool PrepareHostSocket(SocketObject& object);
// Cancels the pending receive and shuts both directions of every socket of the object table
// (title stop).
void ShutdownAllSockets(kernel::IObjectTable& table);

}  // namespace orb::xam
