#include "module/log_categories.h"

namespace orb::xam {

log::LogCategory& XamLog() {
  static log::LogCategory category("xam", "XAM exports");
  return category;
}

log::LogCategory& SystemLog() {
  static log::LogCategory category(
      "system", "Kernel objects, guest threads, guest memory and modules, and the host threads and memory under them");
  return category;
}

log::LogCategory& HidLog() {
  static log::LogCategory category("hid", "Pads, keyboard and pointer, and the hid modules");
  return category;
}

namespace {
// Build all three at load so the host sees them in the category list before the first line.
[[maybe_unused]] const bool kCategoriesBuilt = (XamLog(), SystemLog(), HidLog(), true);
}  // namespace

}  // namespace orb::xam
