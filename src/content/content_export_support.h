#pragma once
// What the content export families share: the running title's content manager and signed-in
// user, guest ranges, and completing an XOVERLAPPED at once.
#include <cstdint>

#include "module/guest.h"

namespace orb::xam {

class ContentManager;
class XamState;

// The running title's content manager, or null while no title runs.
ContentManager* CurrentContentManager();
// The signed-in user's XUID (0 while no title runs).
uint64_t SignedInXuid();

// Whether `size` bytes at a guest pointer lie in guest memory (a null pointer does not).
template <class T>
bool GuestSpanFits(const memory::MappedPtr<T>& pointer, uint64_t size) {
  return static_cast<bool>(pointer) && memory::GuestRangeFits(pointer.guest_address(), size);
}

// With an XOVERLAPPED: completes it now with `result` (no extended error, no length) and answers
// 997. Without one: answers `result`.
uint32_t CompleteAtOnce(uint32_t overlapped, uint32_t result);

// Logs a host disk failure met while answering a guest call.
void LogContentDiskFailure(const char* export_name, const char* what);

}  // namespace orb::xam
