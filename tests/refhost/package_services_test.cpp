// The reference host's package services: header reads and refusals, package devices
// (facts, listing, case-insensitive reads), extraction, thumbnails, and a package file
// mounted in place through the virtual file system.
#include "refhost/package_services.h"

#include <algorithm>
#include <functional>

#include "refhost/reference_host.h"
#include "stfs_test_util.h"

namespace orb::refhost {
namespace {

namespace fs = std::filesystem;
using stfs_test::ReadAll;
using stfs_test::Snapshot;
using stfs_test::TempDir;
using stfs_test::Text;
using testkit::BuildStfs;
using testkit::StfsImage;
using testkit::StfsPlan;
using testkit::StfsTestBytes;

// The writer's default time stamp, 2024-05-17 13:45:30, as a FILETIME.
constexpr uint64_t kStampFileTime = 133604271300000000;

// 3 * 4096 + 100 = 12388 bytes, so the file takes four 4096-byte blocks with only 100 bytes in the
// last. Tests rely on this to read across a block edge, to hit a short read at the end and to
// damage the third block.
const std::vector<uint8_t> kLevelData = StfsTestBytes(3 * 4096 + 100, 5);

// Shared sample package: nested files, a root file and a directory with nothing in it. Several
// tests hard-code what follows from it (names, sizes, 4 + 1 + 1 = 6 data blocks), so a change here
// has to be carried into their expected values.
StfsPlan DlcPlan() {
  StfsPlan plan;
  plan.title_id = 0x4D5307E6;
  plan.content_type = 0x00000002;
  plan.display_names = {u"Map pack"};
  plan.thumbnail = StfsTestBytes(3000, 9);
  plan.directories = {"Empty"};
  plan.files = {{"Maps/Level1/Data.bin", kLevelData},
                {"Maps/Level1/notes.txt", Text("notes")},
                {"readme.txt", Text("hello")}};
  return plan;
}

// The names of a listing, sorted (devices list in their own order).
std::vector<std::string> Names(const std::vector<kernel::EntryInfo>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  return names;
}

// Plain substring search, case-sensitive, so a path must appear in the message exactly as
// path.string() spells it.
bool Mentions(const Error& error, std::string_view text) { return error.message.find(text) != std::string::npos; }

class PackageServicesTest : public ::testing::Test {
 protected:
  // Calls that keep the default name share one path within a test; a test that needs several
  // packages side by side has to pass names of its own.
  fs::path Write(const StfsImage& image, const std::string& name = "dlc.bin") {
    const fs::path path = dir / name;
    image.WriteTo(path);
    return path;
  }
  // The stream is a temporary that is destroyed at the end of its statement, so the bytes are
  // flushed and the file is closed before the path is returned.
  fs::path WriteRaw(std::span<const uint8_t> bytes, const std::string& name) {
    const fs::path path = dir / name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path;
  }
  // ASSERT macros need a void function, so a failure is recorded with EXPECT and null is returned.
  // Callers must check the device with ASSERT_TRUE before they use it.
  std::unique_ptr<kernel::IPackageDevice> Open(const fs::path& path) {
    auto device = packages.OpenPackage(path);
    EXPECT_TRUE(device) << device.error().message;
    return device ? std::move(*device) : nullptr;
  }

