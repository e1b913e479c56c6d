/*
 * Keeps a guest socket's host socket, wake event and pending receive together from preparation to
 * teardown. A guest call resolves its handle to a referenced object, tries the host call, and on
 * failure asks WaitUntilReady whether to try again; if not, HostError supplies the code to report.
 * Closing runs through one atomic flag and the event: the flag is set first, so a woken waiter
 * finds it. The pending receive is finished under the mutex.
 */
#include "net/socket_object.h"

#include "module/log_categories.h"

namespace orb::xam {

namespace ws = platform::winsock;

SocketObject::SocketObject(uint8_t family_value, uint8_t type_value, uint8_t protocol_value)
    : family(family_value), type(type_value), protocol(protocol_value) {}

// The order matters: the receive's worker uses this object and must be gone before the socket is
// closed, and the event goes last because the socket was registered with it.
SocketObject::~SocketObject() {
  // A remaining receive goes without completing (its worker is joined by its destructor).
  pending_receive.reset();
  if (socket.valid()) platform::SocketClose(socket.Release());
  wake_event.reset();
}

bool SocketObject::MarkClosing() {
  // The exchange returns the old value, so only the first caller sees false and goes on to signal.
  // The event is missing until PrepareHostSocket has run.
  if (closing.exchange(true, std::memory_order_acq_rel)) return false;
  if (wake_event) wake_event->Set();
  return true;
}

bool SocketObject::WaitUntilReady(uint32_t mode, uint32_t timeout_ms) {
  // Must run before other host calls, since it judges the host error left by the caller's failed
  // call.
  if (non_blocking || !platform::IsSocketWouldBlock()) return false;
  if (is_closing()) {
    if (wake_event) wake_event->Set();
    return false;
  }
  XamState* state = CurrentState();
  if (state == nullptr || state->thread_registry == nullptr) return false;
  platform::SocketWait entry = WaitEntry(mode);
  const uint32_t woken = state->thread_registry->WaitService().WaitForSockets(
      std::span(&entry, 1), timeout_ms == 0 ? -1 : static_cast<int64_t>(timeout_ms));
  if (woken == static_cast<uint32_t>(platform::WaitResult::kTimeout)) {
    // Stored as the host error because the caller fetches the reason through HostError.
    platform::SetSocketError(ws::kWsaetimedout);
    return false;
  }
  if (woken != 0) return false;
  // A close signals the same entry as readiness does, so only the flag tells them apart.
  if (is_closing()) {
    wake_event->Set();
    return false;
  }
  return true;
}

uint32_t SocketObject::HostError() const {
  // While closing, whatever the host last reported is beside the point: the call was interrupted.
  if (is_closing()) return ws::kWsaeintr;
  return static_cast<uint32_t>(platform::GetSocketError());
}

void SocketObject::CancelPendingReceive() {
  std::lock_guard lock(mutex);
  if (!pending_receive) return;
  // Freed even when finishing throws, so the socket never keeps a half-finished receive.
  std::unique_ptr<PendingReceive> receive = std::move(pending_receive);
  // Runs with the mutex held, and `receive` is destroyed before the lock is released. Neither the
  // completion nor the worker being joined may lock this mutex, or both sides wait forever.
  receive->Finish();
}

SocketRef ResolveSocket(uint32_t handle) {
  XamState* state = CurrentState();
  if (state != nullptr && state->object_table != nullptr) {
    SocketRef found = LookupModuleObjectAs<SocketObject>(*state->object_table, handle);
    // A socket marked closing counts as gone even while its handle still resolves.
    if (found && !found->is_closing()) return found;
  }
  SetLastSocketError(ws::kWsaenotsock);
  return {};
}

void SetLastSocketError(uint32_t error) {
  XamState* state = CurrentState();
  if (state == nullptr || state->thread_registry == nullptr) return;
  // On a thread that is not a guest thread there is nowhere to keep the error, so it is dropped.
  if (kernel::IGuestThread* thread = state->thread_registry->CurrentThread()) thread->SetLastError(error);
}

uint32_t LastSocketError() {
  XamState* state = CurrentState();
  if (state == nullptr || state->thread_registry == nullptr) return 0;
  kernel::IGuestThread* thread = state->thread_registry->CurrentThread();
  return thread != nullptr ? thread->GetLastError() : 0;
}

bool PrepareHostSocket(SocketObject& object) {
  if (object.type == ws::kSockStream) {
    const int32_t on = 1;
    (void)object.socket.SetOption(ws::kIpprotoTcp, ws::kTcpNoDelay, &on, sizeof(on));
  }
  // Created before the call below, which registers it with the host socket.
  object.wake_event = platform::Event::CreateManualResetEvent(false);
  return platform::SocketPrepare(object.socket.native(), object.wake_event.get()) == 0;
}

void ShutdownAllSockets(kernel::IObjectTable& table) {
  for (const kernel::ObjectListing& listing : table.ListObjects()) {
    if (!listing.object || listing.object->GetType() != kernel::ObjectType::kModuleOwned) continue;
    kernel::IXAMObject* object = listing.object->GetXAMObject();
    // The tag is what makes the cast below valid, since other kinds of module objects share the
    // table.
    if (object == nullptr || object->GetTag() != SocketObject::kTag) continue;
    auto* socket = static_cast<SocketObject*>(object);
    RunTeardownStep(SystemLog(), [&] {
      // Cancelling comes before the shutdown, which could otherwise end the receive as an ordinary
      // end of stream. Handles stay open and the closing flag is left alone.
      socket->CancelPendingReceive();
      if (socket->socket.valid()) (void)socket->socket.Shutdown(ws::kSdBoth);
    });
  }
}

}  // namespace orb::xam
