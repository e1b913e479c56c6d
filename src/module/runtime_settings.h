#pragma once
#include <array>
#include <string>
#include <string_view>

#include "base/error.h"
#include "host/settings.h"

namespace orb::xam {

// The six runtime settings the host registers; looked up at LoadSettings, read at every use.
struct RuntimeSettings {
  SettingBase* headless = nullptr;
  SettingBase* user_country = nullptr;
  SettingBase* fake_xbox_live = nullptr;
  SettingBase* user_name = nullptr;
  SettingBase* net_log = nullptr;
  SettingBase* xam_message_log = nullptr;
};

inline constexpr std::string_view kSettingHeadless = "kernel.headless";
inline constexpr std::string_view kSettingUserCountry = "kernel.user_country";
inline constexpr std::string_view kSettingFakeXboxLive = "kernel.fake_xbox_live";
inline constexpr std::string_view kSettingUserName = "kernel.user_name";
inline constexpr std::string_view kSettingNetLog = "kernel.net_log";
inline constexpr std::string_view kSettingXamMessageLog = "kernel.xam_message_log";

RuntimeSettings& Settings();

// Looks the six settings up; on the first failure nothing is stored.
Expected<void> LoadRuntimeSettings(ISettingsRegistry& registry);
void ClearRuntimeSettings();

// Accessors. The booleans answer false while settings are not loaded.
bool FakeXboxLive();
bool NetLogEnabled();
bool MessageLogEnabled();
bool Headless();
int32_t UserCountry();  // 0 while settings are not loaded
// The gamertag override; empty for none.
std::string UserNameOverride();

}  // namespace orb::xam
