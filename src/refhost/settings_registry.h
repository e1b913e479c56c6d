#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "host/settings.h"

namespace orb::refhost {

using SettingValue = std::variant<bool, int32_t, std::string>;

class Setting final : public SettingBase {
 public:
  Setting(std::string name, SettingType type, std::string description);
  SettingType GetType() const override { return type_; }
  std::string_view GetName() const override { return name_; }
  std::string_view GetDescription() const override { return description_; }
  bool GetBool() const override;
  int32_t GetInt32() const override;
  std::string GetString() const override;
  void SetBool(bool value) override;
  void SetInt32(int32_t value) override;
  void SetString(std::string_view value) override;

  SettingValue Get() const;
  // False when the value's kind does not match the setting's type.
  bool Set(const SettingValue& value);

 private:
  const std::string name_;
  const SettingType type_;
  const std::string description_;
  mutable std::mutex mutex_;
  SettingValue value_;
};

class SettingsRegistry final : public ISettingsRegistry {
 public:
  Expected<void> Register(std::string_view name, SettingType type, std::string_view description) override;
  Expected<void> Unregister(std::string_view name) override;
  Expected<SettingBase*> Find(std::string_view name) override;

  // The six kernel settings with the reference host's defaults: headless on, user country 103,
  // fake online service off, no user name, both logs off.
  void RegisterKernelDefaults();
  // Host side: set a registered setting's value.
  Expected<void> Set(std::string_view name, const SettingValue& value);
  Expected<SettingValue> Get(std::string_view name);

 private:
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Setting>, std::less<>> settings_;
};

}  // namespace orb::refhost
