/*
 * Answers the messages sent to the XAM app. HandleMessage picks a handler by message number; a
 * number it does not know is logged and fails. The two handlers with results follow one path:
 * check that the guest parameter block is usable, lay a big-endian struct over it at membase_,
 * look up the object it names, then write the answer to a guest address taken from the block. No
 * output is written before its address has been checked.
 */
#include "apps/xam_app.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "content/content_manager.h"
#include "content/placeholder_devices.h"
#include "module/family_toolkit.h"
#include "module/log_categories.h"
#include "module/result_codes.h"
#include "module/xam_state.h"
#include "services/enumerator.h"

namespace orb::xam::apps {
namespace {

// Message 0x0002000E's buffer.
struct X_ENUMERATE_AGGREGATE_MESSAGE {
  be<uint32_t> word0;
  be<uint32_t> word1;
  be<uint32_t> enumeration;  // a record whose word at offset 4 is the enumeration handle
  be<uint32_t> buffer;
  be<uint32_t> buffer_size;
  be<uint32_t> word5;
  be<uint32_t> item_returned;  // a 32-bit flag, 0 for none
  be<uint32_t> word7;
};
static_assert(sizeof(X_ENUMERATE_AGGREGATE_MESSAGE) == 0x20);
static_assert(offsetof(X_ENUMERATE_AGGREGATE_MESSAGE, item_returned) == 0x18);

// Message 0x00020021's buffer.
struct X_ROOT_DEVICE_TYPE_MESSAGE {
  char root_name[64];
  be<uint32_t> word16;
  be<uint32_t> device_type;  // guest address of the 32-bit output
  be<uint32_t> word18;
};
static_assert(sizeof(X_ROOT_DEVICE_TYPE_MESSAGE) == 0x4C);
static_assert(offsetof(X_ROOT_DEVICE_TYPE_MESSAGE, device_type) == 0x44);

constexpr uint32_t kEnumerationHandleOffset = 4;

}  // namespace

XAMApp::XAMApp(const XAMKernelInterfaces& kernel, ContentManager* content_manager)
    : XAMApplet(kernel, kAppXam), content_manager_(content_manager) {}

XAMApp::~XAMApp() = default;

uint32_t XAMApp::HandleMessage(uint32_t message, uint32_t buffer, uint32_t length) {
  switch (message) {
    case kMsgEnumerateContentAggregate:
      return EnumerateContentAggregate(buffer);
    case kMsgContentRootDeviceType:
      return ContentRootDeviceType(buffer);
    case kMsg00021012:
      ORB_LOG(XamLog(), Level::kInfo, "XAMApp(0x00021012)");
      return X_ERROR_SUCCESS;
    case kMsg00022005: {
      uint32_t first = 0, second = 0;
      // The two words are read for the log line alone, so a block that is not usable prints zeros
      // and the message still succeeds.
      if (GuestRangeUsable(buffer, 8)) {
        first = memory::LoadGuest32(membase_, buffer);
        second = memory::LoadGuest32(membase_, buffer + 4);
      }
      ORB_LOG(XamLog(), Level::kInfo, "XAMApp({:08X})({:08X}, {:08X})", message, first, second);
      return X_ERROR_SUCCESS;
    }
    default:
      ORB_LOG(XamLog(), Level::kCritical, "Unimplemented XAM message app={:08X}, msg={:08X}, arg1={:08X}, arg2={:08X}",
              app_id_, message, buffer, length);
      return X_E_FAIL;
  }
}

uint32_t XAMApp::EnumerateContentAggregate(uint32_t buffer) {
  if (!GuestRangeUsable(buffer, sizeof(X_ENUMERATE_AGGREGATE_MESSAGE))) return X_E_INVALIDARG;
  const auto& args = *reinterpret_cast<const X_ENUMERATE_AGGREGATE_MESSAGE*>(membase_ + buffer);
  const uint32_t record = args.enumeration, out = args.buffer, out_size = args.buffer_size;
  const uint32_t flag = args.item_returned;
  ORB_LOG(XamLog(), Level::kInfo, "XamAppEnumerateContentAggregate({}, {:08X}, {:08X}, {:08X}, {}, {:08X}, {:08X}, {:08X})",
          args.word0.get(), args.word1.get(), record, out, out_size, args.word5.get(), flag, args.word7.get());
  XamState* state = CurrentState();
  // The record must reach through its second word, 8 bytes in all, since the handle is loaded from
  // offset 4.
  if (state == nullptr || !GuestRangeUsable(record, kEnumerationHandleOffset + 4)) {
    return X_E_INVALIDARG;
  }
  const uint32_t handle = memory::LoadGuest32(membase_, record + kEnumerationHandleOffset);
  auto enumerator = LookupModuleObjectAs<EnumeratorObject>(*state->object_table, handle);
  if (!enumerator) return X_E_INVALIDARG;
  // The read writes one whole batch: the buffer must hold it, and its stated size must not be less.
  const uint64_t batch = enumerator->items_per_call * enumerator->item_size;
  // A stated size of 0 is accepted, and the batch alone then sets the range to check. With 4 items
  // of 100 bytes the batch is 400: sizes 0 and 400 pass, 399 fails, and 1000 needs all 1000 bytes
  // usable because the memset below clears that many.
  if (out == 0 || !GuestRangeUsable(out, std::max<uint64_t>(batch, out_size)) ||
      (out_size != 0 && out_size < batch) || !GuestRangeUsable(flag, 4, Presence::kOptional)) {
    return X_E_INVALIDARG;
  }
  if (out_size != 0) std::memset(membase_ + out, 0, out_size);
  uint32_t count = 0;
  const uint32_t read = enumerator->Read(out, membase_ + out, &count);
  // A read that succeeds with no items counts as the end of the enumeration, and so does a read
  // that fails: the flag becomes 0 and the title gets X_E_NO_MORE_FILES.
  const bool returned = read == X_ERROR_SUCCESS && count != 0;
  if (flag != 0) memory::StoreGuest32(membase_, flag, returned ? 1 : 0);
  return returned ? X_ERROR_SUCCESS : X_E_NO_MORE_FILES;
}

uint32_t XAMApp::ContentRootDeviceType(uint32_t buffer) {
  if (!GuestRangeUsable(buffer, sizeof(X_ROOT_DEVICE_TYPE_MESSAGE))) return X_E_INVALIDARG;
  const auto& args = *reinterpret_cast<const X_ROOT_DEVICE_TYPE_MESSAGE*>(membase_ + buffer);
  // A name may fill all 64 bytes with no terminator; find then returns the end of the array, so
  // the string never runs into the next field.
  const char* end = std::find(args.root_name, args.root_name + sizeof(args.root_name), '\0');
  const std::string name(args.root_name, end);
  const uint32_t out = args.device_type;
  ORB_LOG(XamLog(), Level::kInfo, "XAMApp(0x00020021)('{}', {:08X}, {:08X}, {:08X})", name, args.word16.get(), out,
          args.word18.get());
  if (content_manager_ == nullptr) return X_E_INVALIDARG;
  // The root name leads to a device id, the id to a device entry, and the entry holds the type; a
  // miss at any step ends in X_E_INVALIDARG with the output untouched.
  auto device_id = content_manager_->GetRootDeviceId(name);
  if (!device_id) return X_E_INVALIDARG;
  const PlaceholderDevice* device = GetPlaceholderDevice(*device_id);
  if (device == nullptr || !GuestRangeUsable(out, 4)) return X_E_INVALIDARG;
  memory::StoreGuest32(membase_, out, device->type);
  return X_ERROR_SUCCESS;
}

}  // namespace orb::xam::apps
