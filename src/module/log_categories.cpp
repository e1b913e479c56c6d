#include "module/log_categories.h"

namespace orb::xam {

// Built at load, before the host first asks for the category list. Nothing logs from a static
// initialiser, so no other object's construction depends on these.
log::LogCategory g_xam_log("xam", "XAM exports");
log::LogCategory g_system_log(
    "system", "Kernel objects, guest threads, guest memory and modules, and the host threads and memory under them");
log::LogCategory g_hid_log("hid", "Pads, keyboard and pointer, and the hid modules");

}  // namespace orb::xam
