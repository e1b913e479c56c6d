// Avatars: not available; titles take their no-avatar path.
#include "module/family_toolkit.h"
#include "module/thunk.h"

namespace orb::xam {

ORB_XAM_EXPORT_FAMILY(Avatar) {
  RegisterExport<"__imp__XamAvatarInitialize", &AnswerAllOnes_entry>();
  RegisterExport<"__imp__XamAvatarShutdown", &AnswerUnchanged_entry>();
}

}  // namespace orb::xam
