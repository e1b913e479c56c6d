// The NUI camera: no device.
#include <cstring>

#include "module/family_toolkit.h"
#include "module/thunk.h"

namespace orb::xam {

inline constexpr size_t kNuiDeviceStatusSize = 24;

// An all-zero block is the answer for a missing camera. Nothing is returned, so a null pointer is
// passed over silently.
void XamNuiGetDeviceStatus_entry(memory::MappedPtr<uint8_t> status) {
  if (status) std::memset(status.get(), 0, kNuiDeviceStatusSize);
}

ORB_XAM_EXPORT_FAMILY(Nui) {
  ORB_XAM_EXPORT(XamNuiGetDeviceStatus);
  RegisterExport<"__imp__XamShowNuiTroubleshooterUI", &Answer0_entry>();
}

}  // namespace orb::xam
