#pragma once
// The host's package services: reading console content packages (STFS files) and the title's
// own data resource (the title data database with achievements and string tables).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "host/file_system.h"

namespace orb::kernel {

// Size of the package header that ReadPackageHeader returns: everything before the data area.
inline constexpr size_t kPackageHeaderSize = 0x971A;

// The magic at the start of a package file (big-endian ASCII).
enum class PackageSignature : uint32_t {
  kCon = 0x434F4E20,   // "CON ": signed by a console
  kLive = 0x4C495645,  // "LIVE": signed by the online service
  kPirs = 0x50495253,  // "PIRS": signed by the online service
};

// The file system of a package's data area (header offset 0x3A9).
enum class PackageVolume : uint8_t {
  kStfs = 0,
  kSvod = 1,
};

// How a package is installed for a title: two bool bytes, in this order. The installer passes
// the same record to ReadPackageHeader.
struct InstallOptions {
  bool match_running_title = false;  // refuse a package of another title
  bool extract = false;              // copy the package's files out instead of using it in place
};
static_assert(sizeof(InstallOptions) == 2);

// An open package file, mounted as a read-only device or extracted. Its files are those of
// the package's file table; directories as the table nests them.
class IPackageDevice : public IFileDevice {
 public:
  // slots 1-5: IFileDevice (source path, entry info, listing, open, disk space).
  // slot 6: the package's header bytes (kPackageHeaderSize of them), valid while the device
  // lives.
  virtual std::span<const uint8_t> GetHeader() = 0;
  // slot 7: title id of the header (offset 0x360).
  virtual uint32_t GetTitleId() = 0;
  // slot 8: content type of the header (offset 0x344).
  virtual uint32_t GetContentType() = 0;
  // slot 9: the volume kind of the header (offset 0x3A9).
  virtual PackageVolume GetVolume() = 0;
  // slot 10: bytes of file data the package holds (what ExtractTo writes).
  virtual uint64_t GetDataSize() = 0;
  // slot 11: writes all of the package's files below `destination` (created when missing),
  // keeping the package's directory structure. A package whose volume is not STFS fails with
  // kNotSupported; a block that cannot be read or fails its hash check with kCorrupt.
  virtual Expected<void> ExtractTo(const std::filesystem::path& destination) = 0;
};

// One achievement of the title data, as the data holds it: 36 bytes, big-endian.
// 0 id (u16), 2 label string id (u16), 4 description string id (u16), 6 unachieved-description
// string id (u16), 8 image id (u32), 12 gamerscore (u16), 14 padding, 16 flags (u32),
// 20 reserved (16 bytes).
struct TitleAchievementRow {
  uint8_t bytes[36];
};
static_assert(sizeof(TitleAchievementRow) == 36);

// The title's data resource (the database named by the title id in its executable) as
// ReadTitleData reads it. String tables are per locale, a locale being the byte the data
// numbers its string tables with (the console language of that table).
class ITitleData {
 public:
  virtual ~ITitleData() = default;
  // slot 1: whether the resource was recognised as title data.
  virtual bool IsValid() = 0;
  // slot 2: the title id recorded in the data (its title header), 0 when it has none.
  virtual uint32_t GetTitleId() = 0;
  // slot 3: the string (UTF-8) with this id in the locale's string table; empty when the
  // table or the string is missing.
  virtual std::string GetString(uint8_t locale, uint16_t string_id) = 0;
  // slot 4: the achievements in the data's order; valid while the object lives.
  virtual std::span<const TitleAchievementRow> GetAchievements() = 0;
  // slot 5: the locale to read a console language's strings in: the language's own table when
  // there is one, else the data's default locale, else 1 (English).
  virtual uint8_t GetLocale(uint8_t language) = 0;
  // slot 6: the image (PNG bytes) with this image id; empty when there is none.
  virtual std::vector<uint8_t> GetImage(uint32_t image_id) = 0;
};

// The host's package services ("package_services" of the XAMKernelInterfaces bundle). Every
// operation may be called from any thread.
class IPackageServices {
 public:
  virtual ~IPackageServices() = default;
  // slot 1: the signature of a package file; a file that is no package fails with kCorrupt,
  // a missing one with kNotFound.
  virtual Expected<PackageSignature> ProbePackage(const std::filesystem::path& path) = 0;
  // slot 2: the whole content of one file of a package (its path inside the package, as for
  // IFileDevice).
  virtual Expected<std::vector<uint8_t>> ReadPackageFile(const std::filesystem::path& path,
                                                         std::string_view inner_path) = 0;
  // slot 3: opens a package file as a device.
  virtual Expected<std::unique_ptr<IPackageDevice>> OpenPackage(const std::filesystem::path& path) = 0;
  // slot 4: reads the title's data resource from `size` bytes at `resource`. A null resource
  // fails with kNotFound; bytes that are not title data with kCorrupt. The bytes are read
  // during the call only.
  virtual Expected<std::unique_ptr<ITitleData>> ReadTitleData(const uint8_t* resource, uint32_t size) = 0;
  // slot 5: reads title data from a host file (the same format as slot 4).
  virtual Expected<std::unique_ptr<ITitleData>> OpenTitleData(const std::filesystem::path& path) = 0;
  // slot 6: the thumbnail image of a package's header (PNG bytes; empty when it has none).
  virtual Expected<std::vector<uint8_t>> ReadPackageThumbnail(const std::filesystem::path& path) = 0;
  // slot 7: the first kPackageHeaderSize bytes of a package file. `options` may be null and is
  // advisory: a host may refuse a package early on it (for example one it cannot extract) or
  // ignore it. A file shorter than the header, or without a package signature, fails with
  // kCorrupt.
  virtual Expected<std::vector<uint8_t>> ReadPackageHeader(const std::filesystem::path& path,
                                                           const InstallOptions* options) = 0;
};

}  // namespace orb::kernel
