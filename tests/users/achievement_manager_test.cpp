// The achievement manager as the host drives it: definitions from achievements.toml and from
// the host, unlocks and their save file, listeners.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/string_util.h"
#include "host/achievement_manager.h"
#include "testkit/title_fixture.h"

namespace orb::testkit {
namespace {

namespace fs = std::filesystem;
using xam::AchievementDefinition;
using xam::UnlockResult;

// Drives the achievement manager through its host interface and compares what it holds in memory
// with the TOML save on disk. An unlock needs a known definition; it is recorded with a time,
// written to the save if a path is set, and passed to the listeners unless it is silent. Opening
// the save sets the path and loads what is there, so tests that plant a save file write it first.
// The title id kTitle gives the save its file name.
constexpr uint32_t kTitle = 0x4F524258;

// Creates missing directories and replaces an existing file. The stream is a temporary, so the
// file is closed, and its text on disk, when the statement ends. Binary mode keeps the line ends
// as given.
void WriteText(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A missing file reads as an empty string, so a test that searches the text fails on its own
// check.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

AchievementDefinition Def(uint32_t id, std::string label = "A", uint32_t gamerscore = 10) {
  AchievementDefinition d;
  d.id = id;
  d.label = std::move(label);
  d.gamerscore = gamerscore;
  return d;
}

// Each test has its own definitions to add; no save is open until it calls OpenSave, so unlocks
// made without it stay in memory.
class AchievementManagerTest : public TitleFixture {
 protected:
  // Fetched on each use, since a restarted title has another manager.
  xam::IAchievementManager& manager() { return *module().title_services()->GetAchievementManager(); }
  fs::path SavePath() const { return work_dir() / "achievements" / fmt::format("{:08X}.toml", kTitle); }
  // The unlock save in the work directory, as a host opens it.
  void OpenSave() {
    // The manager does not create this directory itself; without it the save cannot be written.
    fs::create_directories(work_dir() / "achievements");
    manager().OpenUnlockSave(work_dir(), kTitle);
  }
};

TEST_F(AchievementManagerTest, DuplicateAndZeroIdsInTheFile) {
  const fs::path file = work_dir() / "achievements.toml";
  WriteText(file,
            "title = 'ignored'\n"
            "[[achievements]]\nid = 1\nlabel = 'first'\ngamerscore = 5\n"
            "[[achievements]]\nid = 0\nlabel = 'zero'\n"
            "[[achievements]]\nid = 1\nlabel = 'second'\ngamerscore = 20\nflags = 3\n");
  // The entry with ID 0 is skipped and logged, and loading still succeeds. A batch added by the
  // host is refused as a whole instead.
  ASSERT_TRUE(manager().LoadDefinitions(file));
  EXPECT_EQ(LogLines("refusing achievement with ID 0").size(), 1u);
  const auto defs = manager().GetDefinitions();
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_EQ(defs[0].label, "second");
  EXPECT_EQ(defs[0].gamerscore, 20u);
  EXPECT_EQ(defs[0].flags, 3u);
  // Accepted entries are counted, not distinct ids: of 1, 0 and 1 two are accepted, and the second
  // replaces the first, leaving one definition.
  EXPECT_TRUE(LogContains(fmt::format("Loaded achievements.toml: 2 entries from {}", file.string())));
}

TEST_F(AchievementManagerTest, KeysOfTheWrongKindAndLargeIntegers) {
  const fs::path file = work_dir() / "achievements.toml";
  WriteText(file,
            "achievements = [ 7, 'text', { id = true, label = 12, gamerscore = 30.0, image_id = 2.5, flags = 0x1FFFFFFFF },"
            " { id = 4294967298, description = 'd', unachieved_description = 'u', icon_path = 'i.png' } ]\n");
  ASSERT_TRUE(manager().LoadDefinitions(file));
  const auto defs = manager().GetDefinitions();
  // The number 7 and the string 'text' are no tables and are skipped without failing the load.
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[0].id, 1u);            // true
  EXPECT_EQ(defs[0].label, "");         // not a string
  EXPECT_EQ(defs[0].gamerscore, 30u);   // an integral float
  EXPECT_EQ(defs[0].image_id, 0u);      // not integral
  EXPECT_EQ(defs[0].flags, 0xFFFFFFFFu);  // the low 32 bits
  // 4294967298 is 2^32 + 2, and the low 32 bits are kept.
  EXPECT_EQ(defs[1].id, 2u);
  EXPECT_EQ(defs[1].description, "d");
  EXPECT_EQ(defs[1].unachieved_description, "u");
  EXPECT_EQ(defs[1].icon_path, "i.png");
}

TEST_F(AchievementManagerTest, AFileWithoutAnAchievementsArrayIsRefusedWithItsPath) {
  // The first text has the key as a table and not as an array, the second lacks it; both get the
  // same error.
  for (const char* text : {"[achievements]\nid = 1\n", "other = 1\n"}) {
    const fs::path file = work_dir() / "achievements.toml";
    WriteText(file, text);
    auto loaded = manager().LoadDefinitions(file);
    ASSERT_FALSE(loaded) << text;
    EXPECT_EQ(loaded.error().code, xam::kAchievementErrorNoEntries);
    EXPECT_EQ(loaded.error().message, fmt::format("{} has no [[achievements]] entries", file.string()));
  }
  EXPECT_TRUE(manager().GetDefinitions().empty());
}

TEST_F(AchievementManagerTest, AMissingOrBrokenFileIsAnError) {
  EXPECT_FALSE(manager().LoadDefinitions(work_dir() / "none.toml"));
  const fs::path file = work_dir() / "broken.toml";
  // The header lacks its second closing bracket and the id has no value, so this is a syntax
  // error, unlike a valid file without entries.
  WriteText(file, "[[achievements]\nid = ");
  auto loaded = manager().LoadDefinitions(file);
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().message.find("broken.toml"), std::string::npos);
}

TEST_F(AchievementManagerTest, IdZeroIsRefusedAloneAndInABatchAndSkippedOnReplace) {
  auto single = manager().AddDefinition(Def(0));
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().code, xam::kAchievementErrorReservedId);
  EXPECT_EQ(single.error().message, "achievement ID 0 is reserved");
  // The valid ids stand on both sides of the zero: not even Def(1), which comes before it, may be
  // added.
  const std::vector<AchievementDefinition> batch{Def(1), Def(0), Def(2)};
  auto added = manager().AddDefinitions(batch);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().code, xam::kAchievementErrorReservedId);
  EXPECT_TRUE(LogContains("refusing a batch with achievement ID 0"));
  EXPECT_TRUE(manager().GetDefinitions().empty());

  const std::vector<AchievementDefinition> good{Def(1, "a"), Def(2), Def(1, "b")};
  ASSERT_TRUE(manager().AddDefinitions(good));
  auto defs = manager().GetDefinitions();
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[0].label, "b");  // a replaced definition keeps its place
  // Replacing skips the zero and takes the rest, so 5 and 6 remain, and the log counts 2.
  manager().ReplaceDefinitions({Def(5), Def(0), Def(6)});
  defs = manager().GetDefinitions();
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[0].id, 5u);
  EXPECT_EQ(defs[1].id, 6u);
  EXPECT_TRUE(LogContains("Achievement manager: loaded 2 entries"));
}