  // Members are destroyed in reverse order, so packages goes while the directory object still
  // exists.
  TempDir dir;
  PackageServices packages;
};

// The options must not influence the result: with null options and with extraction requested, the
// call returns the same first kPackageHeaderSize bytes of the file.
TEST_F(PackageServicesTest, ReadPackageHeaderReturnsTheFirstHeaderBytes) {
  const fs::path path = Write(BuildStfs(DlcPlan()));
  const std::vector<uint8_t> file = ReadAll(path);
  const std::vector<uint8_t> expected(file.begin(), file.begin() + kernel::kPackageHeaderSize);
  const kernel::InstallOptions extract{.match_running_title = true, .extract = true};
  // The cast gives both list elements the type const InstallOptions*. A bare nullptr beside
  // &extract would leave the braced list without a single element type, and the loop would not
  // compile.
  for (const kernel::InstallOptions* options : {static_cast<const kernel::InstallOptions*>(nullptr), &extract}) {
    auto header = packages.ReadPackageHeader(path, options);
    ASSERT_TRUE(header) << header.error().message;
    EXPECT_EQ(*header, expected);
  }
}

// Files that are no package are refused by every operation, with the package's path in the
// message.
struct RefusalCase {
  // Doubles as the suffix of the generated test's name, so it must be unique in the list and hold
  // only characters GoogleTest accepts there.
  std::string name;
  // The error kind that each of the five operations must report for this case.
  ErrorCode kind;
  // Held as a function so that the content is built when the case's test runs, not when the list
  // of cases is set up.
  std::function<std::vector<uint8_t>()> bytes;  // null: no file at all
};

// GoogleTest finds this overload through the argument's namespace and prints the case's name
// instead of a dump of the object's bytes. It has to stay in the namespace of RefusalCase.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

// Adds the parameter to the ordinary fixture, so TEST_P bodies can use dir, packages and WriteRaw
// as well as GetParam().
class PackageRefusalTest : public PackageServicesTest, public ::testing::WithParamInterface<RefusalCase> {};

// Puts one bad input through five entry points, which must agree on the error kind and name the
// path. A new operation that takes a package path belongs in this list.
TEST_P(PackageRefusalTest, EveryOperationRefusesIt) {
  const RefusalCase& c = GetParam();
  const fs::path path = dir / "not-a-package.bin";
  // For the Missing case nothing is written, so the path stays absent and kNotFound is the
  // expected kind.
  if (c.bytes) WriteRaw(c.bytes(), path.filename().string());
  const std::string shown = path.string();
  // Generic because the operations return different result types. The ASSERT leaves only the
  // lambda, so one operation that wrongly succeeds does not keep the later ones from being
  // checked.
  auto expect_refused = [&](const auto& result, std::string_view operation) {
    ASSERT_FALSE(result) << operation;
    EXPECT_EQ(result.error().kind(), c.kind) << operation << ": " << result.error().message;
    EXPECT_TRUE(Mentions(result.error(), shown)) << result.error().message << operation;
  };
  expect_refused(packages.ReadPackageHeader(path, nullptr), "ReadPackageHeader");
  expect_refused(packages.ProbePackage(path), "ProbePackage");
  expect_refused(packages.ReadPackageThumbnail(path), "ReadPackageThumbnail");
  expect_refused(packages.OpenPackage(path), "OpenPackage");
  // The plan behind ShortPackage does contain readme.txt, so kCorrupt in that case speaks of the
  // package and not of the inner path.
  expect_refused(packages.ReadPackageFile(path, "readme.txt"), "ReadPackageFile");
}

// Only an absent file counts as kNotFound. A file that exists but is empty, has the wrong content
// or is cut off is kCorrupt.
INSTANTIATE_TEST_SUITE_P(
    PackageServices, PackageRefusalTest,
    ::testing::Values(
        RefusalCase{"Missing", ErrorCode::kNotFound, nullptr},
        RefusalCase{"Empty", ErrorCode::kCorrupt, [] { return std::vector<uint8_t>{}; }},
        RefusalCase{"NotAPackage", ErrorCode::kCorrupt, [] { return StfsTestBytes(0xA000, 3); }},
        RefusalCase{"ShortPackage", ErrorCode::kCorrupt,
                    [] {
                      std::vector<uint8_t> bytes = BuildStfs(DlcPlan()).bytes;
                      // One byte less than a full header: the start of the file is still that of a
                      // real package, so the length alone has to cause the refusal.
                      bytes.resize(kernel::kPackageHeaderSize - 1);
                      return bytes;
                    }}),
    [](const auto& info) { return info.param.name; });

// Probe gives the whole summary and ProbePackage the signature alone; both are run on the same
// file and must agree.
TEST_F(PackageServicesTest, ProbeReportsSignatureTitleAndType) {
  // The magic is four characters long, which is why "CON " carries a trailing space.
  const std::pair<std::string, kernel::PackageSignature> magics[] = {
      {"CON ", kernel::PackageSignature::kCon},
      {"LIVE", kernel::PackageSignature::kLive},
      {"PIRS", kernel::PackageSignature::kPirs}};
  for (const auto& [magic, signature] : magics) {
    StfsPlan plan = DlcPlan();
    plan.magic = magic;
    // Differs from the 2 that DlcPlan sets, so the summary's value has to come from this file's
    // header.
    plan.content_type = 0x00000001;
    // The signature's number goes into the file name, which gives each pass of the loop its own
    // file.
    const fs::path path = Write(BuildStfs(plan), "p" + std::to_string(static_cast<uint32_t>(signature)));
    auto summary = packages.Probe(path);
    ASSERT_TRUE(summary) << summary.error().message;
    EXPECT_EQ(summary->signature, signature) << magic;
    EXPECT_EQ(summary->title_id, 0x4D5307E6u);
    EXPECT_EQ(summary->content_type, 0x00000001u);
    EXPECT_EQ(summary->volume_type, 0u);
    EXPECT_EQ(summary->display_name, "Map pack");
    auto probed = packages.ProbePackage(path);
    ASSERT_TRUE(probed);
    EXPECT_EQ(*probed, signature);
  }
}

// Reading the header and probing do not depend on the volume type, but opening does: it must fail
// with kNotSupported, not with kCorrupt, since the file itself is intact.
TEST_F(PackageServicesTest, SvodPackageReadsItsHeaderButDoesNotOpen) {
  StfsImage image = BuildStfs(DlcPlan());
  image.SetU32(0x3A9, 1);
  // Rehashing after the edit keeps the hashes in step with the changed header, so the refusal
  // below is about the volume type and not about a mismatch.
  image.Rehash();
  const fs::path path = Write(image);
  auto header = packages.ReadPackageHeader(path, nullptr);
  ASSERT_TRUE(header) << header.error().message;
  // The 32-bit value is stored with its highest byte first, so the 1 written at 0x3A9 ends up in
  // the last of its four bytes, 0x3A9 + 3 = 0x3AC.
  EXPECT_EQ((*header)[0x3AC], 1);
  auto summary = packages.Probe(path);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->volume_type, 1u);
  auto device = packages.OpenPackage(path);
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().kind(), ErrorCode::kNotSupported);
  EXPECT_TRUE(Mentions(device.error(), path.string())) << device.error().message;
}

