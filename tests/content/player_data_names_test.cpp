// The player's data under names that are not ASCII: a content root in a directory named in
// German and Japanese, a saved game whose file name is UTF-8. Saved games, their thumbnails
// and headers, the content state, profile settings and achievement unlocks are all written,
// replaced and found again there: every host path is built from UTF-8, so the files are the
// same on Windows (UTF-16 names) as on POSIX hosts (UTF-8 bytes).
#include <cstring>
#include <string>
#include <vector>

#include "base/host_file.h"
#include "base/string_util.h"
#include "content/content_fixture.h"
#include "host/achievement_manager.h"
#include "host/file_system.h"
#include "testkit/console_codes.h"
#include "users/user_profile.h"

namespace orb::testkit {
namespace {

// "Spielstände-セーブ" and "Jörg-01".
constexpr std::string_view kRootName = "Spielst\xC3\xA4nde-\xE3\x82\xBB\xE3\x83\xBC\xE3\x83\x96";
// A hex escape runs on through every hex digit that follows it. Here the r ends \xB6, but a name
// with a digit or a letter from a to f in that place would need its literal split in two.
constexpr std::string_view kItemName = "J\xC3\xB6rg-01";

// Puts the fixture's content root under kRootName. ItemDir and ItemHeader build the expected host
// paths separately from the guest calls, so the tests can check what those calls left on the disk.
class PlayerDataNamesTest : public ContentFixture {
 protected:
  std::string ContentRootName() const override { return std::string(kRootName); }

  // The name goes through to_path because a path made from a plain narrow string would be read in
  // the active code page on Windows, not as UTF-8.
  fs::path ItemDir() const { return TitleDir() / "00000001" / string::to_path(kItemName); }
  fs::path ItemHeader() const {
    return TitleDir() / "Headers" / "00000001" / string::to_path(std::string(kItemName) + ".header");
  }

  // Reads at most the first 64 bytes, so a longer file comes back cut. A failed open or read is
  // recorded with EXPECT and gives an empty string, since ASSERT cannot be used in a function that
  // returns a value.
  std::string ReadGuestFile(std::string_view path) {
    auto file = host().vfs.OpenFile(path, {.disposition = kernel::CreateDisposition::kOpen,
                                           .desired_access = kernel::kAccessGenericRead});
    EXPECT_TRUE(file) << path;
    if (!file) return {};
    std::vector<uint8_t> buffer(64);
    auto got = (*file)->ReadAt(buffer, 0);
    EXPECT_TRUE(got);
    return got ? std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got)) : std::string();
  }
  // kOverwriteIf creates the file or empties an existing one, so each call leaves only its own
  // text, without a terminator. A failed ASSERT leaves this helper only; the calling test goes on.
  void WriteGuestFile(std::string_view path, std::string_view text) {
    auto file = host().vfs.OpenFile(path, {.disposition = kernel::CreateDisposition::kOverwriteIf,
                                           .desired_access = kernel::kAccessGenericRead | kernel::kAccessGenericWrite});
    ASSERT_TRUE(file) << path;
    ASSERT_TRUE((*file)->Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                               kernel::kCurrentPosition, 0));
  }
};

TEST_F(PlayerDataNamesTest, ASavedGameIsWrittenReplacedAndFoundAgain) {
  ASSERT_TRUE(fs::is_directory(content_root()));
  EXPECT_EQ(string::PathToUTF8(content_root().filename()), kRootName);
  const uint32_t data = NewContentData(kItemName, kSavedGame, u"J\u00F6rgs Spielstand");
  ASSERT_EQ(Create("save", data, kOpenAlways).result, 0u);
  WriteGuestFile("save:\\slot.dat", "first");
  // The second write must replace the first: the file ends as the 8 bytes of "progress", not as
  // "firstprogress".
  WriteGuestFile("save:\\slot.dat", "progress");
  const uint32_t image = Alloc(16);
  // Sixteen different bytes, 0xA0 to 0xAF, so that a shifted or repeated copy would fail the
  // comparison at the end. They are no real PNG; the size check expects them stored as they are.
  for (uint32_t i = 0; i < 16; ++i) Host(image)[i] = static_cast<uint8_t>(0xA0 + i);
  ASSERT_EQ(Call("__imp__XamContentSetThumbnail", 0, data, image, 16, 0), 0u);
  ASSERT_EQ(Close("save"), 0u);

  // On the disk under the UTF-8 names: the item, its thumbnail and its header.
  EXPECT_EQ(ReadFile(ItemDir() / "slot.dat"), "progress");
  EXPECT_EQ(fs::file_size(ItemDir() / "__thumbnail.png"), 16u);
  ASSERT_TRUE(fs::exists(ItemHeader()));
  EXPECT_EQ(fs::file_size(ItemHeader()), kAggregateDataSize);

  // The next run lists it with the name and display name it was given, opens it and reads its
  // file and thumbnail.
  Restart();
  const uint32_t size = Alloc(4), handle = Alloc(4);
  ASSERT_EQ(Call("__imp__XamContentCreateEnumerator", 0, 1, kSavedGame, 0, 8, size, handle), 0u);
  const auto items = ReadAll(Read32(handle), 8, kContentDataSize);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(FileNameOf(items[0].data()), kItemName);
  EXPECT_EQ(DisplayNameOf(items[0].data()), u"J\u00F6rgs Spielstand");
  // kOpenExisting is used with this one so that a lost item fails the call, where kOpenAlways
  // would quietly make a new one.
  const uint32_t again = NewContentData(kItemName);
  ASSERT_EQ(Create("save", again, kOpenExisting).result, 0u);
  EXPECT_EQ(ReadGuestFile("save:\\slot.dat"), "progress");
  ASSERT_EQ(Close("save"), 0u);
  const uint32_t out = Alloc(16), out_size = Alloc(4);
  // The size word works both ways: it holds the room in the buffer before the call and the
  // thumbnail's length after it.
  Write32(out_size, 16);
  ASSERT_EQ(Call("__imp__XamContentGetThumbnail", 0, again, out, out_size, 0), 0u);
  EXPECT_EQ(Read32(out_size), 16u);
  // The image block was filled before Restart, so this relies on guest memory keeping its contents
  // across it.
  EXPECT_EQ(std::memcmp(Host(out), Host(image), 16), 0);
}