TEST_F(AchievementManagerTest, UnlockTwiceSavesAndNotifiesOnce) {
  OpenSave();
  ASSERT_TRUE(manager().AddDefinition(Def(5, "Five", 15)));
  std::vector<std::pair<uint32_t, std::string>> seen;
  // The listener stays registered as long as this guard lives. It is declared after the vector it
  // writes to and so goes first when the test ends.
  ScopeGuard listening = manager().AddUnlockListener([&](const AchievementDefinition& d) { seen.emplace_back(d.id, d.label); });
  // Taken before the unlock, as the lower bound for its recorded time.
  const uint64_t before = Clock::QueryHostSystemTime();
  EXPECT_EQ(manager().Unlock(5, false), UnlockResult::kNewlyUnlocked);
  // The save is written within Unlock; no call to SaveUnlocks is needed.
  ASSERT_TRUE(fs::exists(SavePath()));
  const std::string saved = ReadText(SavePath());
  const auto time = manager().GetUnlockTime(5);
  ASSERT_TRUE(time);
  EXPECT_GE(*time, before);
  EXPECT_EQ(saved, fmt::format("# Achievement unlock state managed by the OrbWeave runtime\n\n"
                               "[unlocked.5]\nfiletime = {}\n\n",
                               *time));
  // With the file gone, any write by the second unlock would show as a new file.
  fs::remove(SavePath());
  EXPECT_EQ(manager().Unlock(5, false), UnlockResult::kAlreadyUnlocked);
  EXPECT_FALSE(fs::exists(SavePath()));  // nothing written the second time
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], std::make_pair(5u, std::string("Five")));
  EXPECT_EQ(manager().GetUnlockTime(5), time);
  EXPECT_TRUE(LogContains("Achievement unlocked: 00000005"));
}

