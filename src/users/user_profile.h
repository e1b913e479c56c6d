#pragma once
// The one signed-in user: a fixed XUID, a display name, the sign-in state and the profile
// settings titles read and write. The three title-specific settings are kept as small raw
// files in the running title's profile directory once storage is attached.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/memory.h"
#include "module/api.h"
#include "module/guest.h"

namespace orb::xam {

// The platform's user-data record (16 bytes, big-endian) inside a profile-setting record.
struct X_USER_DATA {
  uint8_t type;
  uint8_t reserved[7];
  be<uint32_t> value;    // int32 and float: the value; string and binary: the size in bytes
  be<uint32_t> pointer;  // string and binary: guest address of the out-of-line data
};
static_assert(sizeof(X_USER_DATA) == 16);
static_assert(offsetof(X_USER_DATA, value) == 8);
static_assert(offsetof(X_USER_DATA, pointer) == 12);

// A cursor over a guest result buffer: out-of-line data is placed at the current offset.
struct GuestResultStream {
  memory::ByteStream bytes;
  uint32_t guest_address = 0;  // of the buffer's first byte

  uint32_t CurrentAddress() const { return guest_address + static_cast<uint32_t>(bytes.offset()); }
};

// Setting id layout: bits 28-31 the data type, bits 16-27 the largest out-of-line value in
// bytes, bits 0-15 the index.
constexpr uint32_t SettingIdType(uint32_t id) { return id >> 28; }
constexpr uint32_t SettingIdMaxSize(uint32_t id) { return (id >> 16) & 0xFFF; }
constexpr bool IsTitleSpecific(uint32_t id) { return (id & 0x3F00) == 0x3F00; }

inline constexpr uint8_t kUserDataInt32 = 1;
inline constexpr uint8_t kUserDataUnicode = 4;
inline constexpr uint8_t kUserDataFloat = 5;
inline constexpr uint8_t kUserDataBinary = 6;
inline constexpr uint8_t kUserDataNone = 0xFF;

inline constexpr uint64_t kProfileXuid = 0xB13EBABEBABEBABEull;

class UserProfile {
 public:
  struct Setting {
    Setting(uint32_t id, uint8_t type, size_t size, bool value)
        : setting_id(id), data_type(type), data_size(size), has_value(value) {}
    virtual ~Setting() = default;
    // Fills the data record (type and value, or size and pointer) and appends out-of-line data.
    virtual void WriteGuestData(X_USER_DATA& record, GuestResultStream& stream) const = 0;
    // What is kept on disk; only binary settings have anything to keep.
    virtual std::vector<uint8_t> ToBytes() const { return {}; }
    virtual void FromBytes(std::vector<uint8_t> /*bytes*/) {}

    uint32_t setting_id;
    uint8_t data_type;
    size_t data_size;
    bool has_value;
    uint32_t owner_title_id = 0;  // the title the value was last loaded (or written) for

   protected:
    // Size and pointer of a value placed in the stream. A value the stream cannot hold is
    // written as empty: the record never points at data that is not there.
    static void PlaceOutOfLine(X_USER_DATA& record, GuestResultStream& stream, size_t size, bool swap16,
                               const void* data) {
      if (size == 0 || size > stream.bytes.remaining()) {
        record.value = 0;
        record.pointer = 0;
        return;
      }
      const uint32_t address = stream.CurrentAddress();
      uint8_t* destination = stream.bytes.data() + stream.bytes.offset();
      if (swap16) {
        const bool aligned = reinterpret_cast<uintptr_t>(destination) % 32 == 0 &&
                             reinterpret_cast<uintptr_t>(data) % 32 == 0;
        if (aligned) {
          memory::copy_and_swap_16_aligned(destination, data, size / 2);
        } else {
          memory::copy_and_swap_16_unaligned(destination, data, size / 2);
        }
        stream.bytes.Advance(size);
      } else {
        stream.bytes.Write(data, size);
      }
      record.value = static_cast<uint32_t>(size);
      record.pointer = address;
    }
  };

  struct Int32Setting final : Setting {
    Int32Setting(uint32_t id, int32_t initial) : Setting(id, kUserDataInt32, 4, true), value(initial) {}
    void WriteGuestData(X_USER_DATA& record, GuestResultStream&) const override {
      record.type = data_type;
      record.value = static_cast<uint32_t>(value);
    }
    int32_t value;
  };

