// content_state.toml: which items are visible, how the file is read and rewritten, and that
// a file the module cannot read in full is kept.
#include <atomic>

#include "content/content_fixture.h"
#include "testkit/console_codes.h"

namespace orb::testkit {
namespace {

std::string Entry(std::string_view name, std::string_view extra) {
  return fmt::format("[[package]]\ntitle_id = 1330791000\ncontent_type = 1\nfile_name = \"{}\"\n{}\n", name, extra);
}

class ContentStateTest : public ContentFixture {
 protected:
  void SetUp() override {
    ContentFixture::SetUp();
    for (const char* name : {"ALPHA", "BRAVO", "CHARLIE"}) {
      ASSERT_EQ(Create("tmp", NewContentData(name), kOpenAlways).result, 0u);
      ASSERT_EQ(Close("tmp"), 0u);
    }
  }
  // Writes the state file and starts the title again, so that it is read.
  std::vector<std::string> VisibleWith(const std::string& text) {
    WriteFile(StateFile(), text);
    Restart();
    std::vector<std::string> names = EnumerateNames();
    std::sort(names.begin(), names.end());
    return names;
  }
};

using Names = std::vector<std::string>;

TEST_F(ContentStateTest, WhichEntriesHideWhat) {
  EXPECT_EQ(EnumerateNames().size(), 3u);  // no file: everything is visible
  const struct {
    const char* what;
    std::string text;
    Names visible;
  } cases[] = {
      {"an entry for everyone", Entry("ALPHA", "enabled = false"), {"BRAVO", "CHARLIE"}},
      {"another user's entry", Entry("ALPHA", "xuid = \"E000000000000001\"\nenabled = false"),
       {"ALPHA", "BRAVO", "CHARLIE"}},
      {"the signed-in user's entry", Entry("ALPHA", "xuid = \"B13EBABEBABEBABE\"\nenabled = false"),
       {"BRAVO", "CHARLIE"}},
      {"the user's entry beats everyone's",
       Entry("ALPHA", "enabled = false") + Entry("ALPHA", "xuid = \"b13ebabebabebabe\"\nenabled = true"),
       {"ALPHA", "BRAVO", "CHARLIE"}},
      {"the later of two entries for everyone", Entry("ALPHA", "enabled = true") + Entry("ALPHA", "enabled = false"),
       {"BRAVO", "CHARLIE"}},
      {"an xuid with trailing characters", Entry("ALPHA", "xuid = \"B13EBABEBABEBABExyz\"\nenabled = false"),
       {"BRAVO", "CHARLIE"}},
      {"an xuid without digits drops the entry", Entry("ALPHA", "xuid = \"xyz\"\nenabled = false"),
       {"ALPHA", "BRAVO", "CHARLIE"}},
      {"an xuid too long drops the entry", Entry("ALPHA", "xuid = \"1B13EBABEBABEBABE\"\nenabled = false"),
       {"ALPHA", "BRAVO", "CHARLIE"}},
      {"an integer xuid applies to everyone", Entry("ALPHA", "xuid = 42\nenabled = false"), {"BRAVO", "CHARLIE"}},
      {"enabled as integers", Entry("ALPHA", "enabled = 0") + Entry("BRAVO", "enabled = 1"), {"BRAVO", "CHARLIE"}},
      {"enabled as a string counts as true", Entry("ALPHA", "enabled = \"no\""), {"ALPHA", "BRAVO", "CHARLIE"}},
      {"file names are compared exactly", Entry("alpha", "enabled = false"), {"ALPHA", "BRAVO", "CHARLIE"}},
      {"a title id as a float", "[[package]]\ntitle_id = 1330791000.0\ncontent_type = 1\nfile_name = \"BRAVO\"\nenabled = false\n",
       {"ALPHA", "CHARLIE"}},
      {"another title's entry", "[[package]]\ntitle_id = 7\ncontent_type = 1\nfile_name = \"BRAVO\"\nenabled = false\n",
       {"ALPHA", "BRAVO", "CHARLIE"}},
      {"an entry without a file name is dropped", "[[package]]\ntitle_id = 1330791000\ncontent_type = 1\nenabled = false\n",
       {"ALPHA", "BRAVO", "CHARLIE"}},
      {"no package array", "package = 3\n", {"ALPHA", "BRAVO", "CHARLIE"}},
  };
  for (const auto& c : cases) EXPECT_EQ(VisibleWith(c.text), c.visible) << c.what;
}

TEST_F(ContentStateTest, DisabledContentIsNeitherPresentNorOpenable) {
  VisibleWith(Entry("ALPHA", "enabled = false"));
  const uint32_t is_creator = Alloc(4), xuid = Alloc(8);
  EXPECT_EQ(Call("__imp__XamContentGetCreator", 0, NewContentData("ALPHA"), is_creator, xuid, 0), 3u);
  EXPECT_FALSE(manager().ContentExists(kUserXuid, Descriptor("ALPHA")));
  auto opened = manager().OpenContent("save", kUserXuid, Descriptor("ALPHA"));
  ASSERT_FALSE(opened);
  EXPECT_EQ(kernel::ToXResult(opened.error(), 0), 2u);
  EXPECT_EQ(Create("save", NewContentData("ALPHA"), kOpenExisting).result, 3u);
  EXPECT_TRUE(fs::exists(ContentDir("ALPHA")));
}

TEST_F(ContentStateTest, EnablingAndDisablingRewritesTheFileAndTellsListeners) {
  std::atomic<int> changes{0};
  ScopeGuard listening = manager().AddChangeListener([&] { ++changes; });
  ASSERT_TRUE(manager().SetPackageEnabled(Descriptor("ALPHA"), false, std::nullopt));
  ASSERT_TRUE(manager().SetPackageEnabled(Descriptor("BRAVO"), false, kUserXuid));
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(EnumerateNames(), Names{"CHARLIE"});
  const std::string written = ReadFile(StateFile());
  EXPECT_NE(written.find("[[package]]"), std::string::npos);
  EXPECT_NE(written.find("B13EBABEBABEBABE"), std::string::npos) << written;

  // The same value again changes nothing.
  fs::remove(StateFile());
  ASSERT_TRUE(manager().SetPackageEnabled(Descriptor("ALPHA"), false, std::nullopt));
  EXPECT_FALSE(fs::exists(StateFile()));
  EXPECT_EQ(changes, 2);

  ASSERT_TRUE(manager().SetPackageEnabled(Descriptor("ALPHA"), true, std::nullopt));
  EXPECT_EQ(changes, 3);
  Restart();  // read back what was written
  std::vector<std::string> names = EnumerateNames();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (Names{"ALPHA", "CHARLIE"}));

