// The storage device exports: the two placeholder devices, their names, state and data.
#include <cstring>

#include "content/content_export_support.h"
#include "content/placeholder_devices.h"
#include "module/export_families.h"
#include "module/result_codes.h"
#include "module/thunk.h"
#include "module/xam_state.h"
#include "services/app_manager.h"
#include "services/enumerator.h"
#include "services/overlapped.h"

namespace orb::xam {
namespace {

const EnumeratorInit kDeviceEnumeratorInit{0xFE, kAppXam, 0x0002000A, 0x00020009, 0};
constexpr uint32_t kDeviceCount = 2;

}  // namespace

uint32_t XamContentGetDeviceName_entry(uint32_t device_id, memory::MappedPtr<be<uint16_t>> name, uint32_t name_units) {
  const PlaceholderDevice* device = GetPlaceholderDevice(device_id);
  if (device == nullptr) return X_ERROR_DEVICE_NOT_CONNECTED;
  const size_t length = device->name.size();
  if (name_units < length + 1) return X_ERROR_INSUFFICIENT_BUFFER;
  if (!GuestSpanFits(name, static_cast<uint64_t>(name_units) * 2)) return X_ERROR_INVALID_PARAMETER;
  for (size_t i = 0; i < length; ++i) name[i] = device->name[i];
  name[length] = 0;
  return X_ERROR_SUCCESS;
}

uint32_t XamContentGetDeviceState_entry(uint32_t device_id, uint32_t overlapped) {
  if (GetPlaceholderDevice(device_id) != nullptr) return CompleteAtOnce(overlapped, X_ERROR_SUCCESS);
  if (overlapped == 0) return X_ERROR_DEVICE_NOT_CONNECTED;
  CompleteOverlapped(overlapped, kernel::CompletionRecord{X_ERROR_FUNCTION_FAILED, X_ERROR_DEVICE_NOT_CONNECTED, 0});
  return X_ERROR_IO_PENDING;
}

uint32_t XamContentGetDeviceData_entry(uint32_t device_id, memory::MappedPtr<X_DEVICE_DATA> data) {
  const PlaceholderDevice* device = GetPlaceholderDevice(device_id);
  if (device == nullptr) return X_ERROR_DEVICE_NOT_CONNECTED;
  if (!GuestSpanFits(data, sizeof(X_DEVICE_DATA))) return X_ERROR_INVALID_PARAMETER;
  FillDeviceData(*device, *data);
  return X_ERROR_SUCCESS;
}

uint32_t XamContentCreateDeviceEnumerator_entry(uint32_t, uint32_t, uint32_t item_count,
                                                memory::MappedPtr<be<uint32_t>> buffer_size,
                                                memory::MappedPtr<be<uint32_t>> handle_out) {
  if ((buffer_size && !GuestSpanFits(buffer_size, 4)) || !GuestSpanFits(handle_out, 4)) return X_E_INVALIDARG;
  if (buffer_size) *buffer_size = item_count * static_cast<uint32_t>(sizeof(X_DEVICE_DATA));
  StaticItemList list(item_count, sizeof(X_DEVICE_DATA));
  for (uint32_t id = 1; id <= kDeviceCount; ++id) {
    FillDeviceData(*GetPlaceholderDevice(id), *reinterpret_cast<X_DEVICE_DATA*>(list.Append()));
  }
  uint32_t handle = 0;
  const uint32_t status = CreateEnumerator(&handle, kDeviceEnumeratorInit, MakeListEnumerator(std::move(list)), 0, nullptr);
  if (status == X_STATUS_NO_MEMORY) return X_ERROR_NOT_ENOUGH_MEMORY;
  if (static_cast<int32_t>(status) < 0) return status;
  *handle_out = handle;
  return X_ERROR_SUCCESS;
}

void RegisterContentDeviceExports() {
  ORB_XAM_EXPORT(XamContentGetDeviceName);
  ORB_XAM_EXPORT(XamContentGetDeviceState);
  ORB_XAM_EXPORT(XamContentGetDeviceData);
  ORB_XAM_EXPORT(XamContentCreateDeviceEnumerator);
}

}  // namespace orb::xam
