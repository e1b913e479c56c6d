// Installing console packages for a title, through the content manager as the host calls it
// and through the content exports as the title then sees the installed items.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/host_file.h"
#include "base/string_util.h"
#include "content/content_fixture.h"
#include "host/package_services.h"
#include "testkit/console_codes.h"
#include "testkit/stfs_writer.h"

namespace orb::testkit {
namespace {

constexpr uint32_t kOtherTitle = 0x41424344;
const std::vector<uint8_t> kThumbnail = {0x89, 'P', 'N', 'G', 1, 2, 3, 4};

std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

StfsPlan DlcPlan(uint32_t title = kTitleId) {
  StfsPlan plan;
  plan.title_id = title;
  plan.content_type = kMarketplace;
  plan.display_names = {u"Map pack", u"", u"Kartenpaket"};
  plan.descriptions = {u"Four new maps"};
  plan.publisher = u"Orb Studios";
  plan.thumbnail = kThumbnail;
  plan.licences = {{0x1111, 0x0000000F, 1}, {0x2222, 0x00000F00, 0}, {0x3333, 0x00100000, 2}};
  plan.files = {{"maps/one.map", Bytes("first map")}, {"readme.txt", Bytes("hello")}};
  return plan;
}

class PackageInstallTest : public ContentFixture {
 protected:
  fs::path WritePackage(const StfsPlan& plan, std::string_view name = "mappack.pkg") {
    const fs::path path = work_dir() / "packages" / std::string(name);
    fs::create_directories(path.parent_path());
    BuildStfs(plan).WriteTo(path);
    return path;
  }
  Expected<xam::XCONTENT_AGGREGATE_DATA> Install(const fs::path& package, bool extract, bool match = true) {
    const kernel::InstallOptions options{.match_running_title = match, .extract = extract};
    return manager().InstallPackage(package, &options);
  }
  fs::path DlcDir(std::string_view name) const { return ContentDir(name, kMarketplace, 0); }
  fs::path DlcHeader(std::string_view name) const { return HeaderFile(name, kMarketplace, 0); }
  fs::path DlcManifest(std::string_view name) const {
    return TitleDir(0) / "Headers" / "00000002" / (std::string(name) + ".package.toml");
  }
  // Opens the item as the title does (title 0xFFFFFFFF), reads one file of it through the
  // virtual file system, and closes it again.
  std::string ReadThroughTitle(std::string_view file_name, std::string_view inner) {
    const Created opened = Create("dlc", NewContentData(file_name, kMarketplace), kOpenExisting);
    EXPECT_EQ(opened.result, 0u);
    std::string text;
    auto file = host().vfs.OpenFile(fmt::format("dlc:\\{}", inner), {.desired_access = kernel::kAccessGenericRead});
    if (file) {
      std::vector<uint8_t> bytes((*file)->GetSize());
      auto read = (*file)->ReadAt(bytes, 0);
      if (read) text.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(*read));
      file->reset();
    } else {
      ADD_FAILURE() << file.error().message;
    }
    EXPECT_EQ(Close("dlc"), 0u);
    return text;
  }
};

TEST_F(PackageInstallTest, ReadPackageInfoGivesTheHeaderFacts) {
  const fs::path package = WritePackage(DlcPlan());
  auto info = manager().ReadPackageInfo(package, nullptr);
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->title_id, kTitleId);
  EXPECT_EQ(info->content_type, kMarketplace);
  EXPECT_EQ(info->display_names, (std::map<uint8_t, std::u16string>{{1, u"Map pack"}, {3, u"Kartenpaket"}}));
  EXPECT_EQ(info->description, u"Four new maps");
  EXPECT_EQ(info->publisher, u"Orb Studios");
  EXPECT_EQ(info->license_mask, 0x0010000Fu);  // the entry with flags 0 does not count
  EXPECT_EQ(info->thumbnail, kThumbnail);
  EXPECT_FALSE(info->source);
  const std::string header = ReadFile(package);
  EXPECT_EQ(std::string(info->content_id.begin(), info->content_id.end()), header.substr(0x32C, 20));
}

