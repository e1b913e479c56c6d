// The storage device exports: the two placeholder devices, their names, state and data.
#include <cstring>

#include "content/content_export_support.h"
#include "content/placeholder_devices.h"
#include "module/family_toolkit.h"
#include "module/result_codes.h"
#include "module/thunk.h"
#include "module/xam_state.h"
#include "services/app_manager.h"
#include "services/enumerator.h"

namespace orb::xam {
namespace {

const EnumeratorInit kDeviceEnumeratorInit{
    .user_index = 0xFE, .app_id = kAppXam, .open_message = 0x0002000A, .close_message = 0x00020009};
constexpr uint32_t kDeviceCount = 2;

}  // namespace

uint32_t XamContentGetDeviceName_entry(uint32_t device_id, memory::MappedPtr<be<uint16_t>> name, uint32_t name_units) {
  const PlaceholderDevice* device = GetPlaceholderDevice(device_id);
  if (device == nullptr) return X_ERROR_DEVICE_NOT_CONNECTED;
  const size_t length = device->name.size();
  if (name_units < length + 1) return X_ERROR_INSUFFICIENT_BUFFER;
  if (!GuestRangeUsable(name, static_cast<uint64_t>(name_units) * 2)) return X_ERROR_INVALID_PARAMETER;
  for (size_t i = 0; i < length; ++i) name[i] = device->name[i];
  name[length] = 0;
  return X_ERROR_SUCCESS;
}

uint32_t XamContentGetDeviceState_entry(uint32_t device_id, OverlappedPtr overlapped) {
  if (GetPlaceholderDevice(device_id) != nullptr) return CompleteNow(overlapped, X_ERROR_SUCCESS);
  if (!overlapped) return X_ERROR_DEVICE_NOT_CONNECTED;
  return CompleteNow(overlapped, X_ERROR_FUNCTION_FAILED, X_ERROR_DEVICE_NOT_CONNECTED, 0);
}

uint32_t XamContentGetDeviceData_entry(uint32_t device_id, memory::MappedPtr<X_DEVICE_DATA> data) {
  const PlaceholderDevice* device = GetPlaceholderDevice(device_id);
  if (device == nullptr) return X_ERROR_DEVICE_NOT_CONNECTED;
  if (!GuestRangeUsable(data, sizeof(X_DEVICE_DATA))) return X_ERROR_INVALID_PARAMETER;
  FillDeviceData(*device, *data);
  return X_ERROR_SUCCESS;
}

uint32_t XamContentCreateDeviceEnumerator_entry(uint32_t, uint32_t, uint32_t item_count,
                                                WordPtr buffer_size, WordPtr handle_out) {
  const std::optional<uint32_t> size = EnumeratorBufferSize(item_count, sizeof(X_DEVICE_DATA));
  if (!GuestRangeUsable(buffer_size, 4, Presence::kOptional) || !GuestRangeUsable(handle_out, 4)) return X_E_INVALIDARG;
  if (!size) {
    if (buffer_size) *buffer_size = 0;
    return X_E_INVALIDARG;
  }
  if (buffer_size) *buffer_size = *size;
  StaticItemList list(item_count, sizeof(X_DEVICE_DATA));
  for (uint32_t id = 1; id <= kDeviceCount; ++id) {
    FillDeviceData(*GetPlaceholderDevice(id), *reinterpret_cast<X_DEVICE_DATA*>(list.Append()));
  }
  return CreateListEnumerator({.block = kDeviceEnumeratorInit}, std::move(list), handle_out);
}

ORB_XAM_EXPORT_FAMILY(ContentDevice) {
  ORB_XAM_EXPORT(XamContentGetDeviceName);
  ORB_XAM_EXPORT(XamContentGetDeviceState);
  ORB_XAM_EXPORT(XamContentGetDeviceData);
  ORB_XAM_EXPORT_AS(XamContentCreateDeviceEnumerator, kHResult);
}

}  // namespace orb::xam
