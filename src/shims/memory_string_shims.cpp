// Memory copy and fill and narrow string routines that some titles call through the export table
// instead of running their own: done on guest memory, results returned as guest addresses.
//
// Every copy stays inside the guest's 4 GiB: a string is scanned no further than the end of guest
// space, and a copy whose source or destination would run past it (or starts at address 0) is
// not made.
#include <cstring>

#include "module/family_toolkit.h"
#include "module/thunk.h"
#include "module/xam_state.h"

namespace orb::xam {
namespace {

using Bytes = memory::MappedPtr<uint8_t>;

// Length of the NUL-terminated text at a guest address, scanning no further than the end of
// guest space; none when it has no terminator there.
std::optional<uint32_t> GuestTextLength(const Bytes& text) {
  const uint64_t limit = 0x1'0000'0000ull - text.guest_address();
  const void* end = std::memchr(text.get(), 0, limit);
  if (end == nullptr) return std::nullopt;
  return static_cast<uint32_t>(static_cast<const uint8_t*>(end) - text.get());
}

}  // namespace

uint32_t XMemCpy_entry(Bytes destination, Bytes source, uint32_t count) {
  if (count != 0 && GuestRangeUsable(destination, count) && GuestRangeUsable(source, count)) {
    std::memmove(destination.get(), source.get(), count);
  }
  return destination.guest_address();
}

uint32_t XMemSet_entry(Bytes destination, uint32_t value, uint32_t count) {
  if (count != 0 && GuestRangeUsable(destination, count)) {
    std::memset(destination.get(), static_cast<uint8_t>(value), count);
  }
  return destination.guest_address();
}

int32_t lstrlenA_entry(Bytes text) {
  if (!text) return 0;
  return static_cast<int32_t>(GuestTextLength(text).value_or(0));
}

uint32_t lstrcpyA_entry(Bytes destination, Bytes source) {
  if (!source) return destination.guest_address();
  const std::optional<uint32_t> length = GuestTextLength(source);
  if (length && GuestRangeUsable(destination, uint64_t{*length} + 1)) {
    std::memmove(destination.get(), source.get(), *length + 1);
  }
  return destination.guest_address();
}

uint32_t lstrcpynA_entry(Bytes destination, Bytes source, int32_t size) {
  if (size <= 0 || !GuestRangeUsable(destination, static_cast<uint32_t>(size))) return destination.guest_address();
  const uint32_t room = static_cast<uint32_t>(size) - 1;
  uint32_t copied = 0;
  if (source) {
    const uint64_t limit = std::min<uint64_t>(room, 0x1'0000'0000ull - source.guest_address());
    while (copied < limit && source[copied] != 0) ++copied;
    std::memmove(destination.get(), source.get(), copied);
  }
  std::memset(destination.get() + copied, 0, room - copied + 1);
  return destination.guest_address();
}

uint32_t lstrcatA_entry(Bytes destination, Bytes source) {
  if (!destination || !source) return destination.guest_address();
  const std::optional<uint32_t> existing = GuestTextLength(destination);
  const std::optional<uint32_t> added = GuestTextLength(source);
  if (existing && added &&
      GuestRangeUsable(destination.guest_address() + *existing, uint64_t{*added} + 1)) {
    std::memmove(destination.get() + *existing, source.get(), *added + 1);
  }
  return destination.guest_address();
}

ORB_XAM_EXPORT_FAMILY(MemoryShims) {
  RegisterExport<"orbshim_XMemCpy", &XMemCpy_entry>();
  RegisterExport<"orbshim_XMemSet", &XMemSet_entry>();
}

ORB_XAM_EXPORT_FAMILY(StringShims) {
  RegisterExport<"orbshim_lstrlenA", &lstrlenA_entry>();
  RegisterExport<"orbshim_lstrcpyA", &lstrcpyA_entry>();
  RegisterExport<"orbshim_lstrcpynA", &lstrcpynA_entry>();
  RegisterExport<"orbshim_lstrcatA", &lstrcatA_entry>();
}

}  // namespace orb::xam