TEST_F(PackageServicesTest, DeviceReportsThePackage) {
  const fs::path path = Write(BuildStfs(DlcPlan()));
  auto device = Open(path);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->GetSourcePath(), path);
  EXPECT_EQ(device->GetTitleId(), 0x4D5307E6u);
  EXPECT_EQ(device->GetContentType(), 0x00000002u);
  EXPECT_EQ(device->GetVolume(), kernel::PackageVolume::kStfs);
  // Counts the bytes of the files and not the blocks they fill: 12388 + 5 ("notes") + 5 ("hello")
  // = 12398.
  EXPECT_EQ(device->GetDataSize(), kLevelData.size() + 5 + 5);
  auto header = packages.ReadPackageHeader(path, nullptr);
  ASSERT_TRUE(header);
  EXPECT_TRUE(std::ranges::equal(device->GetHeader(), *header));

  const kernel::DiskSpaceInfo space = device->QueryDiskSpace();
  EXPECT_TRUE(space.valid);
  EXPECT_EQ(space.free_units, 0u);
  // Disk space, in contrast, is counted in whole blocks: 4 for Data.bin and 1 for each text file,
  // 6 * 4096 = 24576 bytes. Starting with uint64_t makes the whole product 64 bits wide.
  EXPECT_EQ(uint64_t{space.total_units} * space.sectors_per_unit * space.bytes_per_sector, 6u * 4096);
}

