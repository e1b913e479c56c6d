// The host-independent part of the socket layer: a socket's lifetime and the thread's last
// socket error. The host calls are in base/platform/socket_posix.cpp and socket_win.cpp.
#include "base/socket.h"

#include "base/platform/socket_shared.h"

namespace orb::platform {

// A released or moved-from socket holds kInvalidSocket, so its destructor closes nothing.
Socket::~Socket() {
  if (valid()) detail::CloseNativeSocket(native_);
}

// Release empties the source, leaving one owner to close the handle. Atomics cannot be moved, so
// each value is loaded and stored separately; the move as a whole is not atomic.
Socket::Socket(Socket&& other) noexcept
    : native_(other.Release()),
      receive_shut_(other.receive_shut_.load()),
      send_shut_(other.send_shut_.load()),
      connected_once_(other.connected_once_.load()),
      send_timeout_ms_(other.send_timeout_ms_.load()),
      receive_timeout_ms_(other.receive_timeout_ms_.load()),
      exclusive_address_use_(other.exclusive_address_use_.load()) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    // Overwriting native_ without this close would leak the old handle; the self-check keeps a
    // self-move from closing its own.
    if (valid()) detail::CloseNativeSocket(native_);
    send_timeout_ms_.store(other.send_timeout_ms_.load());
    receive_timeout_ms_.store(other.receive_timeout_ms_.load());
    exclusive_address_use_.store(other.exclusive_address_use_.load());
    receive_shut_.store(other.receive_shut_.load());
    send_shut_.store(other.send_shut_.load());
    connected_once_.store(other.connected_once_.load());
    native_ = other.Release();
  }
  return *this;
}

// The caller takes over closing the handle; flags and timeouts stay in this object.
NativeSocket Socket::Release() {
  const NativeSocket native = native_;
  native_ = kInvalidSocket;
  return native;
}

// Compares with the Winsock number, so the stored error must already be in that numbering.
bool IsSocketWouldBlock() { return detail::t_socket_error == winsock::kWsaewouldblock; }
int GetSocketError() { return detail::t_socket_error; }
void SetSocketError(int error) { detail::t_socket_error = error; }

}  // namespace orb::platform
