#pragma once
// Wake handles: host handles that a readiness wait (poll) sees as readable while they are
// signalled. An event keeps one so that socket waits can wait on the event too.
namespace orb::platform {

// A new wake handle, not signalled; -1 when the host refuses.
int CreateWakeHandle();
// Makes it readable. Signalling a signalled handle keeps it readable.
void SignalWakeHandle(int handle);
// Makes it not readable.
void ClearWakeHandle(int handle);
void CloseWakeHandle(int handle);

}  // namespace orb::platform
