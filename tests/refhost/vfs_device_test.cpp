// Read-only mounts: package files through the host's package opener, and device objects.
#include <atomic>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/string_util.h"
#include "testkit/host_links.h"
#include "vfs_test_util.h"

namespace orb::vfs_test {
namespace {

using kernel::EntryInfo;
using kernel::IDeviceFile;
using kernel::IFileDevice;

// A device held in memory: entries by path ('\\'-separated, "" is the root), listed in the
// order they were added; `alive` counts live devices.
class MemoryDevice final : public IFileDevice {
 public:
  // One entry of the device under its full path from the root, such as "Maps\\Level1.bin". The
  // parent directory is not stored but worked out from the path.
  struct Node {
    std::string path;
    bool directory = false;
    std::string data;
  };

  MemoryDevice(std::vector<Node> nodes, fs::path source, std::shared_ptr<std::atomic<int>> alive)
      : nodes_(std::move(nodes)), source_(std::move(source)), alive_(std::move(alive)) {
    // The root is added here so that callers list just what is below it. Without it Find("") would
    // return null, and neither the root's entry nor its listing would work.
    nodes_.insert(nodes_.begin(), Node{"", true, ""});
    ++*alive_;
  }
  ~MemoryDevice() override { --*alive_; }

  fs::path GetSourcePath() override { return source_; }

  // The path is matched without regard to case, but the answer carries the device's own spelling:
  // "maps\\LEVEL1.BIN" returns "Level1.bin".
  Expected<EntryInfo> GetEntryInfo(std::string_view path) override {
    const Node* node = Find(path);
    if (!node) return MakeError(ErrorCode::kNotFound, fmt::format("no entry '{}' in the package", path));
    return Info(*node);
  }

  Expected<std::vector<EntryInfo>> ListEntries(std::string_view directory) override {
    const Node* parent = Find(directory);
    if (!parent || !parent->directory) return MakeError(ErrorCode::kNotFound, "no such directory");
    std::vector<EntryInfo> out;
    for (const Node& node : nodes_) {
      // Compares each entry's parent path with the directory, which yields direct children and
      // nothing deeper: "Maps\\Level1.bin" has the parent "Maps". The root is skipped by name,
      // since its own parent path is empty as well and it would list itself.
      if (!node.path.empty() && string::utf8_equal_case(string::utf8_find_base_path(node.path, '\\'), parent->path)) {
        out.push_back(Info(node));
      }
    }
    return out;
  }

  Expected<std::unique_ptr<IDeviceFile>> OpenFile(std::string_view path) override {
    const Node* node = Find(path);
    if (!node) return MakeError(ErrorCode::kNotFound, "no such file");
    if (node->directory) return MakeError(ErrorCode::kInvalidArgument, "a directory");
    // The file gets its own copy of the data, so reading does not go back to the device's nodes.
    return std::make_unique<File>(node->data);
  }

  // The test compares 100 as total units and 2048 as bytes per sector, so these must change
  // together with it.
  kernel::DiskSpaceInfo QueryDiskSpace() override { return {100, 0, 1, 2048, true}; }

 private:
  class File final : public IDeviceFile {
   public:
    explicit File(std::string data) : data_(std::move(data)) {}
    uint64_t GetSize() override { return data_.size(); }
    Expected<size_t> ReadAt(std::span<uint8_t> buffer, uint64_t offset) override {
      // Reading at or past the end gives 0 bytes and no error. The check must come first: with an
      // offset past the end the unsigned subtraction below would wrap to a huge count.
      if (offset >= data_.size()) return 0;
      // A read across the end is cut short: of 14 bytes, a buffer of 8 at offset 12 receives 2.
      const size_t n = std::min<size_t>(buffer.size(), data_.size() - offset);
      std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(offset), n, buffer.begin());
      return n;
    }

   private:
    std::string data_;
  };

