#pragma once
#include "base/log.h"

namespace orb::xam {

// "xam": registered with the host logger at attach. "system" and "hid" are not registered;
// the host reaches them through the base library's category list.
extern log::LogCategory g_xam_log;
extern log::LogCategory g_system_log;
extern log::LogCategory g_hid_log;

inline log::LogCategory& XamLog() { return g_xam_log; }
inline log::LogCategory& SystemLog() { return g_system_log; }
inline log::LogCategory& HidLog() { return g_hid_log; }

using log::Level;

}  // namespace orb::xam