// Lookups ignore case and take both slashes and backslashes, even mixed in one path, while the
// names that come back keep the spelling stored in the package.
TEST_F(PackageServicesTest, DeviceListsAndReadsNestedFilesIgnoringCase) {
  auto device = Open(Write(BuildStfs(DlcPlan())));
  ASSERT_TRUE(device);

  // The empty path stands for the root. A listing holds direct children only, so Level1 and its
  // files do not show up here.
  auto root = device->ListEntries("");
  ASSERT_TRUE(root) << root.error().message;
  EXPECT_EQ(Names(*root), (std::vector<std::string>{"Empty", "Maps", "readme.txt"}));
  auto level = device->ListEntries("maps/LEVEL1");
  ASSERT_TRUE(level) << level.error().message;
  EXPECT_EQ(Names(*level), (std::vector<std::string>{"Data.bin", "notes.txt"}));
  // A directory without entries is a success with an empty list, not an error.
  auto empty = device->ListEntries("EMPTY");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto root_info = device->GetEntryInfo("");
  ASSERT_TRUE(root_info);
  EXPECT_EQ(root_info->name, "");
  EXPECT_EQ(root_info->attributes, kernel::kFileAttributeDirectory);

  auto dir_info = device->GetEntryInfo("MAPS\\level1");
  ASSERT_TRUE(dir_info) << dir_info.error().message;
  EXPECT_EQ(dir_info->name, "Level1");
  EXPECT_EQ(dir_info->attributes, kernel::kFileAttributeDirectory);
  EXPECT_EQ(dir_info->size, 0u);

  auto info = device->GetEntryInfo("MAPS\\level1/DATA.BIN");
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->name, "Data.bin");
  EXPECT_EQ(info->attributes, kernel::kFileAttributeReadOnly);
  EXPECT_EQ(info->size, kLevelData.size());
  EXPECT_EQ(info->creation_time, kStampFileTime);
  EXPECT_EQ(info->last_write_time, kStampFileTime);
  EXPECT_EQ(info->last_access_time, kStampFileTime);

  auto opened = device->OpenFile("maps\\Level1\\data.BIN");
  ASSERT_TRUE(opened) << opened.error().message;
  // Ownership moves out of the result, so the file object can outlive the device that opened it,
  // as the end of this test requires.
  std::unique_ptr<kernel::IDeviceFile> file = std::move(*opened);
  EXPECT_EQ(file->GetSize(), kLevelData.size());
  // Ten bytes more than the file holds: the read must succeed and report 12388, the bytes actually
  // there, instead of failing or claiming the full buffer.
  std::vector<uint8_t> whole(kLevelData.size() + 10);
  auto got = file->ReadAt(whole, 0);
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(*got, kLevelData.size());
  // Drops the ten bytes that the read did not fill; otherwise the comparison would fail on length.
  whole.resize(*got);
  EXPECT_EQ(whole, kLevelData);
  // Across a block boundary, and at the end.
  std::vector<uint8_t> part(20);
  // Offset 4090 leaves 6 bytes in the first block, so the other 14 of the 20 must come from the
  // second.
  got = file->ReadAt(part, 4090);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 20u);
  EXPECT_TRUE(std::equal(part.begin(), part.end(), kLevelData.begin() + 4090));
  // An offset equal to the size is valid and gives zero bytes; the end of a file is not reported
  // as an error.
  got = file->ReadAt(part, kLevelData.size());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 0u);

  // The file stays readable once the device is gone.
  device.reset();
  got = file->ReadAt(part, 0);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_TRUE(std::equal(part.begin(), part.end(), kLevelData.begin()));
}

