// The user profile's settings table and the persistence of the title-specific settings in a
// profile directory. The profiles here are built by the test and given a temporary storage;
// a title restart is a new profile on the same storage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/host_file.h"
#include "testkit/console_codes.h"
#include "testkit/failing_replace.h"
#include "testkit/title_fixture.h"
#include "users/user_profile.h"

namespace orb::testkit {
namespace {

using xam::UserProfile;
using ByteVector = std::vector<uint8_t>;

constexpr uint32_t kTitleSpecific2 = 0x63E83FFE;
constexpr uint32_t kGamercardCred = 0x10040006;

class UserProfileTest : public TitleFixture {
 protected:
  // The directory layout the content manager gives: root / title / "profile" / name.
  std::filesystem::path ProfileDirectory(uint32_t title) const {
    return work_dir() / "storage" / fmt::format("{:08X}", title) / "profile" / "User";
  }
  std::filesystem::path SettingFile(uint32_t title, uint32_t id) const {
    return ProfileDirectory(title) / fmt::format("{:08X}", id);
  }

  std::unique_ptr<UserProfile> NewProfile() {
    auto profile = std::make_unique<UserProfile>();
    profile->AttachStorage([this] { return ProfileDirectory(title_id_); }, [this] { return title_id_; });
    return profile;
  }

  static void AddBinary(UserProfile& profile, uint32_t id, ByteVector bytes) {
    profile.AddSetting(std::make_unique<UserProfile::BinarySetting>(id, std::move(bytes)));
  }

  // The value of a binary setting, or nullopt when it has none.
  static std::optional<ByteVector> BinaryValue(UserProfile& profile, uint32_t id) {
    UserProfile::Setting* setting = profile.GetSetting(id);
    if (setting == nullptr || setting->data_type != xam::kUserDataBinary) {
      ADD_FAILURE() << fmt::format("no binary setting {:08X}", id);
      return std::nullopt;
    }
    if (!setting->has_value) return std::nullopt;
    return static_cast<UserProfile::BinarySetting*>(setting)->value;
  }

  ByteVector FileBytes(const std::filesystem::path& path) {
    auto read = platform::ReadHostFile(path);
    EXPECT_TRUE(read) << path;
    return read ? *read : ByteVector{};
  }

  uint32_t title_id_ = 0x4F524258;
};

TEST_F(UserProfileTest, FreshProfileHasTheDefaultsAndNothingElse) {
  UserProfile profile;
  EXPECT_EQ(profile.xuid(), 0xB13EBABEBABEBABEull);
  EXPECT_EQ(profile.name(), "User");
  UserProfile::Setting* cred = profile.GetSetting(kGamercardCred);
  ASSERT_NE(cred, nullptr);
  ASSERT_EQ(cred->data_type, xam::kUserDataInt32);
  EXPECT_EQ(static_cast<UserProfile::Int32Setting*>(cred)->value, 250);
  EXPECT_EQ(profile.GetSetting(0x12345678), nullptr);
  // No storage: the title-specific defaults exist without a value, and nothing touches disk.
  EXPECT_EQ(BinaryValue(profile, kTitleSpecific1), std::nullopt);
  AddBinary(profile, kTitleSpecific1, {1, 2, 3});
  EXPECT_EQ(BinaryValue(profile, kTitleSpecific1), (ByteVector{1, 2, 3}));
  EXPECT_FALSE(std::filesystem::exists(work_dir() / "storage"));
}

TEST_F(UserProfileTest, TitleSpecificSettingsAreRawFilesThatOutliveTheTitle) {
  {
    auto profile = NewProfile();
    EXPECT_FALSE(std::filesystem::exists(ProfileDirectory(title_id_)));  // defaults write nothing
    AddBinary(*profile, kTitleSpecific1, {1, 2, 3});
    AddBinary(*profile, kTitleSpecific2, {});
    profile->AddSetting(std::make_unique<UserProfile::Int32Setting>(kGamercardCred, 7));  // not persisted
    EXPECT_EQ(FileBytes(SettingFile(title_id_, kTitleSpecific1)), (ByteVector{1, 2, 3}));
    EXPECT_EQ(FileBytes(SettingFile(title_id_, kTitleSpecific2)), ByteVector{});  // an empty value is a file
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(ProfileDirectory(title_id_))) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"63E83FFE", "63E83FFF"}));
  }
  // The next title run starts from the defaults and its own files.
  auto restarted = NewProfile();
  EXPECT_EQ(BinaryValue(*restarted, kTitleSpecific1), (ByteVector{1, 2, 3}));
  EXPECT_EQ(BinaryValue(*restarted, kTitleSpecific2), ByteVector{});
  EXPECT_EQ(BinaryValue(*restarted, 0x63E83FFD), std::nullopt);
  EXPECT_EQ(static_cast<UserProfile::Int32Setting*>(restarted->GetSetting(kGamercardCred))->value, 250);
}