TEST_F(PackageInstallTest, AnExtractedPackageIsAContentItemTheTitleOpens) {
  StfsPlan plan = DlcPlan();
  const fs::path package = WritePackage(plan);
  int changes = 0;
  ScopeGuard listening = manager().AddChangeListener([&] { ++changes; });
  auto installed = Install(package, true);
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(FileNameOf(reinterpret_cast<const uint8_t*>(&*installed)), "mappack.pkg");
  EXPECT_EQ(DisplayNameOf(reinterpret_cast<const uint8_t*>(&*installed)), u"Map pack");
  EXPECT_EQ(Be32(installed->title_id), kTitleId);
  EXPECT_EQ(Be64(installed->xuid_creator), 0u);

  EXPECT_EQ(ReadFile(DlcDir("mappack.pkg") / "maps" / "one.map"), "first map");
  EXPECT_EQ(ReadFile(DlcDir("mappack.pkg") / "__thumbnail.png"), std::string(kThumbnail.begin(), kThumbnail.end()));
  // Each file keeps the time of its file-table entry (2024-05-17 13:45:30 UTC).
  using namespace std::chrono;
  const auto stamp = sys_days{2024y / May / 17} + 13h + 45min + 30s;
  EXPECT_EQ(fs::last_write_time(DlcDir("mappack.pkg") / "readme.txt"), file_clock::from_sys(stamp));
  // The header carries the license mask after the descriptor.
  const std::string header = ReadFile(DlcHeader("mappack.pkg"));
  ASSERT_EQ(header.size(), 332u);
  EXPECT_EQ(header.substr(328), std::string("\x0F\x00\x10\x00", 4));
  EXPECT_EQ(ReadFile(DlcManifest("mappack.pkg")).find("source"), std::string::npos);

  EXPECT_EQ(EnumerateNames(kMarketplace), std::vector<std::string>{"mappack.pkg"});
  EXPECT_EQ(ReadThroughTitle("mappack.pkg", "maps\\one.map"), "first map");

  const std::vector<xam::InstalledPackage> list = manager().ListInstalledPackages(xam::kRunningTitle);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].in_place);
  EXPECT_TRUE(list[0].enabled);
  EXPECT_EQ(list[0].info.license_mask, 0x0010000Fu);
  EXPECT_EQ(list[0].info.thumbnail, kThumbnail);
  EXPECT_FALSE(list[0].info.source);
}

TEST_F(PackageInstallTest, AnInPlacePackageKeepsOnlyTheThumbnailAndIsMountedFromItsFile) {
  const fs::path package = WritePackage(DlcPlan());
  auto installed = Install(package, false);
  ASSERT_TRUE(installed) << installed.error().message;
  TreeSnapshot item = SnapshotTree(DlcDir("mappack.pkg"));
  EXPECT_EQ(item, (TreeSnapshot{{"__thumbnail.png", std::string(kThumbnail.begin(), kThumbnail.end())}}));
  const std::string manifest = ReadFile(DlcManifest("mappack.pkg"));
  EXPECT_NE(manifest.find(fmt::format("source = '{}'", fs::absolute(package).string())), std::string::npos) << manifest;
  EXPECT_EQ(ReadThroughTitle("mappack.pkg", "readme.txt"), "hello");
  const std::vector<xam::InstalledPackage> list = manager().ListInstalledPackages(kTitleId);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].in_place);
  EXPECT_FALSE(list[0].info.source);
}

TEST_F(PackageInstallTest, AnotherTitlesPackageIsRefusedBeforeAnythingIsWritten) {
  const fs::path package = WritePackage(DlcPlan(kOtherTitle));
  const TreeSnapshot before = SnapshotTree(content_root());
  for (bool extract : {false, true}) {
    auto installed = Install(package, extract);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().code, 9);
    EXPECT_EQ(installed.error().value, 0u);
    EXPECT_EQ(installed.error().message, "'mappack.pkg' is content for title 41424344, the running title is 4F524258");
  }
  EXPECT_EQ(SnapshotTree(content_root()), before);
  // Without the match the package installs under its own title.
  auto installed = Install(package, true, false);
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_TRUE(fs::is_directory(content_root() / "0000000000000000" / "41424344" / "00000002" / "mappack.pkg"));
  EXPECT_EQ(manager().ListInstalledPackages(kOtherTitle).size(), 1u);
  EXPECT_TRUE(manager().ListInstalledPackages(kTitleId).empty());
}

TEST_F(PackageInstallTest, ANonStfsVolumeInstallsOnlyWithExtraction) {
  StfsImage image = BuildStfs(DlcPlan());
  image.SetU32(0x3A9, 1);
  const fs::path package = work_dir() / "svod.pkg";
  image.WriteTo(package);
  const TreeSnapshot before = SnapshotTree(content_root());
  auto in_place = Install(package, false);
  ASSERT_FALSE(in_place);
  EXPECT_EQ(in_place.error().code, 11);
  EXPECT_EQ(in_place.error().value, 8u);
  EXPECT_EQ(in_place.error().message, "'svod.pkg' is not a STFS package, only a STFS package installs in place");
  EXPECT_EQ(SnapshotTree(content_root()), before);
  // Extraction goes past that check to the package services, which this host's reader answers.
  auto extracted = Install(package, true);
  ASSERT_FALSE(extracted);
  EXPECT_NE(extracted.error().code, 11);
  EXPECT_EQ(SnapshotTree(content_root()), before);
}

