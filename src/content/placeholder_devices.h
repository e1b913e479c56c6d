#pragma once
// The two storage devices a title sees: a hard disk and an optical disc. Neither is backed by
// a real device; their sizes and names are fixed.
#include <cstdint>
#include <string_view>

#include "module/api.h"
#include "module/guest.h"

namespace orb::xam {

inline constexpr uint32_t kDeviceTypeHardDisk = 1;
inline constexpr uint32_t kDeviceTypeOpticalDisc = 4;
inline constexpr uint32_t kDeviceIdHardDisk = 1;
inline constexpr uint32_t kDeviceIdOpticalDisc = 2;

struct PlaceholderDevice {
  uint8_t id;
  uint8_t type;
  uint64_t total_bytes;
  uint64_t free_bytes;
  std::u16string_view name;
};

// The device with this id, or null.
ORBXAM_API const PlaceholderDevice* GetPlaceholderDevice(uint32_t id);

// XDEVICE_DATA, as the guest reads it.
struct X_DEVICE_DATA {
  be<uint32_t> device_id;
  be<uint32_t> device_type;
  be<uint64_t> total_bytes;
  be<uint64_t> free_bytes;
  be<uint16_t> friendly_name[28];  // at most 27 units and a NUL
};
static_assert(sizeof(X_DEVICE_DATA) == 80);
static_assert(offsetof(X_DEVICE_DATA, total_bytes) == 8);
static_assert(offsetof(X_DEVICE_DATA, free_bytes) == 16);
static_assert(offsetof(X_DEVICE_DATA, friendly_name) == 24);

// The 80 bytes of a device's XDEVICE_DATA.
void FillDeviceData(const PlaceholderDevice& device, X_DEVICE_DATA& out);

}  // namespace orb::xam
