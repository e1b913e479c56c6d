// Avatars: not available; titles take their no-avatar path.
#include "module/export_families.h"
#include "module/thunk.h"

namespace orb::xam {

void RegisterAvatarExports() {
  RegisterExport<"__imp__XamAvatarInitialize", &AnswerAllOnes_entry>();
  RegisterExport<"__imp__XamAvatarShutdown", &AnswerUnchanged_entry>();
}

}  // namespace orb::xam