TEST_F(UserProfileTest, MissingFileIsRetriedAndAnotherTitleReadsItsOwnFile) {
  auto profile = NewProfile();
  EXPECT_EQ(BinaryValue(*profile, kTitleSpecific1), std::nullopt);
  // The file appears later (another process, a restored backup): the next read finds it.
  std::filesystem::create_directories(ProfileDirectory(title_id_));
  ASSERT_TRUE(platform::WriteHostFile(SettingFile(title_id_, kTitleSpecific1), ByteVector{9, 9}));
  EXPECT_EQ(BinaryValue(*profile, kTitleSpecific1), (ByteVector{9, 9}));

  // Once loaded for this title the file is not read again...
  ASSERT_TRUE(platform::WriteHostFile(SettingFile(title_id_, kTitleSpecific1), ByteVector{8}));
  EXPECT_EQ(BinaryValue(*profile, kTitleSpecific1), (ByteVector{9, 9}));
  // ...until the running title changes; a title without a file keeps the value in memory.
  title_id_ = 0x41414141;
  EXPECT_EQ(BinaryValue(*profile, kTitleSpecific1), (ByteVector{9, 9}));
  std::filesystem::create_directories(ProfileDirectory(title_id_));
  ASSERT_TRUE(platform::WriteHostFile(SettingFile(title_id_, kTitleSpecific1), ByteVector{4, 1}));
  EXPECT_EQ(BinaryValue(*profile, kTitleSpecific1), (ByteVector{4, 1}));
}

TEST_F(UserProfileTest, FileLongerThanTheSettingAllowsIsIgnoredWithALogLine) {
  std::filesystem::create_directories(ProfileDirectory(title_id_));
  ASSERT_TRUE(platform::WriteHostFile(SettingFile(title_id_, kTitleSpecific1), ByteVector(1001, 0xAB)));
  ASSERT_TRUE(platform::WriteHostFile(SettingFile(title_id_, kTitleSpecific2), ByteVector(1000, 0xCD)));
  auto profile = NewProfile();
  EXPECT_EQ(BinaryValue(*profile, kTitleSpecific1), std::nullopt);
  EXPECT_EQ(LogLines("[system] warning: profile setting file").size(), 1u);
  EXPECT_TRUE(LogContains("63E83FFF is longer than 1000 bytes, ignored"));
  EXPECT_EQ(BinaryValue(*profile, kTitleSpecific1), std::nullopt);  // not read (nor logged) again
  EXPECT_EQ(LogLines("[system] warning: profile setting file").size(), 1u);
  EXPECT_EQ(BinaryValue(*profile, kTitleSpecific2), ByteVector(1000, 0xCD));  // the largest allowed
}

