/*
 * Finds a storage device by id in a constant table and turns it into the guest's big-endian
 * record.
 */
#include "content/placeholder_devices.h"

#include <algorithm>
#include <cstring>

namespace orb::xam {
namespace {

// Sizes in bytes: 20 GiB with 3 GiB free, then 7 GiB with none free.
constexpr PlaceholderDevice kDevices[] = {
    {kDeviceIdHardDisk, kDeviceTypeHardDisk, 0x500000000ull, 0xC0000000ull, u"Dummy HDD"},
    {kDeviceIdOpticalDisc, kDeviceTypeOpticalDisc, 0x1C0000000ull, 0, u"Dummy ODD"},
};

}  // namespace

const PlaceholderDevice* GetPlaceholderDevice(uint32_t id) {
  for (const PlaceholderDevice& device : kDevices) {
    if (device.id == id) return &device;
  }
  return nullptr;
}

void FillDeviceData(const PlaceholderDevice& device, X_DEVICE_DATA& out) {
  std::memset(&out, 0, sizeof(out));
  out.device_id = device.id;
  out.device_type = device.type;
  out.total_bytes = device.total_bytes;
  out.free_bytes = device.free_bytes;
  // Stopping at 27 leaves the last of the 28 units zero from the memset, so a longer name is cut
  // but still NUL-terminated.
  const size_t units = std::min<size_t>(device.name.size(), 27);
  for (size_t i = 0; i < units; ++i) out.friendly_name[i] = device.name[i];
}

}  // namespace orb::xam