TEST_F(PlayerDataNamesTest, TheContentStateIsSavedAndReadBack) {
  ASSERT_EQ(Create("save", NewContentData(kItemName), kOpenAlways).result, 0u);
  ASSERT_EQ(Close("save"), 0u);
  ASSERT_TRUE(manager().SetPackageEnabled(Descriptor(kItemName), false, std::nullopt));
  const std::string state = ReadFile(StateFile());
  // The name must stand in the state file as its raw UTF-8 bytes; an escaped spelling would not be
  // found.
  EXPECT_NE(state.find(std::string(kItemName)), std::string::npos) << state;
  EXPECT_NE(state.find("enabled = false"), std::string::npos) << state;
  Restart();
  EXPECT_EQ(EnumerateNames(), std::vector<std::string>{});  // still disabled
  ASSERT_TRUE(manager().SetPackageEnabled(Descriptor(kItemName), true, std::nullopt));
  // The item comes back once enabled, which shows that disabling only hid it and left its data in
  // place.
  EXPECT_EQ(EnumerateNames(), std::vector<std::string>{std::string(kItemName)});
}

TEST_F(PlayerDataNamesTest, ProfileSettingsAreSavedReplacedAndCheckedForLength) {
  const fs::path directory = content_root() / "4F524258" / "profile" / string::to_path("J\xC3\xB6rg");
  // Each call gives a profile with nothing in memory but the same directory behind it, so a value
  // it returns must have come from the files. The inner lambda copies the path and so does not
  // depend on this scope.
  const auto new_profile = [&] {
    auto profile = std::make_unique<xam::UserProfile>();
    profile->AttachStorage([directory] { return directory; }, [] { return kTitleId; });
    return profile;
  };
  // A missing setting and one without a value both read as an empty vector. The cast holds because
  // this test stores kTitleSpecific1 only as a BinarySetting.
  const auto value = [](xam::UserProfile& profile) {
    auto* setting = profile.GetSetting(kTitleSpecific1);
    return setting != nullptr && setting->has_value ? static_cast<xam::UserProfile::BinarySetting*>(setting)->value
                                                    : std::vector<uint8_t>{};
  };
  auto profile = new_profile();
  profile->AddSetting(std::make_unique<xam::UserProfile::BinarySetting>(kTitleSpecific1, std::vector<uint8_t>{1, 2}));
  // Adding the same setting again replaces its file: 3 bytes are expected, not the 5 of both
  // values together.
  profile->AddSetting(std::make_unique<xam::UserProfile::BinarySetting>(kTitleSpecific1, std::vector<uint8_t>{3, 4, 5}));
  const fs::path file = directory / "63E83FFF";
  EXPECT_EQ(platform::ReadHostFile(file), (std::vector<uint8_t>{3, 4, 5}));
  EXPECT_EQ(value(*new_profile()), (std::vector<uint8_t>{3, 4, 5}));

  // A file longer than the setting can be is named in the warning and not taken.
  ASSERT_TRUE(platform::WriteHostFile(file, std::vector<uint8_t>(1001, 0xAB)));
  // 1001 bytes is one past the limit of 1000, the smallest length that must be refused. This
  // lookup is also what logs the single warning checked next.
  EXPECT_EQ(value(*new_profile()), std::vector<uint8_t>{});
  const auto lines = LogLines("is longer than 1000 bytes, ignored");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(string::PathToUTF8(file)), std::string::npos) << lines[0];
}

TEST_F(PlayerDataNamesTest, AchievementUnlocksAreSavedAndLoadedAgain) {
  xam::IAchievementManager& achievements = *module().title_services()->GetAchievementManager();
  fs::create_directories(content_root() / "achievements");
  // The save is opened before the unlock so that the unlock has a file to go to.
  achievements.OpenUnlockSave(content_root(), kTitleId);
  xam::AchievementDefinition definition;
  definition.id = 7;
  definition.label = "Sch\xC3\xB6n";
  definition.gamerscore = 10;
  ASSERT_TRUE(achievements.AddDefinition(std::move(definition)));
  ASSERT_EQ(achievements.Unlock(7, false), xam::UnlockResult::kNewlyUnlocked);
  const fs::path save = content_root() / "achievements" / "4F524258.toml";
  // Read while the manager is still running: the unlock must reach the disk at once, not at
  // shutdown.
  EXPECT_NE(ReadFile(save).find("[unlocked.7]"), std::string::npos);
  const auto time = achievements.GetUnlockTime(7);
  // Without this check, two empty times would compare equal at the end and the test would pass
  // with nothing loaded.
  ASSERT_TRUE(time);

  Restart();
  // The manager is fetched again because the earlier reference belongs to the module from before
  // Restart. No definition is added this time, so the unlock time has to come from the save.
  xam::IAchievementManager& next = *module().title_services()->GetAchievementManager();
  next.OpenUnlockSave(content_root(), kTitleId);
  EXPECT_EQ(next.GetUnlockTime(7), time);
}

}  // namespace
}  // namespace orb::testkit