  // Accepts both separators by turning '/' into '\\' and ignores case. The pointer leads into
  // nodes_, which does not change after the constructor; null means no such entry.
  const Node* Find(std::string_view path) const {
    std::string key(path);
    std::replace(key.begin(), key.end(), '/', '\\');
    for (const Node& node : nodes_) {
      if (string::utf8_equal_case(node.path, key)) return &node;
    }
    return nullptr;
  }

  static EntryInfo Info(const Node& node) {
    EntryInfo info;
    info.name = string::utf8_find_name_from_path(node.path, '\\');
    info.attributes = node.directory ? kernel::kFileAttributeDirectory : kernel::kFileAttributeNormal;
    info.size = node.directory ? 0 : node.data.size();
    // The same fixed time for each entry, so that a test can compare it exactly.
    info.last_write_time = 126256467067000000;
    return info;
  }

  std::vector<Node> nodes_;
  fs::path source_;
  // Shared with the fixture, so the count can still be read once the device is gone.
  std::shared_ptr<std::atomic<int>> alive_;
};

// Adds a package file and a memory device to the common fixture. Tests mount the device directly,
// or through a package opener that ignores the file's bytes and returns the same entries.
class VfsDeviceTest : public VfsFixture {
 protected:
  void SetUp() override {
    VfsFixture::SetUp();
    package_ = temp_.path() / "dlc.pkg";
    WriteHostText(package_, "CON package bytes");
  }

  // Tests rely on the order and the spelling: listings come back in this order, and the mixed
  // case, as in "Level2.BIN", makes the lookups and patterns prove that they ignore case.
  std::unique_ptr<MemoryDevice> NewDevice(fs::path source = {}) {
    return std::make_unique<MemoryDevice>(
        std::vector<MemoryDevice::Node>{{"Maps", true, ""},
                                        {"Maps\\Level1.bin", false, "level one data"},
                                        {"Maps\\Level2.BIN", false, "two"},
                                        {"Maps\\notes.txt", false, "n"},
                                        {"default.xex", false, "XEX2"}},
        std::move(source), alive_);
  }

  // Reads package_ at the time of the call, so a test can point it at another file and mount again
  // under the same device path.
  Expected<void> MountPackage() {
    kernel::MountRequest request;
    request.device_path = "\\Device\\Content\\7\\";
    request.from_package = true;
    request.host_path = package_;
    return vfs_.Mount(request);
  }

  void UsePackageOpener() {
    vfs_.SetPackageOpener([this](const fs::path& path) -> Expected<std::unique_ptr<IFileDevice>> {
      // Recording the path shows a test both that the opener ran and what it was given; an empty
      // list means it was not called.
      opened_.push_back(path);
      return NewDevice(path);
    });
  }

  fs::path package_;
  std::shared_ptr<std::atomic<int>> alive_ = std::make_shared<std::atomic<int>>(0);
  std::vector<fs::path> opened_;
};

TEST_F(VfsDeviceTest, PackagesNeedTheHostsOpener) {
  // No opener has been set yet, and the mount is refused as not supported although the package
  // file exists.
  auto refused = MountPackage();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorCode::kNotSupported);

  UsePackageOpener();
  package_ = temp_.path() / "missing.pkg";
  auto missing = MountPackage();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorCode::kNotFound);
  // The missing file was noticed before the opener was called.
  EXPECT_TRUE(opened_.empty());

  // Replaces the opener set above. An error from the opener must come out of Mount with its kind
  // unchanged.
  vfs_.SetPackageOpener([](const fs::path&) -> Expected<std::unique_ptr<IFileDevice>> {
    return MakeError(ErrorCode::kCorrupt, "not a package");
  });
  package_ = temp_.path() / "dlc.pkg";
  auto corrupt = MountPackage();
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().kind(), ErrorCode::kCorrupt);
  // The one mount is the fixture's own, so none of the three failures left a mount behind.
  EXPECT_EQ(vfs_.ListMounts().size(), 1u);
}