TEST_F(PackageInstallTest, AnOpenItemIsNotReplaced) {
  const fs::path package = WritePackage(DlcPlan());
  ASSERT_TRUE(Install(package, true));
  // The title opens it as titles do, naming the running title as 0xFFFFFFFF.
  ASSERT_EQ(Create("dlc", NewContentData("mappack.pkg", kMarketplace), kOpenExisting).result, 0u);
  const TreeSnapshot before = SnapshotTree(content_root());
  for (bool extract : {true, false}) {
    auto again = Install(package, extract);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, 1);
    EXPECT_EQ(again.error().value, 3u);
    EXPECT_EQ(again.error().message, "'mappack.pkg' is open");
  }
  EXPECT_EQ(SnapshotTree(content_root()), before);
  EXPECT_EQ(Close("dlc"), 0u);
  EXPECT_TRUE(Install(package, false));
}

TEST_F(PackageInstallTest, WithoutALanguageOneNameTheFileNameIsShown) {
  StfsPlan plan = DlcPlan();
  plan.display_names = {u"", u"Japanese only"};
  auto installed = Install(WritePackage(plan, "bonus.pkg"), false);
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(DisplayNameOf(reinterpret_cast<const uint8_t*>(&*installed)), u"bonus.pkg");
}

TEST_F(PackageInstallTest, ALongFileNameIsCutTheSameWayEverywhere) {
  const std::string name(60, 'x');
  const std::string cut = name.substr(0, 42);
  for (bool extract : {true, false}) {
    auto installed = Install(WritePackage(DlcPlan(), name), extract);
    ASSERT_TRUE(installed) << installed.error().message;
    EXPECT_EQ(FileNameOf(reinterpret_cast<const uint8_t*>(&*installed)), cut);
    EXPECT_TRUE(fs::is_directory(DlcDir(cut)));
    EXPECT_TRUE(fs::exists(DlcHeader(cut)));
    EXPECT_TRUE(fs::exists(DlcManifest(cut)));
    EXPECT_EQ(ReadThroughTitle(cut, "readme.txt"), "hello");
    ASSERT_EQ(manager().ListInstalledPackages(kTitleId).size(), 1u);
  }
}

TEST_F(PackageInstallTest, AFileNameThatCannotNameAnItemIsRefused) {
  // Names a listing would skip or a host would read as something else never become items.
  const TreeSnapshot before = SnapshotTree(content_root());
  std::vector<std::string_view> names = {".orbxam-tmp.dlc.pkg"};
#if !defined(_WIN32)
  // No Windows file has these names (a colon names a stream there, trailing dots are dropped).
  names.insert(names.end(), {"a:b.pkg", "..."});
#endif
  for (std::string_view name : names) {
    auto installed = Install(WritePackage(DlcPlan(), name), true);
    ASSERT_FALSE(installed) << name;
    EXPECT_EQ(installed.error().kind(), ErrorCode::kInvalidArgument) << name;
  }
  EXPECT_EQ(SnapshotTree(content_root()), before);
}

TEST_F(PackageInstallTest, AFailedExtractionLeavesThePreviousInstallation) {
  const fs::path package = WritePackage(DlcPlan());
  ASSERT_TRUE(Install(package, true));
  const TreeSnapshot before = SnapshotTree(content_root());
  // The same file name, now with a data block that fails its hash.
  StfsPlan plan = DlcPlan();
  plan.files = {{"maps/one.map", StfsTestBytes(9000, 3)}};
  StfsImage damaged = BuildStfs(plan);
  damaged.FlipByte(damaged.data_block_offsets[damaged.EntryAt(damaged.Slot("maps/one.map")).blocks[1]] + 7);
  damaged.WriteTo(package);
  auto again = Install(package, true);
  ASSERT_FALSE(again);
  EXPECT_EQ(SnapshotTree(content_root()), before);
  EXPECT_EQ(EnumerateNames(kMarketplace), std::vector<std::string>{"mappack.pkg"});
}

TEST_F(PackageInstallTest, AnInterruptedExtractionLeavesNoItemBehind) {
  const fs::path package = WritePackage(DlcPlan());
  ASSERT_TRUE(Install(package, true));
  const TreeSnapshot before = SnapshotTree(content_root());
  int calls = 0;
  std::vector<std::string> beside;  // what the type directory holds while the files are written
  host().packages.SetExtractObserver([&](const refhost::stfs::ExtractProgress&) {
    for (const auto& entry : fs::directory_iterator(DlcDir("mappack.pkg").parent_path())) {
      beside.push_back(entry.path().filename().string());
    }
    return ++calls < 2;
  });
  auto again = Install(package, true);
  host().packages.SetExtractObserver({});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorCode::kBusy);
  EXPECT_EQ(calls, 2);
  // Only host temporaries appear beside the item: killed here, a listing would skip them.
  ASSERT_FALSE(beside.empty());
  for (const std::string& name : beside) {
    EXPECT_TRUE(name == "mappack.pkg" || platform::IsTemporaryName(name)) << name;
  }
  EXPECT_EQ(SnapshotTree(content_root()), before);
  // A fresh install interrupted the same way leaves nothing a listing would show.
  host().packages.SetExtractObserver([](const refhost::stfs::ExtractProgress&) { return false; });
  ASSERT_FALSE(Install(WritePackage(DlcPlan(), "other.pkg"), true));
  host().packages.SetExtractObserver({});
  EXPECT_FALSE(fs::exists(DlcDir("other.pkg")));
  EXPECT_EQ(EnumerateNames(kMarketplace), std::vector<std::string>{"mappack.pkg"});
  EXPECT_EQ(manager().ListInstalledPackages(kTitleId).size(), 1u);
}

