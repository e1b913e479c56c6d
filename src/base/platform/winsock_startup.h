#pragma once
// Winsock on a Windows host is started once for the process, on first use, and stays started.
namespace orb::platform {

// 0 when Winsock is started, else the WSAE* number the start failed with (the same every call).
int EnsureWinsockStarted();

}  // namespace orb::platform