TEST_F(VfsDeviceTest, APackageMountReadsThroughTheDevice) {
  UsePackageOpener();
  ASSERT_TRUE(MountPackage());
  ASSERT_EQ(opened_, std::vector<fs::path>{package_});
  ASSERT_TRUE(vfs_.CreateLink("dlc:", "\\Device\\Content\\7\\"));

  const auto mounts = vfs_.ListMounts();
  ASSERT_EQ(mounts.size(), 2u);
  EXPECT_EQ(mounts[1].device_path, "\\Device\\Content\\7\\");
  EXPECT_EQ(mounts[1].source, kernel::MountSource::kPackage);
  EXPECT_EQ(mounts[1].host_path, package_);
  EXPECT_TRUE(mounts[1].read_only);

  auto file = MustOpen("DLC:/maps/LEVEL1.BIN", Request(CreateDisposition::kOpen, kernel::kAccessGenericRead, 0, 1));
  ASSERT_TRUE(file);
  // The link is replaced by the device path and '/' by '\\', but the letters stay as the caller
  // typed them. GetEntryInfo below gives the device's spelling, "Level1.bin".
  EXPECT_EQ(file->GetPath(), "\\Device\\Content\\7\\maps\\LEVEL1.BIN");
  EXPECT_EQ(file->GetSize(), 14u);
  // In "level one data" the word "one" takes offsets 6 to 8, so the read of 3 bytes below leaves
  // the position at 9.
  ASSERT_EQ(file->Seek(6, kernel::SeekOrigin::kBegin), 6u);
  uint8_t buf[8] = {};
  auto n = file->Read(std::span(buf, 3), kernel::kCurrentPosition, 0, true);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "one");
  EXPECT_EQ(file->Seek(0, kernel::SeekOrigin::kCurrent), 9u);
  // Offset 14 is the size of the file. The device would answer such a read with 0 bytes; the file
  // system turns that into an error status.
  EXPECT_EQ(StatusOf(file->Read(std::span(buf, 3), 14, 0, false)), 0xC0000011u);
  auto info = file->GetEntryInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "Level1.bin");
  EXPECT_EQ(info->size, 14u);
  EXPECT_EQ(StatusOf(file->Write(Bytes("x"), 0, 0)), 0xC0000022u);
  EXPECT_EQ(StatusOf(file->SetEndOfFile()), 0xC0000022u);

  // Both the directory name and the pattern ignore case, so "*.bin" also finds "Level2.BIN", and
  // "notes.txt" is left out.
  auto found = vfs_.FindEntries("dlc:\\MAPS", "*.bin");
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].name, "Level1.bin");  // the device's order
  EXPECT_EQ((*found)[1].name, "Level2.BIN");
  // Listing a file and listing a name that does not exist are told apart by their status.
  EXPECT_EQ(StatusOf(vfs_.FindEntries("dlc:\\default.xex", "*")), 0xC0000103u);
  EXPECT_EQ(StatusOf(vfs_.FindEntries("dlc:\\nothing", "*")), 0xC0000034u);

  // No find pattern is set on this handle, and FindNext then goes through the whole directory.
  auto dir = MustOpen("dlc:\\", Request(CreateDisposition::kOpen, 0, 1));
  ASSERT_TRUE(dir);
  std::vector<std::string> names;
  while (auto entry = dir->FindNext()) names.push_back(entry->name);
  EXPECT_EQ(names, (std::vector<std::string>{"Maps", "default.xex"}));
  auto root = vfs_.GetEntryInfo("dlc:");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->name, "");
  EXPECT_EQ(root->attributes, kernel::kFileAttributeDirectory);
  EXPECT_EQ(vfs_.GetEntryInfo("dlc:\\maps\\notes.txt")->last_write_time, 126256467067000000u);

  // Entries of a device have no file of their own on the host, so there is no host path to give.
  auto host = vfs_.GetHostPath("dlc:\\default.xex");
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().kind(), ErrorCode::kNotSupported);
  const kernel::DiskSpaceInfo space = vfs_.QueryDiskSpace("dlc:\\x");
  EXPECT_TRUE(space.valid);
  EXPECT_EQ(space.total_units, 100u);
  EXPECT_EQ(space.bytes_per_sector, 2048u);
}