  struct FloatSetting final : Setting {
    FloatSetting(uint32_t id, float initial) : Setting(id, kUserDataFloat, 4, true), value(initial) {}
    void WriteGuestData(X_USER_DATA& record, GuestResultStream&) const override {
      record.type = data_type;
      uint32_t bits;
      std::memcpy(&bits, &value, 4);
      record.value = bits;
    }
    float value;
  };

  struct UnicodeSetting final : Setting {
    UnicodeSetting(uint32_t id, std::u16string initial)
        : Setting(id, kUserDataUnicode, 8, true), value(std::move(initial)) {}
    void WriteGuestData(X_USER_DATA& record, GuestResultStream& stream) const override {
      // The text and its 16-bit terminator; an empty string takes no space at all.
      const size_t size = value.empty() ? 0 : (value.size() + 1) * 2;
      PlaceOutOfLine(record, stream, size, true, value.c_str());
      record.type = data_type;
    }
    std::u16string value;  // host order, no terminator
  };

  struct BinarySetting final : Setting {
    BinarySetting(uint32_t id, std::vector<uint8_t> bytes, bool value = true)
        : Setting(id, kUserDataBinary, 8, value), value(std::move(bytes)) {}
    void WriteGuestData(X_USER_DATA& record, GuestResultStream& stream) const override {
      PlaceOutOfLine(record, stream, value.size(), false, value.data());
      record.type = data_type;
    }
    std::vector<uint8_t> ToBytes() const override { return value; }
    void FromBytes(std::vector<uint8_t> bytes) override {
      value = std::move(bytes);
      has_value = true;
    }
    std::vector<uint8_t> value;
  };

  // The user with the default settings; title-specific settings stay in memory until
  // AttachStorage.
  ORBXAM_API UserProfile();
  UserProfile(const UserProfile&) = delete;
  UserProfile& operator=(const UserProfile&) = delete;

  // Where title-specific settings are kept: the running title's profile directory and the
  // running title's id, both asked at each use. Set once at title start, before guest code
  // runs. Both callables run under the profile's lock and must not call back into it.
  void AttachStorage(std::function<std::filesystem::path()> profile_directory, std::function<uint32_t()> title_id) {
    std::lock_guard lock(mutex_);
    profile_directory_ = std::move(profile_directory);
    title_id_source_ = std::move(title_id);
  }

  uint64_t xuid() const { return xuid_; }
  // The stored profile name ("User"); also the last component of the profile directory.
  const std::string& name() const { return name_; }

  // The kernel.user_name override when it is set and not empty, else the stored name.
  ORBXAM_API std::string GetGamertag() const;
  // 2 (signed in online) with kernel.fake_xbox_live on, else 1 (signed in locally).
  ORBXAM_API uint32_t GetSigninState() const;
  // Adds or replaces (whatever its type) the setting with that id; a title-specific setting
  // with a value is saved at once.
  ORBXAM_API void AddSetting(std::unique_ptr<Setting> setting);
  // The setting, or null. A title-specific one is first loaded for the running title. The
  // pointer is valid until the setting is replaced; code that may race a writer uses
  // WithSetting.
  ORBXAM_API Setting* GetSetting(uint32_t id);

  // Runs fn(const Setting* or null) under the profile's lock, after the lookup GetSetting does.
  template <class F>
  decltype(auto) WithSetting(uint32_t id, F&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(static_cast<const Setting*>(FindSettingLocked(id)));
  }

 private:
  ORBXAM_API void LoadSetting(Setting* setting);
  ORBXAM_API void SaveSetting(Setting* setting);
  Setting* FindSettingLocked(uint32_t id);
  bool HasStorageLocked() const { return profile_directory_ && title_id_source_; }

  uint64_t xuid_ = kProfileXuid;
  std::string name_ = "User";
  std::vector<std::unique_ptr<Setting>> settings_;
  std::unordered_map<uint32_t, Setting*> settings_by_id_;
  std::function<std::filesystem::path()> profile_directory_;
  std::function<uint32_t()> title_id_source_;
  mutable std::mutex mutex_;
};

}  // namespace orb::xam