TEST_F(PackageInstallTest, AStagingDirectoryLeftByAKilledInstallIsNeverAnItem) {
  // A killed process left its staging directory (a host temporary of a process that is gone).
  const fs::path staging = TitleDir(0) / "00000002" / ".orbxam-tmp.mappack.pkg.installing.999999999.1";
  WriteFile(staging / "readme.txt", "half");
  EXPECT_TRUE(EnumerateNames(kMarketplace).empty());
  EXPECT_FALSE(fs::exists(staging));  // swept by the listing
}

TEST_F(PackageInstallTest, HostilePackagesAreRefusedWithNothingLeftBehind) {
  StfsPlan plan = DlcPlan();
  plan.files = {{"big.bin", StfsTestBytes(3 * 4096, 5)}};
  StfsImage loop = BuildStfs(plan);
  loop.MakeChainLoop(loop.Slot("big.bin"));
  loop.Rehash();
  StfsImage escape = BuildStfs(DlcPlan());
  escape.SetEntryName(escape.Slot("readme.txt"), "..");
  escape.Rehash();
  StfsImage truncated = BuildStfs(DlcPlan());
  truncated.Truncate(truncated.bytes.size() - 4096);
  const TreeSnapshot before = SnapshotTree(content_root());
  int n = 0;
  for (const StfsImage* image : {&loop, &escape, &truncated}) {
    const fs::path path = work_dir() / fmt::format("hostile{}.pkg", n++);
    image->WriteTo(path);
    auto installed = Install(path, true);
    EXPECT_FALSE(installed) << path;
    EXPECT_EQ(SnapshotTree(content_root()), before) << path;
  }
  EXPECT_FALSE(fs::exists(work_dir() / "readme.txt"));
}

TEST_F(PackageInstallTest, TheInstalledListIsSortedAndSkipsItemsWithoutAHeader) {
  EXPECT_TRUE(manager().ListInstalledPackages(kTitleId).empty());
  for (std::string_view name : {"b.pkg", "ab.pkg", "a.pkg", "B.pkg"}) {
    ASSERT_TRUE(Install(WritePackage(DlcPlan(), name), false)) << name;
  }
  fs::remove(DlcHeader("ab.pkg"));
  // "B.pkg" is the item "b.pkg" installed again (names compare ignoring case): listed once.
  std::vector<std::string> names;
  for (const xam::InstalledPackage& item : manager().ListInstalledPackages(kTitleId)) {
    names.push_back(FileNameOf(reinterpret_cast<const uint8_t*>(&item.descriptor)));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"B.pkg", "a.pkg"}));
}

TEST_F(PackageInstallTest, ADisabledPackageIsHiddenFromTheTitle) {
  auto installed = Install(WritePackage(DlcPlan()), false);
  ASSERT_TRUE(installed);
  ASSERT_TRUE(manager().SetPackageEnabled(*installed, false, std::nullopt));
  EXPECT_TRUE(EnumerateNames(kMarketplace).empty());
  EXPECT_NE(Create("dlc", NewContentData("mappack.pkg", kMarketplace), kOpenExisting).result, 0u);
  const std::vector<xam::InstalledPackage> list = manager().ListInstalledPackages(kTitleId);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].enabled);
  ASSERT_TRUE(manager().SetPackageEnabled(*installed, true, std::nullopt));
  EXPECT_EQ(EnumerateNames(kMarketplace), std::vector<std::string>{"mappack.pkg"});
}

TEST_F(PackageInstallTest, AManifestThatCannotBeParsedLeavesTheItemOut) {
  ASSERT_TRUE(Install(WritePackage(DlcPlan()), false));
  WriteFile(DlcManifest("mappack.pkg"), "title_id = [");
  EXPECT_TRUE(manager().ListInstalledPackages(kTitleId).empty());
  EXPECT_TRUE(LogContains("mappack.pkg.package.toml' is not read,"));
}

}  // namespace
}  // namespace orb::testkit