TEST_F(UserProfileTest, BlockedProfileDirectoryLogsAndKeepsTheValueInMemory) {
  // A plain file where the title's directory would be.
  std::filesystem::create_directories(work_dir() / "storage");
  { std::ofstream(work_dir() / "storage" / fmt::format("{:08X}", title_id_)) << "in the way"; }
  auto profile = NewProfile();
  AddBinary(*profile, kTitleSpecific1, {5, 6});
  const auto lines = LogLines("[system] error: profile setting is not saved, ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("create_directories"), std::string::npos) << lines[0];
  EXPECT_EQ(BinaryValue(*profile, kTitleSpecific1), (ByteVector{5, 6}));
  // Replacing it again is still consistent: one setting under the id.
  AddBinary(*profile, kTitleSpecific1, {7});
  EXPECT_EQ(BinaryValue(*profile, kTitleSpecific1), (ByteVector{7}));
}

TEST_F(UserProfileTest, FailedWriteLeavesTheSavedFileAndTheWrittenValueWins) {
  auto profile = NewProfile();
  AddBinary(*profile, kTitleSpecific1, {0xAA, 0xBB});
  {
    // The longer value cannot replace the saved file, as on a full disk.
    const FailingReplace failing(SettingFile(title_id_, kTitleSpecific1));
    AddBinary(*profile, kTitleSpecific1, {1, 2, 3, 4});
  }

  EXPECT_TRUE(LogContains("[system] error: profile setting is not saved, "));
  EXPECT_EQ(FileBytes(SettingFile(title_id_, kTitleSpecific1)), (ByteVector{0xAA, 0xBB}));
  for (const auto& entry : std::filesystem::directory_iterator(ProfileDirectory(title_id_))) {
    EXPECT_EQ(entry.path().filename(), "63E83FFF") << "left behind: " << entry.path();
  }
  // This run sees what the title wrote, not the older file; the next run sees the file.
  EXPECT_EQ(BinaryValue(*profile, kTitleSpecific1), (ByteVector{1, 2, 3, 4}));
  profile.reset();
  EXPECT_EQ(BinaryValue(*NewProfile(), kTitleSpecific1), (ByteVector{0xAA, 0xBB}));
}

TEST_F(UserProfileTest, ReplacingChangesTheTypeAndKeepsOneSettingPerId) {
  auto profile = NewProfile();
  AddBinary(*profile, kGamercardCred, {1, 2, 3, 4});
  UserProfile::Setting* replaced = profile->GetSetting(kGamercardCred);
  ASSERT_NE(replaced, nullptr);
  EXPECT_EQ(replaced->data_type, xam::kUserDataBinary);
  EXPECT_FALSE(std::filesystem::exists(ProfileDirectory(title_id_)));  // not title-specific
  profile->AddSetting(std::make_unique<UserProfile::Int32Setting>(kGamercardCred, -5));
  UserProfile::Setting* again = profile->GetSetting(kGamercardCred);
  ASSERT_EQ(again->data_type, xam::kUserDataInt32);
  EXPECT_EQ(static_cast<UserProfile::Int32Setting*>(again)->value, -5);
  // A new id is added beside the others.
  profile->AddSetting(std::make_unique<UserProfile::FloatSetting>(0x50041234, 1.5f));
  ASSERT_NE(profile->GetSetting(0x50041234), nullptr);
  EXPECT_EQ(static_cast<UserProfile::FloatSetting*>(profile->GetSetting(0x50041234))->value, 1.5f);
}

TEST_F(UserProfileTest, GuestDataRecordsOfEachKind) {
  alignas(32) uint8_t buffer[64];
  struct Case {
    std::unique_ptr<UserProfile::Setting> setting;
    uint8_t type;
    uint32_t value;    // the value, or the size
    uint32_t pointer;  // expected pointer (0x1000 is the buffer's guest address)
    size_t consumed;
  };
  Case cases[] = {
      {std::make_unique<UserProfile::Int32Setting>(1, -2), 1, 0xFFFFFFFE, 0xEEEEEEEE, 0},
      {std::make_unique<UserProfile::FloatSetting>(2, 1.0f), 5, 0x3F800000, 0xEEEEEEEE, 0},
      {std::make_unique<UserProfile::UnicodeSetting>(3, u""), 4, 0, 0, 0},
      {std::make_unique<UserProfile::UnicodeSetting>(4, u"ab"), 4, 6, 0x1008, 6},
      {std::make_unique<UserProfile::BinarySetting>(5, ByteVector{}), 6, 0, 0, 0},
      {std::make_unique<UserProfile::BinarySetting>(6, ByteVector{7, 8, 9}), 6, 3, 0x1008, 3},
      // Does not fit the 56 bytes left: written as empty, nothing placed.
      {std::make_unique<UserProfile::BinarySetting>(7, ByteVector(57, 1)), 6, 0, 0, 0},
  };
  for (Case& c : cases) {
    std::memset(buffer, 0xEE, sizeof(buffer));
    xam::X_USER_DATA record;
    std::memset(&record, 0xEE, sizeof(record));
    xam::GuestResultStream stream{memory::ByteStream(buffer, sizeof(buffer), 8), 0x1000};
    c.setting->WriteGuestData(record, stream);
    EXPECT_EQ(record.type, c.type) << c.setting->setting_id;
    EXPECT_EQ(static_cast<uint32_t>(record.value), c.value) << c.setting->setting_id;
    EXPECT_EQ(static_cast<uint32_t>(record.pointer), c.pointer) << c.setting->setting_id;
    EXPECT_EQ(stream.bytes.offset(), 8 + c.consumed) << c.setting->setting_id;
    EXPECT_EQ(buffer[8 + c.consumed], 0xEE) << c.setting->setting_id;
  }
  // "ab" is placed big-endian with its terminator.
  xam::X_USER_DATA record{};
  xam::GuestResultStream stream{memory::ByteStream(buffer, sizeof(buffer), 8), 0x1000};
  UserProfile::UnicodeSetting(4, u"ab").WriteGuestData(record, stream);
  EXPECT_EQ(ByteVector(buffer + 8, buffer + 14), (ByteVector{0, 'a', 0, 'b', 0, 0}));
}

}  // namespace
}  // namespace orb::testkit