  // An item that does not exist, or a running title's item without a running title.
  auto missing = manager().SetPackageEnabled(Descriptor("DELTA"), false, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(kernel::ToXResult(missing.error(), 0), 2u);
  // Without a running title the item is not taken for one of title 00000000, even where such an
  // item exists.
  fs::create_directories(content_root() / fmt::format("{:016X}", kUserXuid) / "00000000" / "00000001" / "ALPHA");
  const std::string before = ReadFile(StateFile());
  host().modules.UnloadTitleModule();
  auto no_title = manager().SetPackageEnabled(Descriptor("ALPHA"), false, std::nullopt);
  ASSERT_FALSE(no_title);
  EXPECT_EQ(kernel::ToXResult(no_title.error(), 0), 2u);
  EXPECT_EQ(ReadFile(StateFile()), before);
}

TEST_F(ContentStateTest, DeletingAnItemDropsItsEntriesForEveryUser) {
  VisibleWith(Entry("ALPHA", "xuid = \"E000000000000001\"\nenabled = false") + Entry("BRAVO", "enabled = true"));
  ASSERT_EQ(Call("__imp__XamContentDelete", 0, NewContentData("ALPHA"), 0), 0u);
  const std::string written = ReadFile(StateFile());
  EXPECT_EQ(written.find("ALPHA"), std::string::npos) << written;
  EXPECT_NE(written.find("BRAVO"), std::string::npos) << written;
}

TEST_F(ContentStateTest, AFileThatDoesNotParseIsKeptBesideTheNewOne) {
  const std::string typo = "[[package]\ntitle_id = 1330791000\nfile_name = \"ALPHA\"\nenabled = false\n";
  EXPECT_EQ(VisibleWith(typo).size(), 3u);
  EXPECT_TRUE(LogContains("[system] error: '" + StateFile().string() + "' is not read,"));
  ASSERT_TRUE(manager().SetPackageEnabled(Descriptor("BRAVO"), false, std::nullopt));
  EXPECT_EQ(ReadFile(fs::path(StateFile().string() + ".unreadable")), typo);
  EXPECT_NE(ReadFile(StateFile()).find("BRAVO"), std::string::npos);
  EXPECT_TRUE(LogContains("its text is kept as"));

  // A second broken file does not replace the first copy.
  const std::string second = "enabled = = true\n";
  VisibleWith(second);
  ASSERT_TRUE(manager().SetPackageEnabled(Descriptor("CHARLIE"), false, std::nullopt));
  EXPECT_EQ(ReadFile(fs::path(StateFile().string() + ".unreadable")), typo);
  EXPECT_EQ(ReadFile(fs::path(StateFile().string() + ".unreadable.1")), second);
}

TEST_F(ContentStateTest, AFileReadOnlyInPartIsKeptTooButAFileReadInFullIsNot) {
  const std::string partly = Entry("ALPHA", "xuid = \"xyz\"\nenabled = false") + Entry("BRAVO", "enabeld = false");
  VisibleWith(partly);
  ASSERT_TRUE(manager().SetPackageEnabled(Descriptor("CHARLIE"), false, std::nullopt));
  EXPECT_EQ(ReadFile(fs::path(StateFile().string() + ".unreadable")), partly);

  fs::remove(fs::path(StateFile().string() + ".unreadable"));
  VisibleWith(ReadFile(StateFile()));  // what the module wrote reads back in full
  ASSERT_TRUE(manager().SetPackageEnabled(Descriptor("ALPHA"), false, std::nullopt));
  EXPECT_FALSE(fs::exists(fs::path(StateFile().string() + ".unreadable")));
}

TEST_F(ContentStateTest, AFileThatCannotBeReadIsNeverReplaced) {
  fs::create_directories(StateFile());  // something is there, and it is not a readable file
  WriteFile(StateFile() / "inside", "keep me");
  Restart();
  EXPECT_EQ(EnumerateNames().size(), 3u);
  auto saved = manager().SetPackageEnabled(Descriptor("ALPHA"), false, std::nullopt);
  EXPECT_FALSE(saved);  // the change holds for this run but could not be kept
  EXPECT_TRUE(LogContains("[system] error: the content state is not saved,"));
  EXPECT_EQ(EnumerateNames().size(), 2u);
  EXPECT_EQ(ReadFile(StateFile() / "inside"), "keep me");
}

}  // namespace
}  // namespace orb::testkit
