// The one static initialiser that fills the export table. The order of the calls is the order
// of the table; it does not depend on link order.
#include "module/export_families.h"

namespace orb::xam {
namespace {

struct ExportTableRegistration {
  ExportTableRegistration() {
    RegisterAvatarExports();
    RegisterContentExports();
    RegisterContentAggregateExports();
    RegisterContentDeviceExports();
    RegisterDebugOutputExports();
    RegisterEnumerationExports();
    // system information, input, locale
    RegisterMessageExports();
    // networking
    RegisterNotificationExports();
    RegisterNuiExports();
    RegisterPartyExports();
    RegisterTaskExports();
    // system UI
    RegisterUserExports();
    RegisterVideoExports();
    RegisterVoiceExports();
    // file shims, memory shims, string shims
  }
};

const ExportTableRegistration kRegistration;

}  // namespace
}  // namespace orb::xam
