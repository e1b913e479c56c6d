#pragma once
// The reference host's package services: content packages (STFS files) read with the host's
// package reader (refhost/stfs), and opened packages as read-only devices that the virtual
// file system mounts or that the installer extracts.
//
//   PackageServices packages;
//   auto header = packages.ReadPackageHeader("dlc.bin", nullptr);  // the first 0x971A bytes
//   auto device = packages.OpenPackage("dlc.bin");
//   (*device)->ExtractTo("/content/dlc");
//   vfs.SetPackageOpener(packages.Opener());  // mounting a package file in place
//
// Every error names the package file; the reader's own text follows it.
//
// Package devices. Paths inside a package compare ignoring case and take '\' or '/'. Entry
// facts: a directory has the directory attribute, a file the read-only attribute (nothing on
// a package can be written); sizes are the file table's. The file table keeps an update and
// an access time stamp (packed date and time, read as UTC): the update time is both the
// creation and the last write time, the access time the last access time; a stamp that is no
// valid date gives 0. The device's volume counts the 4096-byte blocks of its files' data as
// its total space, with nothing free.
//
// Title data (ReadTitleData, OpenTitleData) is the XDBF database of refhost/title_data.h.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/package_services.h"
#include "refhost/stfs/stfs_package.h"

namespace orb::refhost {

// What ProbePackage reads of a package header, for hosts that want more than the signature.
struct PackageSummary {
  kernel::PackageSignature signature = kernel::PackageSignature::kLive;
  uint32_t title_id = 0;
  uint32_t content_type = 0;
  uint32_t volume_type = 0;   // header offset 0x3A9: 0 STFS, 1 SVOD
  std::string display_name;   // language 1, UTF-8; empty when the header has none
};

// A FILETIME (100-ns ticks since 1601-01-01) of a package time stamp taken as UTC; 0 for none.
uint64_t PackageTimeToFileTime(const std::optional<stfs::PackageTime>& time);

// An opened package as a read-only device. Safe to use from several threads at once; files
// opened on it stay readable after it is destroyed.
class PackageDevice final : public kernel::IPackageDevice {
 public:
  // Opens and checks the package (header, hash tree, file table, block chains).
  static Expected<std::unique_ptr<PackageDevice>> Open(const std::filesystem::path& path,
                                                        stfs::ExtractObserver observer = {});

  // kernel::IFileDevice
  std::filesystem::path GetSourcePath() override;
  Expected<kernel::EntryInfo> GetEntryInfo(std::string_view path) override;
  Expected<std::vector<kernel::EntryInfo>> ListEntries(std::string_view directory) override;
  Expected<std::unique_ptr<kernel::IDeviceFile>> OpenFile(std::string_view path) override;
  kernel::DiskSpaceInfo QueryDiskSpace() override;

  // kernel::IPackageDevice
  std::span<const uint8_t> GetHeader() override;
  uint32_t GetTitleId() override;
  uint32_t GetContentType() override;
  kernel::PackageVolume GetVolume() override;
  uint64_t GetDataSize() override;
  // The reader's extraction: `destination` is created when missing; when it exists, none of
  // the package's top-level names may exist in it yet. A failure leaves it as it was.
  Expected<void> ExtractTo(const std::filesystem::path& destination) override;

 private:
  PackageDevice(stfs::Package package, std::vector<uint8_t> header, stfs::ExtractObserver observer);
  kernel::EntryInfo Info(const stfs::PackageEntry& entry) const;
  Error Named(Error error) const;

  stfs::Package package_;
  std::vector<uint8_t> header_;  // kPackageHeaderSize bytes
  stfs::ExtractObserver observer_;
};

class PackageServices final : public kernel::IPackageServices {
 public:
  using DeviceOpener =
      std::function<Expected<std::unique_ptr<kernel::IFileDevice>>(const std::filesystem::path& package)>;

  // The signature and the few facts of ProbePackage; refuses what ReadPackageHeader refuses.
  Expected<PackageSummary> Probe(const std::filesystem::path& path);
  // OpenPackage as the virtual file system's package opener (it must not outlive this object).
  DeviceOpener Opener();
  // Watches (and may stop) the extractions of devices opened from now on: a command-line host
  // shows their progress and interrupts them. Set it before packages are opened.
  void SetExtractObserver(stfs::ExtractObserver observer) { extract_observer_ = std::move(observer); }

  // kernel::IPackageServices
  Expected<kernel::PackageSignature> ProbePackage(const std::filesystem::path& path) override;
  Expected<std::vector<uint8_t>> ReadPackageFile(const std::filesystem::path& path,
                                                 std::string_view inner_path) override;
  Expected<std::unique_ptr<kernel::IPackageDevice>> OpenPackage(const std::filesystem::path& path) override;
  Expected<std::unique_ptr<kernel::ITitleData>> ReadTitleData(const uint8_t* resource, uint32_t size) override;
  Expected<std::unique_ptr<kernel::ITitleData>> OpenTitleData(const std::filesystem::path& path) override;
  Expected<std::vector<uint8_t>> ReadPackageThumbnail(const std::filesystem::path& path) override;
  // `options` is not looked at: whatever this host cannot do with the package (an SVOD volume
  // cannot be opened or extracted) is refused by OpenPackage.
  Expected<std::vector<uint8_t>> ReadPackageHeader(const std::filesystem::path& path,
                                                   const kernel::InstallOptions* options) override;

 private:
  stfs::ExtractObserver extract_observer_;
};

}  // namespace orb::refhost
