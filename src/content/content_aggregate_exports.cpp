// XamContentAggregateCreateEnumerator: a title's content of every user and title it reads,
// with the content shipped on the game disc.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/string_util.h"
#include "content/content_data.h"
#include "content/content_export_support.h"
#include "content/content_manager.h"
#include "content/placeholder_devices.h"
#include "host/file_system.h"
#include "module/family_toolkit.h"
#include "module/log_categories.h"
#include "module/result_codes.h"
#include "module/thunk.h"
#include "module/xam_state.h"
#include "services/app_manager.h"
#include "services/enumerator.h"

namespace orb::xam {
namespace {

// Disc content is looked up as this base, a title directory, the content type as eight hex digits,
// then the item. The two patterns below are the masks for the title and item levels.
constexpr std::string_view kDiscContentBase = "game:\\Content\\0000000000000000";
constexpr std::string_view kDiscTitlePattern = "????????";
constexpr std::string_view kDiscItemPattern = "????????????????";
// Four tag bytes plus the four-byte handle; this must change together with what TagPrivateArea
// writes.
constexpr uint32_t kAggregatePrivateSize = 8;
const EnumeratorInit kAggregateEnumeratorInit{
    .user_index = 0xFF, .app_id = kAppXam, .open_message = 0x0002000E, .close_message = 0x00020010};

// The title id a disc directory is named with: an optional "-" (negating it), an optional "0x"
// and an optional trailing "h" around hexadecimal digits; the digits end at the first other
// character. No digit, or more than 32 bits, gives 0.
uint32_t ParseDiscTitleId(std::string_view text) {
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  // The sign is taken off before the prefix, so both may be present: "-0x10" leaves "10", which is
  // 16, and returns 0xFFFFFFF0.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  if (!text.empty() && text.back() == 'h') text.remove_suffix(1);
  uint64_t value = 0;
  size_t digits = 0;
  for (const char c : text) {
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      break;
    }
    value = value * 16 + digit;
    // Checking after every digit keeps the value within 32 bits before the next multiplication, so
    // the 64-bit value cannot overflow however long the text is. Leading zeros do no harm:
    // "000000001" gives 1, while "100000000" gives 0.
    if (value > 0xFFFFFFFFull) return 0;
    ++digits;
  }
  if (digits == 0) return 0;
  const auto number = static_cast<uint32_t>(value);
  return negative ? 0u - number : number;
}

// Adds one descriptor per matching item, title by title. Without a state, a file system or a
// listing of the base it adds nothing and reports nothing, so the caller goes on with the items it
// already has.
void AppendDiscListing(StaticItemList& list, uint32_t content_type) {
  XamState* state = CurrentState();
  kernel::IFileSystem* file_system = state != nullptr ? state->kernel.file_system : nullptr;
  if (file_system == nullptr) return;
  auto titles = file_system->FindEntries(kDiscContentBase, kDiscTitlePattern);
  if (!titles) return;
  for (const kernel::EntryInfo& title : *titles) {
    const uint32_t title_id = ParseDiscTitleId(title.name);
    // For content type 2 the last component is "00000002".
    const std::string directory = string::utf8_join_paths(
        string::utf8_join_paths(kDiscContentBase, title.name, '\\'), fmt::format("{:08X}", content_type), '\\');
    auto items = file_system->FindEntries(directory, kDiscItemPattern);
    // A title whose directory for this type cannot be listed is passed over; the other titles
    // still count.
    if (!items) continue;
    for (const kernel::EntryInfo& item : *items) {
      const XCONTENT_AGGREGATE_DATA data =
          MakeContentDescriptor(kDeviceIdOpticalDisc, content_type, item.name, 0, title_id);
      // The copy relies on the list having been built with sizeof(XCONTENT_AGGREGATE_DATA) as its
      // item size.
      std::memcpy(list.Append(), &data, sizeof(data));
    }
  }
}

// The private area: "ORB\0" and the handle.
void TagPrivateArea(uint8_t* area, uint32_t handle) {
  const uint8_t tag[4] = {'O', 'R', 'B', 0};
  std::memcpy(area, tag, sizeof(tag));
  StoreBe<uint32_t>(area + 4, handle);
}

}  // namespace

// Gathers every item up front, then hands the finished list to the enumerator. An optical device
// lists the disc alone, another known device the hard disk content, and device 0 the hard disk
// content followed by the disc's.
uint32_t XamContentAggregateCreateEnumerator_entry(uint64_t xuid, uint32_t device_id, uint32_t content_type,
                                                   uint32_t /*unused*/, memory::MappedPtr<be<uint32_t>> handle_out) {
  const PlaceholderDevice* device = GetPlaceholderDevice(device_id);
  if ((device_id != 0 && device == nullptr) || !GuestRangeUsable(handle_out, 4)) return X_E_INVALIDARG;
  ContentManager* manager = CurrentContentManager();
  if (manager == nullptr) return HResultFromWin32(X_ERROR_FUNCTION_FAILED);
  StaticItemList list(1, sizeof(XCONTENT_AGGREGATE_DATA));
  if (device != nullptr && device->type == kDeviceTypeOpticalDisc) {
    AppendDiscListing(list, content_type);
  } else {
    const uint64_t signed_in = SignedInXuid();
    // The running title, then the further titles its module object reports.
    std::vector<uint32_t> titles = {kRunningTitle};
    for (const uint32_t extra : manager->GetExtraTitleIds()) titles.push_back(extra);
    try {
      for (const uint32_t title : titles) {
        auto add = [&](uint64_t owner) {
          for (const XCONTENT_AGGREGATE_DATA& item : manager->EnumerateContent(kDeviceIdHardDisk, owner, content_type, title)) {
            std::memcpy(list.Append(), &item, sizeof(item));
          }
        };
        // Each title is finished before the next: with a signed-in user and a non-zero xuid,
        // titles A and B are read as A for xuid, A for 0, B for xuid, B for 0.
        add(xuid);
        // The shared content, unless the first pass already was the shared user's.
        if (signed_in != 0 && xuid != 0) add(0);
      }
    } catch (const std::filesystem::filesystem_error& e) {
      // A host disk error ends the whole call: the items gathered so far are dropped with the
      // list, and no enumerator is made.
      LogContentDiskFailure("XamContentAggregateCreateEnumerator", e.what());
      return HResultFromWin32(X_ERROR_FUNCTION_FAILED);
    }
    if (device_id == 0) AppendDiscListing(list, content_type);
  }
  // The count has to be read here, before the list is moved away below.
  ORB_LOG(XamLog(), Level::kInfo, "XamContentAggregateCreateEnumerator: added {} items to enumerator",
          list.GetItemCount());
  return CreateListEnumerator(
      {.block = kAggregateEnumeratorInit, .private_size = kAggregatePrivateSize, .fill_private = TagPrivateArea},
      std::move(list), handle_out);
}

ORB_XAM_EXPORT_FAMILY(ContentAggregate) { ORB_XAM_EXPORT_AS(XamContentAggregateCreateEnumerator, kHResult); }

}  // namespace orb::xam