TEST_F(VfsDeviceTest, ReadOnlyDevicesRefuseEveryChange) {
  ASSERT_TRUE(vfs_.MountDevice("\\Device\\Cdrom0\\", NewDevice()));
  ASSERT_TRUE(vfs_.CreateLink("dvd:", "\\Device\\Cdrom0\\"));
  struct Case {
    const char* path;
    kernel::FileOpenRequest request;
    uint32_t status;
  };
  // Refusal depends on what the request would do. Write access and dispositions that replace or
  // create are refused, while kOpenIf with read access on an existing file succeeds with status 0.
  // A missing last name and a missing or non-directory parent have different statuses, as have a
  // file opened as a directory and the reverse.
  const Case cases[] = {
      {"dvd:\\default.xex", Request(CreateDisposition::kOpen, kernel::kAccessGenericWrite), 0xC0000022},
      {"dvd:\\default.xex", Request(CreateDisposition::kOpen, kernel::kAccessAppendData), 0xC0000022},
      {"dvd:\\default.xex", Request(CreateDisposition::kOpen, kernel::kAccessGenericAll), 0xC0000022},
      {"dvd:\\default.xex", Request(CreateDisposition::kCreate, 0), 0xC0000022},
      {"dvd:\\default.xex", Request(CreateDisposition::kOverwrite, 0), 0xC0000022},
      {"dvd:\\default.xex", Request(CreateDisposition::kOverwriteIf, 0), 0xC0000022},
      {"dvd:\\new.bin", Request(CreateDisposition::kOpenIf, 0), 0xC0000022},
      {"dvd:\\newdir", Request(CreateDisposition::kCreate, 0, 1), 0xC0000022},
      {"dvd:\\default.xex", Request(CreateDisposition::kOpenIf, kernel::kAccessGenericRead), 0},
      {"dvd:\\new.bin", Request(CreateDisposition::kOpen, 0), 0xC0000034},
      {"dvd:\\nodir\\new.bin", Request(CreateDisposition::kOpen, 0), 0xC000003A},
      {"dvd:\\default.xex\\x", Request(CreateDisposition::kOpen, 0), 0xC000003A},
      {"dvd:\\Maps", Request(CreateDisposition::kOpen, 0, 0, 1), 0xC00000BA},
      {"dvd:\\default.xex", Request(CreateDisposition::kOpen, 0, 1), 0xC0000103},
      {"dvd:\\..\\x", Request(CreateDisposition::kOpen, 0), 0xC0000022},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StatusOf(vfs_.OpenFile(c.path, c.request)), c.status)
        << c.path << " disposition " << static_cast<int>(c.request.disposition);
  }
  EXPECT_EQ(StatusOf(vfs_.DeleteEntry("dvd:\\default.xex")), 0xC0000022u);
  EXPECT_EQ(StatusOf(vfs_.DeleteTree("dvd:\\Maps")), 0xC0000022u);
  EXPECT_EQ(StatusOf(vfs_.RenameEntry("dvd:\\default.xex", "dvd:\\x.xex", false)), 0xC0000022u);
  EXPECT_EQ(StatusOf(vfs_.SetEntryInfo("dvd:\\default.xex", kernel::EntryUpdate{.last_write_time = 1})), 0xC0000022u);
  // Source and target lie on different mounts, which has its own status and is not reported as a
  // read-only refusal.
  EXPECT_EQ(StatusOf(vfs_.RenameEntry("save:\\x", "dvd:\\x", false)), 0xC00000D4u);
  // The file still has its 4 bytes after the refused overwrites and the refused delete.
  EXPECT_EQ(vfs_.GetEntryInfo("dvd:\\default.xex")->size, 4u);
}

