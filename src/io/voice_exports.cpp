// Voice: no headset or voice hardware is present.
#include "module/family_toolkit.h"
#include "module/result_codes.h"
#include "module/thunk.h"

namespace orb::xam {

// Refuses whatever the arguments are. A non-null voice_out is zeroed first, so the caller does not
// go on with an old value there; a null one is skipped.
uint32_t XamVoiceCreate_entry(uint32_t /*user_index*/, uint32_t, memory::MappedPtr<be<uint32_t>> voice_out) {
  if (voice_out) *voice_out = 0;
  return X_ERROR_ACCESS_DENIED;
}

ORB_XAM_EXPORT_FAMILY(Voice) {
  RegisterExport<"__imp__XamVoiceIsActiveProcess", &Answer0_entry>();
  ORB_XAM_EXPORT(XamVoiceCreate);
  RegisterExport<"__imp__XamVoiceClose", &Answer0_entry>();
  RegisterExport<"__imp__XamVoiceHeadsetPresent", &Answer0_entry>();
}

}  // namespace orb::xam
