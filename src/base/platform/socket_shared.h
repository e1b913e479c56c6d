#pragma once
// What the two hosts' socket layers share (base/socket.cpp holds the rest): the thread's last
// socket error, and closing a host socket, which each host does its own way.
#include "base/socket.h"

namespace orb::platform::detail {

inline thread_local int t_socket_error = 0;

// Records `wsa_error` as the thread's last socket error; the -1 a failed call returns.
inline int FailSocket(int wsa_error) {
  t_socket_error = wsa_error;
  return -1;
}

// close on POSIX hosts; closesocket on Windows, after the layer forgets the socket.
void CloseNativeSocket(NativeSocket socket);

}  // namespace orb::platform::detail
