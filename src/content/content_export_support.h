#pragma once
// What the content export families share beyond the family toolkit: the running title's
// content manager and signed-in user, and the log line of a disk failure.
#include <cstdint>

namespace orb::xam {

class ContentManager;
class XamState;

// The running title's content manager, or null while no title runs.
ContentManager* CurrentContentManager();
// The signed-in user's XUID (0 while no title runs).
uint64_t SignedInXuid();

// Logs a host disk failure met while answering a guest call.
void LogContentDiskFailure(const char* export_name, const char* what);

}  // namespace orb::xam
