#pragma once
// Content descriptors in guest form: reading and writing their big-endian fields, widening a
// guest XCONTENT_DATA, comparing items, and the names that may become host path components.
#include <cstdint>
#include <string>
#include <string_view>

#include "host/content_manager.h"

namespace orb::xam {

inline constexpr uint64_t kNoCreator = 0xFFFFFFFFFFFFFFFFull;

uint32_t GetDeviceId(const XCONTENT_DATA& data);
uint32_t GetContentType(const XCONTENT_DATA& data);
// szFileName up to its first NUL or its 42 bytes.
std::string_view GetFileName(const XCONTENT_DATA& data);
uint64_t GetCreator(const XCONTENT_AGGREGATE_DATA& data);
uint32_t GetTitleId(const XCONTENT_AGGREGATE_DATA& data);

void SetDeviceId(XCONTENT_DATA& data, uint32_t device_id);
void SetContentType(XCONTENT_DATA& data, uint32_t content_type);
// At most 127 units and a NUL; the rest of the field is zeroed.
void SetDisplayName(XCONTENT_DATA& data, std::u16string_view name);
// At most 42 bytes; the rest of the field is zeroed.
void SetFileName(XCONTENT_DATA& data, std::string_view name);
void SetCreator(XCONTENT_AGGREGATE_DATA& data, uint64_t xuid);
void SetTitleId(XCONTENT_AGGREGATE_DATA& data, uint32_t title_id);

// The guest descriptor as the manager takes it: names cut at their NUL and zero-padded, no
// creator, the running title.
XCONTENT_AGGREGATE_DATA WidenContentData(const XCONTENT_DATA& guest);

// A descriptor made for an item that has no header file (or that lives on the disc): every
// byte zero but these fields; the display name is the file name.
XCONTENT_AGGREGATE_DATA MakeContentDescriptor(uint32_t device_id, uint32_t content_type, std::string_view file_name,
                                              uint64_t creator, uint32_t title_id);

// Same device, title and content type, and file names equal ignoring case (the creator is not
// compared).
bool SameContent(const XCONTENT_AGGREGATE_DATA& a, const XCONTENT_AGGREGATE_DATA& b);

// Whether a guest name may be used as a content file name or a root name: not empty, not made of
// dots and spaces alone (".", "..", and what a Windows host shortens to them), and without path
// separators, drive or device colons, NUL or control characters. Anything else would name
// another place than the one asked for. Names of the host's own temporaries are refused too:
// listings skip them and sweeps remove them.
bool IsSafeContentName(std::string_view name);

}  // namespace orb::xam
