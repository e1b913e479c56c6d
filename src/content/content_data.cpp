/*
 * Reads, fills and compares content descriptors, and decides which content names may be used.
 * Numbers pass through LoadBE and StoreBE, while the text setters clear their field before
 * writing, so no bytes of an earlier, longer name remain. WidenContentData and
 * MakeContentDescriptor build on these setters, starting from a zeroed record.
 */
#include "content/content_data.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/host_file.h"
#include "base/string_util.h"
#include "module/guest.h"

namespace orb::xam {
namespace {

// The descriptors keep their fields as byte arrays (the host header cannot use the module's
// guest types); the module reads and writes them through its big-endian type.
template <class T, size_t N>
T LoadBE(const uint8_t (&bytes)[N]) {
  static_assert(sizeof(be<T>) == N);
  return reinterpret_cast<const be<T>*>(bytes)->get();
}

// T comes from the value and N from the field, so storing a 32-bit value in an eight-byte field
// does not compile.
template <class T, size_t N>
void StoreBE(uint8_t (&bytes)[N], T value) {
  static_assert(sizeof(be<T>) == N);
  reinterpret_cast<be<T>*>(bytes)->set(value);
}

}  // namespace

uint32_t GetDeviceId(const XCONTENT_DATA& data) { return LoadBE<uint32_t>(data.device_id); }
uint32_t GetContentType(const XCONTENT_DATA& data) { return LoadBE<uint32_t>(data.content_type); }

std::string_view GetFileName(const XCONTENT_DATA& data) {
  // A name that fills the field has no terminator; the search then stops at the field's end. The
  // view points into data and is valid only as long as data is.
  const char* end = std::find(data.file_name, data.file_name + kContentFileNameSize, '\0');
  return {data.file_name, static_cast<size_t>(end - data.file_name)};
}

uint64_t GetCreator(const XCONTENT_AGGREGATE_DATA& data) { return LoadBE<uint64_t>(data.xuid_creator); }
uint32_t GetTitleId(const XCONTENT_AGGREGATE_DATA& data) { return LoadBE<uint32_t>(data.title_id); }

void SetDeviceId(XCONTENT_DATA& data, uint32_t device_id) { StoreBE(data.device_id, device_id); }
void SetContentType(XCONTENT_DATA& data, uint32_t content_type) { StoreBE(data.content_type, content_type); }

void SetDisplayName(XCONTENT_DATA& data, std::u16string_view name) {
  std::memset(data.display_name, 0, sizeof(data.display_name));
  // The last unit is left zero as the terminator; longer names are cut.
  const size_t units = std::min(name.size(), kContentDisplayNameUnits - 1);
  for (size_t i = 0; i < units; ++i) {
    // High byte first: U+0041 is stored as 00 41.
    data.display_name[i * 2] = static_cast<uint8_t>(name[i] >> 8);
    data.display_name[i * 2 + 1] = static_cast<uint8_t>(name[i] & 0xFF);
  }
}

void SetFileName(XCONTENT_DATA& data, std::string_view name) {
  std::memset(data.file_name, 0, sizeof(data.file_name));
  // May use the whole field without a terminator, which GetFileName allows for. The name must not
  // point into this same field, as it has just been cleared.
  std::memcpy(data.file_name, name.data(), std::min(name.size(), kContentFileNameSize));
}

void SetCreator(XCONTENT_AGGREGATE_DATA& data, uint64_t xuid) { StoreBE(data.xuid_creator, xuid); }
void SetTitleId(XCONTENT_AGGREGATE_DATA& data, uint32_t title_id) { StoreBE(data.title_id, title_id); }

XCONTENT_AGGREGATE_DATA WidenContentData(const XCONTENT_DATA& guest) {
  XCONTENT_AGGREGATE_DATA wide{};
  std::memcpy(wide.content.device_id, guest.device_id, sizeof(guest.device_id));
  std::memcpy(wide.content.content_type, guest.content_type, sizeof(guest.content_type));
  size_t units = 0;
  // A unit ends the name only when both its bytes are zero, so 00 41 counts as a character.
  // Whatever follows the terminator is not copied.
  while (units < kContentDisplayNameUnits &&
         (guest.display_name[units * 2] != 0 || guest.display_name[units * 2 + 1] != 0)) {
    ++units;
  }
  units = std::min(units, kContentDisplayNameUnits - 1);
  std::memcpy(wide.content.display_name, guest.display_name, units * 2);
  SetFileName(wide.content, GetFileName(guest));
  SetCreator(wide, 0);
  SetTitleId(wide, kRunningTitle);
  return wide;
}

XCONTENT_AGGREGATE_DATA MakeContentDescriptor(uint32_t device_id, uint32_t content_type, std::string_view file_name,
                                              uint64_t creator, uint32_t title_id) {
  XCONTENT_AGGREGATE_DATA data{};
  SetDeviceId(data.content, device_id);
  SetContentType(data.content, content_type);
  // The display name is the file name in UTF-16, with invalid UTF-8 replaced by U+FFFD; the file
  // name field keeps the bytes as given.
  SetDisplayName(data.content, string::ToUTF16(file_name));
  SetFileName(data.content, file_name);
  SetCreator(data, creator);
  SetTitleId(data, title_id);
  return data;
}

// Creator and display name take no part, so items of different users can match. File names
// differing only in case, such as "SAVE01" and "save01", are the same.
bool SameContent(const XCONTENT_AGGREGATE_DATA& a, const XCONTENT_AGGREGATE_DATA& b) {
  return GetDeviceId(a.content) == GetDeviceId(b.content) && GetTitleId(a) == GetTitleId(b) &&
         GetContentType(a.content) == GetContentType(b.content) &&
         string::utf8_equal_case(GetFileName(a.content), GetFileName(b.content));
}

bool IsSafeContentName(std::string_view name) {
  // Refuses ".", ".." and names made up only of dots and spaces.
  if (name.find_first_not_of(". ") == std::string_view::npos) return false;  // also the empty name
  if (platform::IsTemporaryName(name)) return false;
  for (const char ch : name) {
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and be
    // refused as control characters.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':') return false;
  }
  return true;
}

}  // namespace orb::xam