// An absent entry is kNotFound, while an entry of the wrong sort (opening a directory, listing a
// file) is kInvalidArgument. In both cases the message must carry the host path of the package,
// not just the inner path.
TEST_F(PackageServicesTest, DeviceErrorsNameThePackage) {
  const fs::path path = Write(BuildStfs(DlcPlan()));
  auto device = Open(path);
  ASSERT_TRUE(device);
  const std::string shown = path.string();

  auto missing = device->GetEntryInfo("maps\\level2\\data.bin");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorCode::kNotFound);
  EXPECT_TRUE(Mentions(missing.error(), shown)) << missing.error().message;

  auto directory = device->OpenFile("Maps");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().kind(), ErrorCode::kInvalidArgument);
  EXPECT_TRUE(Mentions(directory.error(), shown)) << directory.error().message;

  auto file_listing = device->ListEntries("readme.txt");
  ASSERT_FALSE(file_listing);
  EXPECT_EQ(file_listing.error().kind(), ErrorCode::kInvalidArgument);
  EXPECT_TRUE(Mentions(file_listing.error(), shown)) << file_listing.error().message;

  // The first ".." leads from maps back to the root and the second would go above it. Only the
  // refusal and the path in the message are checked here, not the error kind.
  auto climbing = device->GetEntryInfo("maps\\..\\..\\etc");
  ASSERT_FALSE(climbing);
  EXPECT_TRUE(Mentions(climbing.error(), shown)) << climbing.error().message;
}

// Reads an inner file without a device in the caller's hands. Case, separators and error kinds
// must match what the device itself does.
TEST_F(PackageServicesTest, ReadPackageFileReadsOneFileByInnerPath) {
  const fs::path path = Write(BuildStfs(DlcPlan()));
  auto bytes = packages.ReadPackageFile(path, "MAPS/level1/Data.bin");
  ASSERT_TRUE(bytes) << bytes.error().message;
  EXPECT_EQ(*bytes, kLevelData);

  auto missing = packages.ReadPackageFile(path, "maps\\nothing.bin");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorCode::kNotFound);
  EXPECT_TRUE(Mentions(missing.error(), path.string())) << missing.error().message;
  auto directory = packages.ReadPackageFile(path, "maps");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().kind(), ErrorCode::kInvalidArgument);
  EXPECT_TRUE(Mentions(directory.error(), path.string())) << directory.error().message;
}

TEST_F(PackageServicesTest, ExtractToWritesEveryFileByteForByte) {
  auto device = Open(Write(BuildStfs(DlcPlan())));
  ASSERT_TRUE(device);
  // Same form as Snapshot's result: relative paths with forward slashes, mapped to the file's
  // content or to "<dir>". Comparing whole maps also catches extra files, and the Empty entry
  // shows that directories without files are extracted too.
  const std::map<std::string, std::string> expected = {
      {"Empty", "<dir>"},
      {"Maps", "<dir>"},
      {"Maps/Level1", "<dir>"},
      {"Maps/Level1/Data.bin", std::string(kLevelData.begin(), kLevelData.end())},
      {"Maps/Level1/notes.txt", "notes"},
      {"readme.txt", "hello"}};

  // A missing destination (and its missing parent) is created.
  const fs::path fresh = dir / "out" / "dlc";
  auto done = device->ExtractTo(fresh);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(Snapshot(fresh), expected);

  // An existing one keeps what it holds.
  const fs::path existing = dir / "existing";
  fs::create_directories(existing);
  std::ofstream(existing / "keep.txt") << "keep";
  done = device->ExtractTo(existing);
  ASSERT_TRUE(done) << done.error().message;
  // Extraction merges into the directory, so the expected state is the package's tree plus the
  // file that was there before.
  auto with_kept = expected;
  with_kept["keep.txt"] = "keep";
  EXPECT_EQ(Snapshot(existing), with_kept);
}

