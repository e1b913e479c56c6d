/*
 * Looks up the host's settings by name, checks their types and keeps pointers to them in one
 * static RuntimeSettings that the accessors read. Pointers are kept rather than values, so the
 * setting objects must stay alive until ClearRuntimeSettings or another load replaces them.
 */
#include "module/runtime_settings.h"

#include <fmt/format.h>

namespace orb::xam {
namespace {

struct SettingKey {
  std::string_view name;
  SettingType type;
  SettingBase* RuntimeSettings::* member;
};

// Each row ties a name and expected type to the field it fills, so a new setting needs a field, a
// row and a larger array size.
constexpr std::array<SettingKey, 6> kKeys{{
    {kSettingHeadless, SettingType::kBool, &RuntimeSettings::headless},
    {kSettingUserCountry, SettingType::kInt32, &RuntimeSettings::user_country},
    {kSettingFakeXboxLive, SettingType::kBool, &RuntimeSettings::fake_xbox_live},
    {kSettingUserName, SettingType::kString, &RuntimeSettings::user_name},
    {kSettingNetLog, SettingType::kBool, &RuntimeSettings::net_log},
    {kSettingXamMessageLog, SettingType::kBool, &RuntimeSettings::xam_message_log},
}};

bool ReadBool(const SettingBase* setting) { return setting != nullptr && setting->GetBool(); }

}  // namespace

RuntimeSettings& Settings() {
  static RuntimeSettings settings;
  return settings;
}

Expected<void> LoadRuntimeSettings(ISettingsRegistry& registry) {
  // Filled locally and stored only after the loop, so a failed reload leaves the previous set in
  // place.
  RuntimeSettings found;
  for (const SettingKey& key : kKeys) {
    auto setting = registry.Find(key.name);
    // The lookup can fail, or succeed with a null pointer; both count as not registered.
    if (!setting || *setting == nullptr) {
      return MakeError(ErrorCode::kInvalidConfiguration, fmt::format("the setting {} is not registered", key.name));
    }
    // Checked once here because the accessors call GetBool, GetInt32 or GetString without looking
    // at the type.
    if ((*setting)->GetType() != key.type) {
      return MakeError(ErrorCode::kInvalidConfiguration,
                       fmt::format("the setting {} has an unexpected type", key.name));
    }
    found.*key.member = *setting;
  }
  Settings() = found;
  return {};
}

void ClearRuntimeSettings() { Settings() = RuntimeSettings{}; }

bool FakeXboxLive() { return ReadBool(Settings().fake_xbox_live); }
bool NetLogEnabled() { return ReadBool(Settings().net_log); }
bool MessageLogEnabled() { return ReadBool(Settings().xam_message_log); }
bool Headless() { return ReadBool(Settings().headless); }
int32_t UserCountry() { return Settings().user_country ? Settings().user_country->GetInt32() : 0; }
std::string UserNameOverride() { return Settings().user_name ? Settings().user_name->GetString() : std::string(); }

}  // namespace orb::xam