TEST_F(VfsDeviceTest, ADeviceLivesUntilItsLastFileCloses) {
  ASSERT_TRUE(vfs_.MountDevice("\\Device\\Cdrom0\\", NewDevice("/media/disc.iso")));
  EXPECT_EQ(*alive_, 1);
  const auto mounts = vfs_.ListMounts();
  ASSERT_EQ(mounts.size(), 2u);
  // This mount was made after the fixture's and still comes first, while the package at Content\\7
  // comes second in its test; the index used here depends on that order.
  EXPECT_EQ(mounts[0].device_path, "\\Device\\Cdrom0\\");
  EXPECT_EQ(mounts[0].source, kernel::MountSource::kDevice);
  EXPECT_EQ(mounts[0].host_path, "/media/disc.iso");

  // Differs from the mounted path in case and in the missing last backslash, and still counts as
  // the same device.
  auto duplicate = vfs_.MountDevice("\\device\\cdrom0", NewDevice());
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().kind(), ErrorCode::kAlreadyExists);
  EXPECT_EQ(*alive_, 1);  // the refused one is gone
  auto none = vfs_.MountDevice("\\Device\\Cdrom1\\", nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), ErrorCode::kInvalidArgument);

  auto file = MustOpen("\\Device\\Cdrom0\\maps\\level2.bin", Request(CreateDisposition::kOpen, kernel::kAccessGenericRead));
  ASSERT_TRUE(file);
  auto dir = MustOpen("\\Device\\Cdrom0\\maps", Request(CreateDisposition::kOpen, 0, 1));
  ASSERT_TRUE(dir);
  // Unmounting succeeds with a file and a directory open. Both handles go on working, and they
  // keep the device alive.
  ASSERT_TRUE(vfs_.Unmount("\\Device\\Cdrom0\\"));
  EXPECT_EQ(*alive_, 1);
  EXPECT_EQ(ReadAll(*file), "two");
  // Set after the unmount, so the listing has to come from the device through the open handle.
  dir->SetFindPattern("*.txt");
  auto entry = dir->FindNext();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, "notes.txt");
  // The directory handle alone still holds the device, so the count stays at 1 until that one is
  // closed as well.
  file.reset();
  EXPECT_EQ(*alive_, 1);
  dir.reset();
  EXPECT_EQ(*alive_, 0);
}

TEST_F(VfsDeviceTest, APackageRequestForADirectoryMountsTheDirectory) {
  // The opener is set so that a wrong turn would be seen: it would record the path in opened_,
  // which must stay empty.
  UsePackageOpener();
  WriteHostText(temp_.path() / "content" / "save.dat", "d");
  if (const std::string why = testkit::SymlinksUnavailableIn(temp_.path()); !why.empty()) GTEST_SKIP() << why;
  // MakeSymlink returns something that tests false when it succeeds, as an error code does, hence
  // ASSERT_FALSE.
  ASSERT_FALSE(testkit::MakeSymlink(temp_.path() / "content", temp_.path() / "linked", true));
  kernel::MountRequest request;
  request.device_path = "\\Device\\Content\\8\\";
  request.from_package = true;  // a linked directory is not a plain one
  request.host_path = temp_.path() / "linked";
  ASSERT_TRUE(vfs_.Mount(request));
  EXPECT_TRUE(opened_.empty());
  ASSERT_TRUE(vfs_.CreateLink("s8:", "\\Device\\Content\\8\\"));
  // Found in spite of the different case, and read from the host directory the link leads to.
  auto file = MustOpen("s8:\\SAVE.DAT", Request(CreateDisposition::kOpen, kernel::kAccessGenericRead));
  ASSERT_TRUE(file);
  EXPECT_EQ(ReadAll(*file), "d");
}

}  // namespace
}  // namespace orb::vfs_test