TEST_F(AchievementManagerTest, UnknownIdIsIgnoredAndNothingIsWritten) {
  OpenSave();
  EXPECT_EQ(manager().Unlock(7, false), UnlockResult::kUnknownAchievement);
  EXPECT_FALSE(manager().IsUnlocked(7));
  EXPECT_FALSE(fs::exists(SavePath()));
  EXPECT_TRUE(LogContains("Achievement manager: ignoring unknown achievement 00000007"));
}

TEST_F(AchievementManagerTest, SilentUnlockSavesWithoutNotifying) {
  OpenSave();
  ASSERT_TRUE(manager().AddDefinition(Def(3)));
  int calls = 0;
  ScopeGuard listening = manager().AddUnlockListener([&](const AchievementDefinition&) { ++calls; });
  // The second argument makes the unlock silent: it is recorded and saved, but no listener is
  // called.
  EXPECT_EQ(manager().Unlock(3, true), UnlockResult::kNewlyUnlocked);
  EXPECT_EQ(calls, 0);
  EXPECT_NE(ReadText(SavePath()).find("[unlocked.3]"), std::string::npos);
}

TEST_F(AchievementManagerTest, WithoutASavePathUnlocksLiveInMemory) {
  ASSERT_TRUE(manager().AddDefinition(Def(2)));
  EXPECT_EQ(manager().Unlock(2, false), UnlockResult::kNewlyUnlocked);
  EXPECT_TRUE(manager().IsUnlocked(2));
  // With no path set this does nothing and creates no directory.
  manager().SaveUnlocks();
  EXPECT_FALSE(fs::exists(work_dir() / "achievements"));
}

TEST_F(AchievementManagerTest, SettingTheSavePathClearsUnlocksInMemoryOnly) {
  OpenSave();
  ASSERT_TRUE(manager().AddDefinition(Def(2)));
  ASSERT_EQ(manager().Unlock(2, false), UnlockResult::kNewlyUnlocked);
  // Setting a path, even the same one, empties the unlocks in memory but neither writes nor reads
  // the file. LoadUnlocks is the separate step that brings them back.
  manager().SetUnlockSavePath(SavePath());
  EXPECT_FALSE(manager().IsUnlocked(2));
  EXPECT_NE(ReadText(SavePath()).find("[unlocked.2]"), std::string::npos);
  manager().LoadUnlocks();
  EXPECT_TRUE(manager().IsUnlocked(2));
}

TEST_F(AchievementManagerTest, SavedUnlocksLoadWithTheirTimesAndZeroTimesBecomeTheLoadTime) {
  // Only 13 has a usable time. A zero, a time of the wrong kind, a table without a time and an
  // entry that is no table still count as unlocked, which makes five in all.
  WriteText(SavePath(),
            "[unlocked.12]\nfiletime = 0\n\n[unlocked.13]\nfiletime = 133497936000000000\n\n"
            "[unlocked.14]\nfiletime = 'soon'\n\n[unlocked.15]\nother = 1\n\n[unlocked]\n16 = 3\n");
  // Must be taken before the load, because the entries without a usable time are given the time at
  // which they are loaded.
  const uint64_t before = Clock::QueryHostSystemTime();
  OpenSave();
  for (uint32_t id : {12u, 14u, 15u, 16u}) {
    ASSERT_TRUE(manager().GetUnlockTime(id)) << id;
    EXPECT_GE(*manager().GetUnlockTime(id), before) << id;
  }
  EXPECT_EQ(manager().GetUnlockTime(13), 133497936000000000ull);  // FILETIMEs keep all 64 bits
  EXPECT_TRUE(LogContains("Loaded 5 persisted unlocks from"));
}

TEST_F(AchievementManagerTest, AKeyThatIsNoNumberStopsTheLoadKeepingWhatCameBefore) {
  // The file is valid TOML; it fails because "abc" is no achievement id.
  WriteText(SavePath(), "[unlocked.12]\nfiletime = 5\n\n[unlocked.abc]\nfiletime = 6\n");
  OpenSave();
  EXPECT_EQ(manager().GetUnlockTime(12), 5u);
  EXPECT_TRUE(LogContains(fmt::format("Failed to parse unlock save {}: ", SavePath().string())));
}

