#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "host/interface.h"

namespace orb {

enum class SettingType : uint8_t { kBool = 0, kUInt32 = 1, kFloat = 2, kInt32 = 3, kUInt64 = 4, kDouble = 5, kString = 6 };

// A host setting. Values are read at every use, so a change takes effect at the next read.
class SettingBase {
 public:
  virtual ~SettingBase() = default;
  // slot 1
  virtual SettingType GetType() const = 0;
  // slot 2
  virtual std::string_view GetName() const = 0;
  // slot 3
  virtual std::string_view GetDescription() const = 0;
  // slots 4-9: typed access. Reading a value of another type gives its zero value.
  virtual bool GetBool() const = 0;
  virtual int32_t GetInt32() const = 0;
  virtual std::string GetString() const = 0;
  virtual void SetBool(bool value) = 0;
  virtual void SetInt32(int32_t value) = 0;
  virtual void SetString(std::string_view value) = 0;
};

// "orb::ISettingsRegistry" version 1.
class ISettingsRegistry : public IInterface {
 public:
  // slot 1
  virtual Expected<void> Register(std::string_view name, SettingType type, std::string_view description) = 0;
  // slot 2
  virtual Expected<void> Unregister(std::string_view name) = 0;
  // slot 3: the setting, or an error when none is registered under that name.
  virtual Expected<SettingBase*> Find(std::string_view name) = 0;
};

}  // namespace orb
