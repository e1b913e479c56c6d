// System information: console facts (version, region, AV pack, language, title and execution
// ids), date and time strings, resource locators, the online schema, launch data and leaving
// the title, and the XamAlloc heaps.
#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/platform/local_time.h"
#include "base/string_util.h"
#include "host/services.h"
#include "module/family_toolkit.h"
#include "module/result_codes.h"
#include "module/thunk.h"
#include "module/xam_state.h"
#include "services/locale_tables.h"

namespace orb::xam {
namespace {

using GuestText = memory::MappedPtr<be<uint16_t>>;
using WideName = memory::MappedPtr<be<uint16_t>>;

// Returned unchanged by XGetAVPack, whatever display the host really drives.
constexpr uint32_t kAvPack = 6;
// The key XamGetExecutionId hands to GetOptionalHeader on the title's module.
constexpr uint32_t kExecutionInfoHeader = 0x00040006;
// A FILETIME counts 100 ns ticks from 1601; this is the tick count at the start of 1970.
// Subtracting it gives ticks relative to the Unix epoch, negative for earlier dates.
constexpr uint64_t kFiletimeUnixEpoch = 116444736000000000ull;
constexpr uint64_t kFiletimeTicksPerSecond = 10'000'000ull;

// The online schema: a pointer to the schema bytes, their size, and the bytes.
constexpr uint32_t kSchemaBlockSize = 52;
constexpr uint32_t kSchemaSize = 0x2C;
constexpr std::array<uint8_t, kSchemaSize> kSchemaBytes{
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x2C, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00,
    0x00, 0x2C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x18,
};
// The block starts with two 32-bit words, the pointer and the size, so 8 + 44 = 52. A change to
// one size alone stops the build here instead of letting the copy in XamGetOnlineSchema run past
// the block.
static_assert(8 + kSchemaBytes.size() == kSchemaBlockSize);

// XamAlloc flags.
constexpr uint32_t kAllocXamHeap = 0x04000000;
// Tested together with the XAM heap bit. When both are set, XamAlloc takes the XAM heap, because
// it looks at that bit first.
constexpr uint32_t kAllocTitleHeap = 0x10000000;
// The sense is inverted: workspace blocks are zero-filled unless this bit is set. It plays no part
// in a XAM heap request, which passes just the size.
constexpr uint32_t kAllocNoZero = 0x00100000;
// Looked at by XamAllocEx alone, to choose between physical memory and the plain XamAlloc path.
constexpr uint32_t kAllocPhysical = 0x40000000;
// XamAllocEx attributes of a physical block.
constexpr uint32_t kAttributeZero = 0x40000000;
// Indexed by attribute bits 28 and 29. Two bits give 0 to 3, so the four entries cover each
// possible index and no range check is needed; kinds 0 and 3 share a value.
constexpr std::array<uint32_t, 4> kPhysicalProtection{11, 7, 3, 11};
// The dividing line in XamFree: addresses from here up are looked for in guest memory's blocks,
// lower ones in the tracked blocks and the title workspace.
constexpr uint32_t kPhysicalBase = 0xA0000000;

constexpr std::string_view kDefaultLaunchPath = "game:\\default.xex";

// Writes at most size - 1 units of `text` and a NUL (nothing when size is 0). The caller has
// checked the buffer for min(size, text + 1) units.
void CopyTruncated(GuestText buffer, uint32_t size, std::u16string_view text) {
  // Must come before the subtraction below: size is unsigned, so 0 - 1 would wrap to the largest
  // value and the whole text would be written to a buffer with no room.
  if (size == 0) return;
  // With size 4 and the text "03/07/2008", three units "03/" are written and then the NUL. A text
  // shorter than size - 1 goes out whole.
  memory::WriteWideText(reinterpret_cast<uint8_t*>(buffer.get()), text.substr(0, std::min<size_t>(text.size(), size - 1)));
}

// Converts guest ticks to whole Unix seconds and lets the platform layer apply the local time
// zone. The result is empty when that layer can't represent the time.
std::optional<platform::CalendarTime> LocalTimeOf(uint64_t filetime) {
  // For a time before 1970 the unsigned subtraction wraps, and the cast to a signed type turns the
  // wrapped value into the right negative count.
  const int64_t since_epoch = static_cast<int64_t>(filetime - kFiletimeUnixEpoch);
  // A signed copy of the constant. Dividing by the unsigned one would convert a negative
  // since_epoch to a huge positive number.
  const int64_t ticks = static_cast<int64_t>(kFiletimeTicksPerSecond);
  // Whole seconds rounded down, also before 1970.
  const int64_t seconds = since_epoch / ticks - (since_epoch % ticks < 0 ? 1 : 0);
  return platform::LocalCalendarTime(seconds);
}

// Shared body of the date and time exports, which differ just in the `format` callable turning the
// calendar time into text. An unusable buffer or a size of 0 ends the call with nothing written.
template <class Format>
void FormatLocalTime(uint64_t filetime, GuestText buffer, uint32_t size, Format&& format) {
  // The size counts 16-bit units. Widening before doubling matters: 0x80000000 * 2 in 32 bits
  // would be 0 and the range check would cover nothing.
  const uint64_t bytes = static_cast<uint64_t>(size) * 2;
  if (!GuestRangeUsable(buffer, bytes)) return;
  if (size == 0) return;
  // The whole buffer is cleared before the conversion, so a time that can't be converted leaves an
  // empty string rather than whatever the title had there.
  std::memset(buffer.get(), 0, bytes);
  const std::optional<platform::CalendarTime> local = LocalTimeOf(filetime);
  if (!local) return;
  CopyTruncated(buffer, size, string::ToUTF16(format(*local)));
}

// A null name becomes an empty string instead of a read at guest address 0. The result is UTF-8 so
// that it can be joined with the fixed locator parts; BuildLocator turns the whole back into
// UTF-16.
std::string WideArgument(const XamState& state, WideName name) {
  if (!name) return {};
  return string::ToUTF8(memory::ReadGuestWideString(state.membase(), name.guest_address()));
}

uint32_t BuildLocator(uint32_t module, std::string_view container, std::string_view resource, GuestText buffer,
                      uint32_t size) {
  std::string locator;
  if (module != 0) {
    locator = fmt::format("section://{:X},{}#{}", module, container, resource);
  } else {
    locator = fmt::format("file://media:/{}.xzp#{}", container, resource);
    ORB_LOG(XamLog(), Level::kInfo, "XamBuildResourceLocator({0}) returning locator to local file {0}.xzp", container);
  }
  const std::u16string text = string::ToUTF16(locator);
  // Just the units that will be written are checked, not the size the title claims. A 30-unit
  // locator with size 256 needs 31 units, or 62 bytes; with size 10 it needs 10 units, and the
  // shortened text still counts as success.
  const uint64_t written = std::min<uint64_t>(size, text.size() + 1);
  if (!GuestRangeUsable(buffer, written * 2)) return X_E_INVALIDARG;
  CopyTruncated(buffer, size, text);
  return X_ERROR_SUCCESS;
}

// For the exports whose container is fixed by their name. Passing module 0 makes BuildLocator
// choose the file form, so the title supplies nothing but the resource.
uint32_t BuildFixedLocator(std::string_view container, WideName resource, GuestText buffer, uint32_t size) {
  XamState* state = CurrentState();
  if (state == nullptr) return X_ERROR_FUNCTION_FAILED;
  return BuildLocator(0, container, WideArgument(*state, resource), buffer, size);
}

// Last step of both launching another title and terminating. The runtime control is optional;
// without one the call does nothing.
void EndTitle(XamState& state) {
  if (state.kernel.runtime_control != nullptr) state.kernel.runtime_control->TerminateTitle();
}

// A block of the title workspace, or none.
Expected<uint32_t> AllocateWorkspace(XamState& state, uint32_t size, bool zero_fill) {
  // A host without a workspace is reported as an error value, which XamAlloc treats like a full
  // workspace and answers with out of memory.
  if (state.kernel.title_workspace == nullptr) {
    return MakeError(ErrorCode::kNotSupported, "the host gave the title no workspace");
  }
  return state.kernel.title_workspace->Allocate(size, zero_fill);
}

}  // namespace

// Builds the schema block on the first successful call and hands out the same address afterwards.
// A failure returns 0 without being remembered, so a later call tries again. The title receives a
// shared block, not a copy of its own.
uint32_t XamGetOnlineSchema_entry() {
  XamState* state = CurrentState();
  if (state == nullptr || state->kernel.guest_memory == nullptr) return 0;
  // Held across both the check and the build, so two threads calling at once can't each allocate a
  // block.
  std::lock_guard lock(state->system_info_lock);
  if (state->online_schema != 0) return state->online_schema;
  const uint32_t block = state->kernel.guest_memory->Allocate(kSchemaBlockSize, 32, 1);
  if (block == 0) return 0;
  uint8_t* host = state->membase() + block;
  // The first word points just behind the two header words: a block at 0x1000 stores 0x1008. The
  // pointer is a guest address, while the copy below needs the host address of the same place.
  memory::StoreGuest32(state->membase(), block, block + 8);
  memory::StoreGuest32(state->membase(), block + 4, kSchemaSize);
  std::memcpy(host + 8, kSchemaBytes.data(), kSchemaBytes.size());
  state->online_schema = block;
  return block;
}

// The order is month, day, year whatever the title's language, as in "03/07/2008". Month and day
// are padded to two digits and the year is printed as it is.
void XamFormatDateString_entry(uint32_t /*user_index*/, uint64_t filetime, GuestText buffer, uint32_t size) {
  FormatLocalTime(filetime, buffer, size, [](const platform::CalendarTime& t) {
    return fmt::format("{:02d}/{:02d}/{}", t.month, t.day, t.year);
  });
}

// Gives hours and minutes without seconds, each padded to two digits: five past nine reads
// "09:05".
void XamFormatTimeString_entry(uint32_t /*user_index*/, uint64_t filetime, GuestText buffer, uint32_t size) {
  FormatLocalTime(filetime, buffer, size,
                  [](const platform::CalendarTime& t) { return fmt::format("{:02d}:{:02d}", t.hour, t.minute); });
}

// The one locator export where the title names both module and container; the four after it fix
// the container and use no module.
uint32_t XamBuildResourceLocator_entry(uint32_t module, WideName container, WideName resource, GuestText buffer,
                                       uint32_t size) {
  XamState* state = CurrentState();
  if (state == nullptr) return X_ERROR_FUNCTION_FAILED;
  return BuildLocator(module, WideArgument(*state, container), WideArgument(*state, resource), buffer, size);
}

uint32_t XamBuildGamercardResourceLocator_entry(WideName resource, GuestText buffer, uint32_t size) {
  return BuildFixedLocator("gamercrd", resource, buffer, size);
}

uint32_t XamBuildSharedSystemResourceLocator_entry(WideName resource, GuestText buffer, uint32_t size) {
  return BuildFixedLocator("shrdres", resource, buffer, size);
}

// Uses the same container as XamBuildSharedSystemResourceLocator, so for one resource both exports
// return the same text.
uint32_t XamBuildLegacySystemResourceLocator_entry(WideName resource, GuestText buffer, uint32_t size) {
  return BuildFixedLocator("shrdres", resource, buffer, size);
}

uint32_t XamBuildXamResourceLocator_entry(WideName resource, GuestText buffer, uint32_t size) {
  return BuildFixedLocator("xam", resource, buffer, size);
}

uint32_t XGetAVPack_entry() {
  ORB_LOG(XamLog(), Level::kTrace, "XGetAVPack -> {}", kAvPack);
  return kAvPack;
}

uint32_t XGetGameRegion_entry() { return locale::kGameRegion; }

uint32_t XGetLanguage_entry() {
  XamState* state = CurrentState();
  // With no current module state there is no language setting to read, and the answer falls back
  // to 1.
  return state != nullptr ? state->language : 1;
}

uint32_t XamGetCurrentTitleId_entry() {
  XamState* state = CurrentState();
  if (state == nullptr) return 0;
  kernel::ObjectRef ref;
  kernel::IModuleObject* module = FindTitleModule(state->module_registry, state->object_table, ref);
  return module != nullptr ? module->GetTitleId() : 0;
}

// A null `out` is accepted: the title then learns from the status alone whether the module has
// this header.
uint32_t XamGetExecutionId_entry(WordPtr out) {
  if (!GuestRangeUsable(out, 4, Presence::kOptional)) return X_STATUS_INVALID_PARAMETER;
  // Cleared before the lookups, so each not-found return below leaves 0 behind rather than a stale
  // value.
  if (out) *out = 0;
  XamState* state = CurrentState();
  if (state == nullptr) return X_STATUS_NOT_FOUND;
  kernel::ObjectRef ref;
  kernel::IModuleObject* module = FindTitleModule(state->module_registry, state->object_table, ref);
  if (module == nullptr) return X_STATUS_NOT_FOUND;
  const std::optional<uint32_t> info = module->GetOptionalHeader(kExecutionInfoHeader);
  // A missing header and one holding 0 are treated alike, so a success never goes with a zero
  // value.
  if (!info || *info == 0) return X_STATUS_NOT_FOUND;
  if (out) *out = *info;
  return X_STATUS_SUCCESS;
}

// Keeps a host copy for the two getters below, so the title may reuse its buffer once this
// returns. Both checks on the guest range come before the lock and before any stored data is
// changed.
uint32_t XamLoaderSetLaunchData_entry(memory::MappedPtr<uint8_t> data, uint32_t size) {
  if (!GuestRangeUsable(data, size)) return X_ERROR_INVALID_PARAMETER;
  // Copied to the host: only from memory the title really has.
  if (!InputCommitted(data.guest_address(), size)) return X_ERROR_INVALID_PARAMETER;
  XamState* state = CurrentState();
  if (state == nullptr) return X_ERROR_FUNCTION_FAILED;
  std::lock_guard lock(state->system_info_lock);
  // Replaces the earlier data as a whole. A call with size 0 leaves the vector empty and clears
  // the flag, after which the getters answer not found.
  state->launch_data.assign(data.get(), data.get() + size);
  state->launch_data_present = size != 0;
  return X_ERROR_SUCCESS;
}

uint32_t XamLoaderGetLaunchDataSize_entry(WordPtr size_out) {
  if (!size_out || !GuestRangeUsable(size_out, 4)) return X_ERROR_INVALID_PARAMETER;
  XamState* state = CurrentState();
  if (state == nullptr) {
    *size_out = 0;
    return X_ERROR_NOT_FOUND;
  }
  std::lock_guard lock(state->system_info_lock);
  // The flag, not the vector's size, decides whether there is data. Both are written together
  // under this same lock.
  if (!state->launch_data_present) {
    *size_out = 0;
    return X_ERROR_NOT_FOUND;
  }
  *size_out = static_cast<uint32_t>(state->launch_data.size());
  return X_ERROR_SUCCESS;
}

// Hands out a copy and leaves the stored data in place, so it can be read repeatedly.
// XamLoaderGetLaunchDataSize tells the title how large a buffer to bring.
uint32_t XamLoaderGetLaunchData_entry(memory::MappedPtr<uint8_t> buffer, uint32_t buffer_size) {
  XamState* state = CurrentState();
  if (state == nullptr) return X_ERROR_NOT_FOUND;
  std::lock_guard lock(state->system_info_lock);
  if (!state->launch_data_present) return X_ERROR_NOT_FOUND;
  // The smaller of the two sizes is copied: 100 stored bytes go whole into a 1024-byte buffer,
  // while a 40-byte buffer gets the first 40 and still reports success.
  const uint32_t count = std::min<uint32_t>(buffer_size, static_cast<uint32_t>(state->launch_data.size()));
  if (!GuestRangeUsable(buffer, count)) return X_ERROR_INVALID_PARAMETER;
  // A buffer size of 0 may come with a null pointer, which memcpy does not allow even for zero
  // bytes.
  if (count != 0) std::memcpy(buffer.get(), state->launch_data.data(), count);
  return X_ERROR_SUCCESS;
}

// Records where to go next in the shared state, then ends the running title. The flags are stored
// even when no path is given.
void XamLoaderLaunchTitle_entry(memory::MappedPtr<char> path, uint32_t flags) {
  XamState* state = CurrentState();
  if (state == nullptr) return;
  {
    // The inner block releases the lock before EndTitle, so the title is not torn down while this
    // thread still holds it.
    std::lock_guard lock(state->system_info_lock);
    state->launch_flags = flags;
    if (!path) {
      ORB_LOG(XamLog(), Level::kWarning, "The title exits to the dashboard");
    } else {
      const std::string requested = memory::ReadGuestString(state->membase(), path.guest_address());
      if (requested.empty()) {
        state->launch_path = kDefaultLaunchPath;
      } else if (string::utf8_find_name_from_path(requested, '\\') != requested) {
        // The name part differs from the whole request, so the request contains a separator and is
        // kept as written, for example "game:\bin\two.xex".
        state->launch_path = requested;
      } else {
        // A bare name is a file beside the running module.
        kernel::ObjectRef ref;
        kernel::IModuleObject* module = FindTitleModule(state->module_registry, state->object_table, ref);
        // With the module at "game:\bin\main.xex", a request for "two.xex" becomes
        // "game:\bin\two.xex". If no title module is found, the bare name is stored unchanged.
        state->launch_path =
            module != nullptr
                ? string::utf8_join_paths(string::utf8_find_base_path(module->GetPath(), '\\'), requested, '\\')
                : requested;
      }
    }
  }
  EndTitle(*state);
}

// Ends the title without touching the stored launch path, flags or data.
void XamLoaderTerminateTitle_entry() {
  if (XamState* state = CurrentState()) EndTitle(*state);
}

uint32_t XamAlloc_entry(uint32_t flags, uint32_t size, WordPtr out) {
  // Checked before anything else because the next step already writes through it; from then on
  // each failure leaves 0 in the out word.
  if (!out || !GuestRangeUsable(out, 4)) return X_E_INVALIDARG;
  *out = 0;
  // Flags of 0 are allowed and lead to the title workspace. Other flags must name a heap:
  // 0x00100000 alone asks for unzeroed memory without saying where, and is refused.
  if (flags != 0 && (flags & (kAllocXamHeap | kAllocTitleHeap)) == 0) {
    ORB_LOG(XamLog(), Level::kCritical, "XamAlloc: flags {:#010x} select no heap", flags);
    return X_E_UNEXPECTED;
  }
  XamState* state = CurrentState();
  if (state == nullptr) return X_E_OUTOFMEMORY;
  if ((flags & kAllocXamHeap) != 0) {
    // Blocks from here are known to FreeTracked, which is how XamFree later tells them from
    // workspace blocks.
    const uint32_t address = state->AllocateTracked(size);
    if (address == 0) {
      ORB_LOG(XamLog(), Level::kError, "XamAlloc: the XAM heap has no room for {:#x} bytes, flags {:#010x}", size,
              flags);
      return X_E_OUTOFMEMORY;
    }
    *out = address;
    return X_ERROR_SUCCESS;
  }
  // Reached with the title heap bit or with flags of 0; the latter gives a zero-filled block.
  const Expected<uint32_t> block = AllocateWorkspace(*state, size, (flags & kAllocNoZero) == 0);
  if (!block) {
    ORB_LOG(XamLog(), Level::kError, "XamAlloc: the title workspace has no room for {:#x} bytes, flags {:#010x}",
            size, flags);
    return X_E_OUTOFMEMORY;
  }
  *out = *block;
  return X_ERROR_SUCCESS;
}

// Adds physical memory to XamAlloc. Without the physical flag the attributes are ignored and the
// request goes through unchanged; with it, the heap bits in `flags` are not looked at.
uint32_t XamAllocEx_entry(uint32_t attributes, uint32_t flags, uint32_t size, WordPtr out) {
  if ((flags & kAllocPhysical) == 0) return XamAlloc_entry(flags, size, out);
  if (!out || !GuestRangeUsable(out, 4)) return X_E_INVALIDARG;
  *out = 0;
  XamState* state = CurrentState();
  if (state == nullptr || state->kernel.guest_memory == nullptr) return X_E_OUTOFMEMORY;
  // Kind 0 means 64 KB pages and the other three mean 4 KB. For attributes 0x1C000000 the kind is
  // 1, so the pages are 4 KB and the protection value is 7.
  const uint32_t page_kind = (attributes >> 28) & 3;
  const uint32_t page_size = page_kind == 0 ? 0x10000 : 0x1000;
  const uint32_t protection = kPhysicalProtection[page_kind];
  // Bits 24 to 27 hold the alignment as a power of two, with 0 standing for the 4 KB default. In
  // 0x1C000000 they hold 12, so the alignment is 1 << 12 = 4096; the largest is 1 << 15 = 32768.
  const uint32_t alignment_shift = (attributes >> 24) & 0xF;
  const uint32_t alignment = alignment_shift != 0 ? 1u << alignment_shift : 0x1000;
  const uint32_t address =
      state->kernel.guest_memory->AllocatePhysical(size, page_size, protection, 0, 0xFFFFFFFF, alignment);
  if (address == 0) {
    ORB_LOG(XamLog(), Level::kError, "XamAllocEx: no physical memory for {:#x} bytes, attributes {:#010x}", size,
            attributes);
    return X_E_OUTOFMEMORY;
  }
  // Zeroing is on request here, the opposite of the workspace path in XamAlloc. This bit lies
  // above the page kind bits, so the two can be combined freely.
  if ((attributes & kAttributeZero) != 0) std::memset(state->membase() + address, 0, size);
  *out = address;
  return X_ERROR_SUCCESS;
}

// Frees a block by the heap its address belongs to. An address that no heap gave out (inside
// a block, freed already, or someone else's memory) is refused: handing it to an allocator
// that trusts its caller could release or corrupt a block the title still uses.
void XamFree_entry(uint32_t address) {
  // Freeing null is a quiet no-op and doesn't reach the warning at the end.
  if (address == 0) return;
  XamState* state = CurrentState();
  if (state == nullptr) return;
  if (address >= kPhysicalBase) {
    kernel::IGuestMemory* memory = state->kernel.guest_memory;
    // A size of 0 means no block is known at this address. Such an address falls through to the
    // warning instead of reaching Free.
    if (memory != nullptr && memory->QueryBlockSize(address) != 0) {
      memory->Free(address, 0);
      return;
    }
  } else {
    // FreeTracked both tests and frees: true means the block was one of its own and is gone.
    // Otherwise the workspace is asked, and it must confirm ownership before its Free is called.
    if (state->FreeTracked(address)) return;
    kernel::ITitleWorkspace* workspace = state->kernel.title_workspace;
    if (workspace != nullptr && workspace->Owns(address)) {
      workspace->Free(address);
      return;
    }
  }
  ORB_LOG(XamLog(), Level::kWarning, "XamFree: no heap gave out {:#010x}; not freed", address);
}

uint32_t XamQueryLiveHiveW_entry() { return X_STATUS_INVALID_PARAMETER_1; }

uint32_t XamLoaderGetDvdTrayState_entry(WordPtr state_out) {
  // The out word is optional here; the call succeeds whether or not it can be written.
  if (state_out && GuestRangeUsable(state_out, 4)) *state_out = 1;
  return X_ERROR_SUCCESS;
}

uint32_t XamSwapDisc_entry(uint32_t disc) {
  ORB_LOG(XamLog(), Level::kError, "unimplemented: XamSwapDisc({})", disc);
  return X_ERROR_SUCCESS;
}

ORB_XAM_EXPORT_FAMILY(SystemInformation) {
  // Names that need no logic of their own are bound directly to shared answer routines. The others
  // bind to the matching `_entry` function above.
  RegisterExport<"__imp__XamFeatureEnabled", &Answer0_entry, ResultStyle::kZero>();
  ORB_XAM_EXPORT_AS(XamGetOnlineSchema, kZero);
  ORB_XAM_EXPORT(XamFormatDateString);
  ORB_XAM_EXPORT(XamFormatTimeString);
  ORB_XAM_EXPORT_AS(XamBuildResourceLocator, kHResult);
  ORB_XAM_EXPORT_AS(XamBuildGamercardResourceLocator, kHResult);
  ORB_XAM_EXPORT_AS(XamBuildSharedSystemResourceLocator, kHResult);
  ORB_XAM_EXPORT_AS(XamBuildLegacySystemResourceLocator, kHResult);
  ORB_XAM_EXPORT_AS(XamBuildXamResourceLocator, kHResult);
  RegisterExport<"__imp__XamGetSystemVersion", &Answer0_entry, ResultStyle::kZero>();
  RegisterExport<"__imp__XCustomRegisterDynamicActions", &AnswerUnchanged_entry>();
  ORB_XAM_EXPORT_AS(XGetAVPack, kZero);
  ORB_XAM_EXPORT_AS(XGetGameRegion, kZero);
  ORB_XAM_EXPORT_AS(XGetLanguage, kZero);
  ORB_XAM_EXPORT_AS(XamGetCurrentTitleId, kZero);
  ORB_XAM_EXPORT_AS(XamGetExecutionId, kNtStatus);
  ORB_XAM_EXPORT(XamLoaderSetLaunchData);
  ORB_XAM_EXPORT(XamLoaderGetLaunchDataSize);
  ORB_XAM_EXPORT(XamLoaderGetLaunchData);
  ORB_XAM_EXPORT(XamLoaderLaunchTitle);
  ORB_XAM_EXPORT(XamLoaderTerminateTitle);
  ORB_XAM_EXPORT_AS(XamAlloc, kHResult);
  ORB_XAM_EXPORT_AS(XamAllocEx, kHResult);
  ORB_XAM_EXPORT(XamFree);
  ORB_XAM_EXPORT_AS(XamQueryLiveHiveW, kNtStatus);
  ORB_XAM_EXPORT(XamLoaderGetDvdTrayState);
  ORB_XAM_EXPORT(XamSwapDisc);
}

}  // namespace orb::xam