TEST_F(AchievementManagerTest, LegacyListIsMigratedToTheNewForm) {
  // The older form is a plain array of ids. The zero and the string are dropped; 3, 4 and the
  // boolean, as 1, remain.
  WriteText(SavePath(), "unlocked = [3, 0, 4, 'x', true]\n");
  OpenSave();
  const auto three = manager().GetUnlockTime(3), four = manager().GetUnlockTime(4);
  ASSERT_TRUE(three && four);
  // The old list holds no times, so its entries share the time of the migration.
  EXPECT_EQ(*three, *four);
  EXPECT_FALSE(manager().IsUnlocked(0));
  EXPECT_TRUE(manager().IsUnlocked(1));  // a boolean counts
  EXPECT_TRUE(LogContains("Migrating legacy achievement save format"));
  // Opening the save has already rewritten it in the new form, without an unlock or an explicit
  // save.
  const std::string saved = ReadText(SavePath());
  EXPECT_EQ(saved.find("unlocked = ["), std::string::npos);
  EXPECT_NE(saved.find(fmt::format("[unlocked.3]\nfiletime = {}\n", *three)), std::string::npos);
  EXPECT_NE(saved.find("[unlocked.4]"), std::string::npos);
  // Read back as it was written.
  manager().SetUnlockSavePath(SavePath());
  manager().LoadUnlocks();
  EXPECT_EQ(manager().GetUnlockTime(4), four);
}

TEST_F(AchievementManagerTest, AnExistingSaveIsFoundIgnoringCase) {
  // Directory and file name both differ in case from the names the manager would choose itself.
  const fs::path upper = work_dir() / "ACHIEVEMENTS" / "0000ABCD.TOML";
  WriteText(upper, "[unlocked.9]\nfiletime = 77\n");
  manager().OpenUnlockSave(work_dir(), 0xABCD);
  EXPECT_EQ(manager().GetUnlockTime(9), 77u);
  ASSERT_TRUE(manager().AddDefinition(Def(10)));
  ASSERT_EQ(manager().Unlock(10, false), UnlockResult::kNewlyUnlocked);
  // Later saves must go to the file that was found; a new one in the usual case would split the
  // unlocks between two files.
  EXPECT_NE(ReadText(upper).find("[unlocked.10]"), std::string::npos);
  // No second directory in another case beside it (on a host that tells cases apart).
  std::vector<std::string> directories;
  for (const auto& entry : fs::directory_iterator(work_dir())) {
    const std::string name = string::PathToUTF8(entry.path().filename());
    if (string::utf8_equal_case(name, "achievements")) directories.push_back(name);
  }
  EXPECT_EQ(directories, std::vector<std::string>{"ACHIEVEMENTS"});
}

TEST_F(AchievementManagerTest, AListenerWhoseGuardRanIsNotCalled) {
  ASSERT_TRUE(manager().AddDefinitions(std::vector<AchievementDefinition>{Def(1), Def(2)}));
  int first = 0, second = 0;
  ScopeGuard a = manager().AddUnlockListener([&](const AchievementDefinition&) { ++first; });
  ScopeGuard b = manager().AddUnlockListener([&](const AchievementDefinition&) { ++second; });
  EXPECT_FALSE(manager().AddUnlockListener(nullptr));  // an empty callback registers nothing
  manager().Unlock(1, false);
  // Assigning an empty guard runs the old one and so removes the first listener. The second unlock
  // reaches only the other: 1 call against 2.
  a = ScopeGuard();
  manager().Unlock(2, false);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
}

