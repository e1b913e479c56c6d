#include "users/user_profile.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "base/host_file.h"
#include "module/log_categories.h"
#include "module/runtime_settings.h"

namespace orb::xam {
namespace {

std::filesystem::path SettingFileName(uint32_t id) { return fmt::format("{:08X}", id); }

}  // namespace

UserProfile::UserProfile() {
  const auto int32 = [this](uint32_t id, uint32_t value) {
    AddSetting(std::make_unique<Int32Setting>(id, static_cast<int32_t>(value)));
  };
  int32(0x10040002, 0);    // XPROFILE_GAMER_YAXIS_INVERSION
  int32(0x10040003, 3);    // XPROFILE_OPTION_CONTROLLER_VIBRATION
  int32(0x10040004, 0);    // XPROFILE_GAMERCARD_ZONE
  int32(0x10040005, 0);    // XPROFILE_GAMERCARD_REGION
  int32(0x10040006, 250);  // XPROFILE_GAMERCARD_CRED
  AddSetting(std::make_unique<FloatSetting>(0x5004000B, 0.0f));  // XPROFILE_GAMERCARD_REP
  int32(0x1004000C, 0);                                          // XPROFILE_OPTION_VOICE_MUTED
  int32(0x1004000D, 0);                                          // XPROFILE_OPTION_VOICE_THRU_SPEAKERS
  int32(0x1004000E, 100);                                        // XPROFILE_OPTION_VOICE_VOLUME
  AddSetting(std::make_unique<UnicodeSetting>(0x402C0011, u""));  // XPROFILE_GAMERCARD_MOTTO
  int32(0x10040012, 1);           // XPROFILE_GAMERCARD_TITLES_PLAYED
  int32(0x10040013, 0);           // XPROFILE_GAMERCARD_ACHIEVEMENTS_EARNED
  int32(0x10040015, 0);           // XPROFILE_GAMER_DIFFICULTY
  int32(0x10040018, 0);           // XPROFILE_GAMER_CONTROL_SENSITIVITY
  int32(0x1004001D, 0xFFFF0000);  // XPROFILE_GAMER_PREFERRED_COLOR_FIRST
  int32(0x1004001E, 0xFF00FF00);  // XPROFILE_GAMER_PREFERRED_COLOR_SECOND
  int32(0x10040022, 1);           // XPROFILE_GAMER_ACTION_AUTO_AIM
  int32(0x10040023, 0);           // XPROFILE_GAMER_ACTION_AUTO_CENTER
  int32(0x10040024, 0);           // XPROFILE_GAMER_ACTION_MOVEMENT_CONTROL
  int32(0x10040026, 0);           // XPROFILE_GAMER_RACE_TRANSMISSION
  int32(0x10040027, 0);           // XPROFILE_GAMER_RACE_CAMERA_LOCATION
  int32(0x10040028, 0);           // XPROFILE_GAMER_RACE_BRAKE_CONTROL
  int32(0x10040029, 0);           // XPROFILE_GAMER_RACE_ACCELERATOR_CONTROL
  int32(0x10040038, 0);           // XPROFILE_GAMERCARD_TITLE_CRED_EARNED
  int32(0x10040039, 0);           // XPROFILE_GAMERCARD_TITLE_ACHIEVEMENTS_EARNED
  // The literal text, not a tile key.
  AddSetting(std::make_unique<UnicodeSetting>(0x4064000F, u"gamercard_picture_key"));  // XPROFILE_GAMERCARD_PICTURE_KEY
  // XPROFILE_TITLE_SPECIFIC1..3: no value until a title writes one or one is loaded.
  AddSetting(std::make_unique<BinarySetting>(0x63E83FFF, std::vector<uint8_t>{}, false));
  AddSetting(std::make_unique<BinarySetting>(0x63E83FFE, std::vector<uint8_t>{}, false));
  AddSetting(std::make_unique<BinarySetting>(0x63E83FFD, std::vector<uint8_t>{}, false));
}

std::string UserProfile::GetGamertag() const {
  std::string override_name = UserNameOverride();
  if (!override_name.empty()) return override_name;
  return name_;
}

uint32_t UserProfile::GetSigninState() const { return FakeXboxLive() ? 2 : 1; }

void UserProfile::AddSetting(std::unique_ptr<Setting> setting) {
  if (!setting) return;
  std::lock_guard lock(mutex_);
  const uint32_t id = setting->setting_id;
  if (setting->has_value && IsTitleSpecific(id) && HasStorageLocked()) {
    SaveSetting(setting.get());
    // The value just written is this title's current one, whether or not the save succeeded:
    // a later read must not bring back an older file in its place.
    setting->owner_title_id = title_id_source_();
  }
  // The map entry first: if anything throws, the map never refers to a setting the list does
  // not own.
  auto [entry, inserted] = settings_by_id_.try_emplace(id, nullptr);
  Setting* const added = setting.get();
  if (inserted) {
    try {
      settings_.push_back(std::move(setting));
    } catch (...) {
      settings_by_id_.erase(entry);
      throw;
    }
  } else {
    auto place = std::find_if(settings_.begin(), settings_.end(),
                              [old = entry->second](const std::unique_ptr<Setting>& s) { return s.get() == old; });
    place->swap(setting);
    setting.reset();  // the replaced one, while the lock is still held
  }
  entry->second = added;
}

UserProfile::Setting* UserProfile::GetSetting(uint32_t id) {
  std::lock_guard lock(mutex_);
  return FindSettingLocked(id);
}

UserProfile::Setting* UserProfile::FindSettingLocked(uint32_t id) {
  auto found = settings_by_id_.find(id);
  if (found == settings_by_id_.end()) return nullptr;
  Setting* setting = found->second;
  if (!IsTitleSpecific(id) || !HasStorageLocked()) return setting;
  if (title_id_source_() != setting->owner_title_id) LoadSetting(setting);
  return setting;
}

void UserProfile::SaveSetting(Setting* setting) {
  if (!IsTitleSpecific(setting->setting_id)) {
    ORB_LOG(SystemLog(), Level::kError, "Attempting to save unsupported profile setting to disk");
    return;
  }
  if (!profile_directory_) return;  // no storage yet: the value lives in memory
  const std::vector<uint8_t> bytes = setting->ToBytes();
  const std::filesystem::path directory = profile_directory_();
  // A directory that cannot be made (a file in the way, no permission) costs the save, never
  // the title: the setting stays in memory.
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) {
    const std::filesystem::filesystem_error error("create_directories", directory, ec);
    ORB_LOG(SystemLog(), Level::kError, "profile setting is not saved, {}", error.what());
    return;
  }
  auto written = platform::WriteHostFile(directory / SettingFileName(setting->setting_id), bytes);
  if (!written) ORB_LOG(SystemLog(), Level::kError, "profile setting is not saved, {}", written.error().message);
}

void UserProfile::LoadSetting(Setting* setting) {
  const uint32_t id = setting->setting_id;
  if (!IsTitleSpecific(id)) {
    ORB_LOG(SystemLog(), Level::kError, "Attempting to load unsupported profile setting from disk");
    return;
  }
  if (!HasStorageLocked()) return;
  const uint32_t title_id = title_id_source_();
  const std::filesystem::path path = profile_directory_() / SettingFileName(id);
  // No value of this setting can be longer than its id allows; one byte more tells a file
  // that is too long without reading all of it.
  const uint32_t limit = SettingIdMaxSize(id);
  auto contents = platform::ReadHostFile(path, 0, uint64_t{limit} + 1);
  if (!contents) return;  // no file (or unreadable): the next read tries again
  if (contents->size() > limit) {
    ORB_LOG(SystemLog(), Level::kWarning, "profile setting file {} is longer than {} bytes, ignored",
            path.string(), limit);
    setting->owner_title_id = title_id;  // looked at for this title: not read again
    return;
  }
  setting->FromBytes(std::move(*contents));
  setting->owner_title_id = title_id;
}

}  // namespace orb::xam
