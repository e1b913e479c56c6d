#pragma once
#include "base/log.h"

namespace orb::xam {

// "xam": registered with the host logger at attach. "system" and "hid" are not registered;
// the host reaches them through the base library's category list.
log::LogCategory& XamLog();
log::LogCategory& SystemLog();
log::LogCategory& HidLog();

using log::Level;

}  // namespace orb::xam