TEST_F(AchievementManagerTest, AListenerMayCallTheManagerAndChangeListeners) {
  ASSERT_TRUE(manager().AddDefinitions(std::vector<AchievementDefinition>{Def(1), Def(2)}));
  // Holds the guards of listeners added from inside the callback. A guard local to the callback
  // would remove its listener again on return.
  std::vector<ScopeGuard> added;
  std::vector<uint32_t> chained;
  // The callback asks the manager, adds a listener and unlocks again, so the manager has to accept
  // calls while it is notifying, and the unlock must already be recorded by then.
  ScopeGuard a = manager().AddUnlockListener([&](const AchievementDefinition& d) {
    added.push_back(manager().AddUnlockListener([&](const AchievementDefinition& e) { chained.push_back(e.id); }));
    EXPECT_TRUE(manager().IsUnlocked(d.id));
    if (d.id == 1) manager().Unlock(2, false);
  });
  EXPECT_EQ(manager().Unlock(1, false), UnlockResult::kNewlyUnlocked);
  EXPECT_TRUE(manager().IsUnlocked(2));
  // Unlock 1 calls the outer listener, which adds a first one and unlocks 2. That nested unlock
  // calls the outer listener again, which adds a second, and then the first added one with 2. A
  // listener added during a notification is not told of that same unlock, so 1 never appears and 2
  // appears once.
  EXPECT_EQ(chained, std::vector<uint32_t>{2});  // the first added listener saw the nested unlock
}

TEST_F(AchievementManagerTest, AGuardThatOutlivesTheTitleEndsQuietly) {
  ScopeGuard kept = manager().AddUnlockListener([](const AchievementDefinition&) {});
  RestartTitle(DefaultOptions());
  // Emptying the guard runs its removal now, which must do nothing when its manager no longer
  // exists. The new manager then still has to work.
  kept = ScopeGuard();  // the manager it belonged to is gone
  ASSERT_TRUE(manager().AddDefinition(Def(1)));
  EXPECT_EQ(manager().Unlock(1, false), UnlockResult::kNewlyUnlocked);
}

TEST_F(AchievementManagerTest, AFailedSaveKeepsTheUnlockAndTheNextSaveWritesEverything) {
  // No achievements directory: the save cannot be written, and none is created.
  manager().OpenUnlockSave(work_dir(), kTitle);
  ASSERT_TRUE(manager().AddDefinitions(std::vector<AchievementDefinition>{Def(1), Def(2)}));
  EXPECT_EQ(manager().Unlock(1, false), UnlockResult::kNewlyUnlocked);
  EXPECT_TRUE(manager().IsUnlocked(1));
  EXPECT_FALSE(fs::exists(SavePath()));
  EXPECT_TRUE(LogContains("[system] error: Achievement save: "));
  fs::create_directories(SavePath().parent_path());
  // A save writes the full set from memory and not just the new entry, so the unlock whose save
  // failed reaches the disk here as well.
  EXPECT_EQ(manager().Unlock(2, false), UnlockResult::kNewlyUnlocked);
  const std::string saved = ReadText(SavePath());
  EXPECT_NE(saved.find("[unlocked.1]"), std::string::npos);
  EXPECT_NE(saved.find("[unlocked.2]"), std::string::npos);
}

// A save that cannot be read must not be lost to the next save: it is moved aside first.
TEST_F(AchievementManagerTest, AnUnreadableSaveIsKeptBesideBeforeItIsRewritten) {
  // The text breaks off in the middle of a key, which makes the whole file a syntax error.
  const std::string torn = "[unlocked.3]\nfiletime = 11\n\n[unlocked.4]\nfilet";
  WriteText(SavePath(), torn);
  OpenSave();
  EXPECT_TRUE(LogContains("Failed to parse unlock save"));
  ASSERT_TRUE(manager().AddDefinition(Def(8)));
  ASSERT_EQ(manager().Unlock(8, false), UnlockResult::kNewlyUnlocked);
  fs::path kept = SavePath();
  // Appends to the name without a path separator, giving 4F524258.toml.unreadable.
  kept += ".unreadable";
  EXPECT_EQ(ReadText(kept), torn);
  EXPECT_NE(ReadText(SavePath()).find("[unlocked.8]"), std::string::npos);

  // A second unreadable save takes the next free name; a readable one is then simply replaced.
  WriteText(SavePath(), "[unlocked.x]\n");
  OpenSave();
  // The plain name is still taken by the first kept file, so this one gets ".1" and neither is
  // overwritten.
  manager().SaveUnlocks();
  fs::path second = SavePath();
  second += ".unreadable.1";
  EXPECT_EQ(ReadText(second), "[unlocked.x]\n");
  EXPECT_EQ(ReadText(kept), torn);
  // The save on disk is now the manager's own readable one, so another save replaces it and keeps
  // no further copy.
  manager().SaveUnlocks();
  fs::path third = SavePath();
  third += ".unreadable.2";
  EXPECT_FALSE(fs::exists(third));
}

}  // namespace
}  // namespace orb::testkit
