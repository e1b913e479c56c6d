/*
 * Keeps a table of named settings, each holding one value of a kind fixed when it is registered.
 * The registry finds a setting by name and passes values to it; the setting checks the kind and
 * stores the value. Two levels of lock share the work: the registry's guards the map, each
 * setting's own guards its value, so a caller holding a pointer from Find reads and writes without
 * the registry's lock. Where both are held, the registry's is taken first.
 */
#include "refhost/settings_registry.h"

#include <fmt/format.h>

namespace orb::refhost {

// The starting value must be of the kind that Set accepts for this type, or the getters would not
// find it. Types other than kBool and kString hold an int32_t.
Setting::Setting(std::string name, SettingType type, std::string description)
    : name_(std::move(name)), type_(type), description_(std::move(description)) {
  switch (type_) {
    case SettingType::kBool: value_ = false; break;
    case SettingType::kString: value_ = std::string(); break;
    default: value_ = int32_t{0}; break;
  }
}

// A getter of the wrong kind is no error: it answers false, 0 or an empty string. GetBool on an
// int32_t setting of 103 gives false.
bool Setting::GetBool() const {
  std::lock_guard lock(mutex_);
  const bool* v = std::get_if<bool>(&value_);
  return v != nullptr && *v;
}

int32_t Setting::GetInt32() const {
  std::lock_guard lock(mutex_);
  const int32_t* v = std::get_if<int32_t>(&value_);
  return v != nullptr ? *v : 0;
}

std::string Setting::GetString() const {
  std::lock_guard lock(mutex_);
  const std::string* v = std::get_if<std::string>(&value_);
  return v != nullptr ? *v : std::string();
}

// The typed setters drop the result of Set, so a value of the wrong kind leaves the old one in
// place.
void Setting::SetBool(bool value) { Set(value); }
void Setting::SetInt32(int32_t value) { Set(value); }
void Setting::SetString(std::string_view value) { Set(std::string(value)); }

SettingValue Setting::Get() const {
  std::lock_guard lock(mutex_);
  return value_;
}

bool Setting::Set(const SettingValue& value) {
  // Checked before locking, since type_ is const. The last case mirrors the constructor's default
  // branch.
  const bool fits = (type_ == SettingType::kBool && std::holds_alternative<bool>(value)) ||
                    (type_ == SettingType::kString && std::holds_alternative<std::string>(value)) ||
                    (type_ != SettingType::kBool && type_ != SettingType::kString && std::holds_alternative<int32_t>(value));
  if (!fits) return false;
  std::lock_guard lock(mutex_);
  value_ = value;
  return true;
}

Expected<void> SettingsRegistry::Register(std::string_view name, SettingType type, std::string_view description) {
  std::lock_guard lock(mutex_);
  if (settings_.contains(name)) return MakeError(ErrorCode::kAlreadyExists, fmt::format("the setting {} exists", name));
  settings_.emplace(std::string(name), std::make_unique<Setting>(std::string(name), type, std::string(description)));
  return {};
}

Expected<void> SettingsRegistry::Unregister(std::string_view name) {
  std::lock_guard lock(mutex_);
  auto it = settings_.find(name);
  if (it == settings_.end()) return MakeError(ErrorCode::kNotFound, fmt::format("no setting {}", name));
  // Destroys the setting, so pointers that Find gave out for it dangle from here on.
  settings_.erase(it);
  return {};
}

Expected<SettingBase*> SettingsRegistry::Find(std::string_view name) {
  std::lock_guard lock(mutex_);
  auto it = settings_.find(name);
  if (it == settings_.end()) return MakeError(ErrorCode::kNotFound, fmt::format("no setting {}", name));
  // The pointer outlives the lock: the map owns the setting through a unique_ptr, so later
  // registrations do not move it.
  return it->second.get();
}

void SettingsRegistry::RegisterKernelDefaults() {
  struct Default {
    const char* name;
    SettingType type;
    const char* description;
    SettingValue value;
  };
  const Default defaults[] = {
      {"kernel.headless", SettingType::kBool, "System dialogs answer at once without the host UI", true},
      {"kernel.user_country", SettingType::kInt32, "The console country of the user", int32_t{103}},
      {"kernel.fake_xbox_live", SettingType::kBool, "Report the user as signed in to the online service", false},
      {"kernel.user_name", SettingType::kString, "Gamertag that replaces the profile's own when not empty",
       std::string()},
      {"kernel.net_log", SettingType::kBool, "Write the [net] log lines", false},
      {"kernel.xam_message_log", SettingType::kBool, "Write the [xmsg] log lines", false},
  };
  // Both results are dropped: for a name already registered, Register fails and Set still puts the
  // default back if the kind fits.
  for (const Default& d : defaults) {
    (void)Register(d.name, d.type, d.description);
    (void)Set(d.name, d.value);
  }
}

Expected<void> SettingsRegistry::Set(std::string_view name, const SettingValue& value) {
  std::lock_guard lock(mutex_);
  auto it = settings_.find(name);
  if (it == settings_.end()) return MakeError(ErrorCode::kNotFound, fmt::format("no setting {}", name));
  if (!it->second->Set(value)) {
    return MakeError(ErrorCode::kInvalidArgument, fmt::format("the setting {} takes another kind of value", name));
  }
  return {};
}

Expected<SettingValue> SettingsRegistry::Get(std::string_view name) {
  std::lock_guard lock(mutex_);
  auto it = settings_.find(name);
  if (it == settings_.end()) return MakeError(ErrorCode::kNotFound, fmt::format("no setting {}", name));
  return it->second->Get();
}

}  // namespace orb::refhost