// Extraction is all or nothing: when a block turns out to be damaged, neither files already read
// nor newly made directories may remain.
TEST_F(PackageServicesTest, FailedExtractionLeavesTheDestinationAsItWas) {
  StfsImage image = BuildStfs(DlcPlan());
  // Flips a byte inside the third block of Data.bin. There is no Rehash afterwards, so the stored
  // hash no longer fits the data, while the two blocks before it are still good.
  image.FlipByte(image.data_block_offsets[image.EntryAt(image.Slot("Maps/Level1/Data.bin")).blocks[2]] + 7);
  const fs::path path = Write(image);
  auto device = Open(path);  // the damage is in file data: it shows when the data is read
  ASSERT_TRUE(device);

  const fs::path work = dir / "work";
  fs::create_directories(work / "existing");
  std::ofstream(work / "existing" / "keep.txt") << "keep";
  for (const fs::path& destination : {work / "missing" / "dlc", work / "existing"}) {
    // Taken from the common parent of both destinations, so a leftover "missing" directory would
    // show up as well as files added to "existing".
    const auto before = Snapshot(work);
    auto done = device->ExtractTo(destination);
    ASSERT_FALSE(done) << destination;
    EXPECT_EQ(done.error().kind(), ErrorCode::kCorrupt);
    EXPECT_TRUE(Mentions(done.error(), path.string())) << done.error().message;
    EXPECT_TRUE(Mentions(done.error(), "does not match its hash")) << done.error().message;
    EXPECT_EQ(Snapshot(work), before) << destination;
  }
}

// A package without a thumbnail is a success with no bytes; callers must test for empty and not
// wait for an error.
TEST_F(PackageServicesTest, ThumbnailIsTheHeadersImage) {
  StfsPlan plan = DlcPlan();
  auto with = packages.ReadPackageThumbnail(Write(BuildStfs(plan), "with.bin"));
  ASSERT_TRUE(with) << with.error().message;
  EXPECT_EQ(*with, plan.thumbnail);

  plan.thumbnail.clear();
  auto without = packages.ReadPackageThumbnail(Write(BuildStfs(plan), "without.bin"));
  ASSERT_TRUE(without) << without.error().message;
  EXPECT_TRUE(without->empty());
}

// Goes through the whole host: the mount request names a package file, and the virtual file system
// then lists and reads its content under the device path with the same case-insensitive lookup.
TEST(PackageMountTest, ReferenceHostMountsAPackageFileInPlace) {
  TempDir dir;
  const fs::path path = dir / "dlc.bin";
  BuildStfs(DlcPlan()).WriteTo(path);
  ReferenceHost host;
  EXPECT_EQ(host.KernelInterfaces(dir.path()).package_services, &host.packages);

  kernel::MountRequest request;
  request.device_path = "\\Device\\Content\\1\\";
  // Marks host_path as a package file to be mounted. The flag stays set when the request is reused
  // for the second mount below.
  request.from_package = true;
  request.host_path = path;
  auto mounted = host.vfs.Mount(request);
  ASSERT_TRUE(mounted) << mounted.error().message;

  auto found = host.vfs.FindEntries("\\Device\\Content\\1\\maps\\level1", "*");
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(Names(*found), (std::vector<std::string>{"Data.bin", "notes.txt"}));
  auto file = host.vfs.OpenFile("\\Device\\Content\\1\\MAPS\\Level1\\data.bin",
                                {.disposition = kernel::CreateDisposition::kOpen,
                                 .desired_access = kernel::kAccessGenericRead});
  ASSERT_TRUE(file) << file.error().message;
  std::vector<uint8_t> bytes(kLevelData.size());
  auto got = (*file)->ReadAt(bytes, 0);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, kLevelData.size());
  EXPECT_EQ(bytes, kLevelData);

  // A file that is no package is not mounted.
  const fs::path text = dir / "notes.txt";
  std::ofstream(text) << "not a package";
  // A device path of its own keeps this attempt apart from the first mount, which is still in
  // place, so the failure has to come from the file.
  request.device_path = "\\Device\\Content\\2\\";
  request.host_path = text;
  mounted = host.vfs.Mount(request);
  ASSERT_FALSE(mounted);
  EXPECT_EQ(mounted.error().kind(), ErrorCode::kCorrupt);
}

}  // namespace
}  // namespace orb::refhost
