/*
 * Reads content packages through the stfs reader and hands them on as kernel devices, entry
 * records and byte vectors. The callable from Opener leads to OpenPackage and on to
 * PackageDevice::Open; the device then owns the opened package and a copy of its header, and
 * answers queries from those two. Calls that need only header facts read the header alone and
 * leave the volume unopened. Reader errors pass through NamePackage on the way out, which puts the
 * package path in front of the text unless it is already there.
 */
#include "refhost/package_services.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/string_util.h"
#include "base/host_file.h"
#include "refhost/stfs/stfs_metadata.h"
#include "refhost/title_data.h"

namespace orb::refhost {
namespace {

namespace fs = std::filesystem;

// GetHeader and ReadPackageHeader return buffers of the reader's size to callers that count on the
// kernel's constant, so a difference between the two has to stop the build.
static_assert(kernel::kPackageHeaderSize == stfs::kHeaderSize);

constexpr uint64_t kBlockBytes = 4096;
constexpr uint32_t kBytesPerSector = 512;
// 4096 / 512 = 8, so units times sectors times bytes comes back to whole blocks in QueryDiskSpace.
constexpr uint32_t kSectorsPerBlock = kBlockBytes / kBytesPerSector;

// Seconds from 1601-01-01 to 1970-01-01, and FILETIME ticks per second.
constexpr int64_t kFileTimeEpochSeconds = 11644473600;
constexpr int64_t kTicksPerSecond = 10'000'000;

// The error with the package file named in front of its text, unless the text names it.
Error NamePackage(Error error, const fs::path& path) {
  // The search is for the path exactly as path.string() spells it. A message that spells the same
  // file another way still gets the prefix.
  const std::string shown = path.string();
  if (error.message.find(shown) == std::string::npos) {
    error.message = fmt::format("package '{}': {}", shown, error.message);
  }
  return error;
}

// Returning std::unexpected rather than an Expected lets functions with different value types
// share this helper.
std::unexpected<Error> Refused(Error error, const fs::path& path) {
  return std::unexpected(NamePackage(std::move(error), path));
}

// Splits at the last backslash only: "a\b.bin" gives "b.bin", and a path without one comes back
// whole. The result points into the argument, so it must be copied before that string goes away,
// as Info does.
std::string_view LastComponent(std::string_view path) {
  const size_t slash = path.find_last_of('\\');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Owns the reader's file object and its own copy of the package path, so a read that fails after
// the device is destroyed can still name the package.
class PackageDeviceFile final : public kernel::IDeviceFile {
 public:
  PackageDeviceFile(stfs::PackageFile file, fs::path package) : file_(std::move(file)), package_(std::move(package)) {}

  uint64_t GetSize() override { return file_.size(); }

  Expected<size_t> ReadAt(std::span<uint8_t> buffer, uint64_t offset) override {
    // The reader takes the offset first and the buffer second, the reverse of this interface. The
    // count it returns is passed on unchanged.
    auto read = file_.ReadAt(offset, buffer);
    if (!read) return Refused(std::move(read.error()), package_);
    return read;
  }

 private:
  stfs::PackageFile file_;
  fs::path package_;
};

}  // namespace

// Works in seconds from 1970, shifts them to 1601 and scales to ticks. 1970-01-01 00:00:00 gives 0
// seconds, then 11644473600 after the shift and 116444736000000000 ticks.
uint64_t PackageTimeToFileTime(const std::optional<stfs::PackageTime>& time) {
  if (!time) return 0;
  using namespace std::chrono;
  const year_month_day date{year{time->year}, month{time->month}, day{time->day}};
  // Catches dates such as month 0 or 30 February; the conversion to sys_days below would otherwise
  // roll the latter over into March.
  if (!date.ok()) return 0;
  // Dividing the day count by seconds{1} yields a plain number of seconds: 1970-01-02 01:00:00 is
  // 86400 + 3600 = 90000.
  const int64_t unix_seconds = sys_days{date}.time_since_epoch() / seconds{1} + int64_t{time->hour} * 3600 +
                               int64_t{time->minute} * 60 + time->second;
  return static_cast<uint64_t>((unix_seconds + kFileTimeEpochSeconds) * kTicksPerSecond);
}

// --- PackageDevice --------------------------------------------------------------------

PackageDevice::PackageDevice(stfs::Package package, std::vector<uint8_t> header, stfs::ExtractObserver observer)
    : package_(std::move(package)), header_(std::move(header)), observer_(std::move(observer)) {}

// The package is opened and checked first and its header read in a second pass, so the two reads
// can see different files if the path is replaced in between. The content id comparison ties the
// second read to the first.
Expected<std::unique_ptr<PackageDevice>> PackageDevice::Open(const fs::path& path, stfs::ExtractObserver observer) {
  auto package = stfs::OpenPackage(path);
  if (!package) return Refused(std::move(package.error()), path);
  // The reader keeps no header bytes once it has checked them: read them again, and make
  // sure they are those of the package just checked (the header hash covers all but the
  // first 0x344 bytes).
  auto header = stfs::ReadPackageHeader(path);
  if (!header) return Refused(std::move(header.error()), path);
  if (!std::equal(package->metadata().content_id.begin(), package->metadata().content_id.end(),
                  header->begin() + 0x32C)) {
    return Refused(Error(ErrorCode::kIo, "the file changed while it was opened"), path);
  }
  // The constructor is private, which std::make_unique cannot reach, hence the plain new handed
  // straight to the unique_ptr.
  return std::unique_ptr<PackageDevice>(new PackageDevice(std::move(*package), std::move(*header), std::move(observer)));
}

Error PackageDevice::Named(Error error) const { return NamePackage(std::move(error), package_.path()); }

// Builds the record from the file table entry alone, without opening the file. The size is set for
// files only; a directory keeps the default of EntryInfo.
kernel::EntryInfo PackageDevice::Info(const stfs::PackageEntry& entry) const {
  kernel::EntryInfo info;
  info.name = std::string(LastComponent(entry.path));
  if (entry.is_directory) {
    info.attributes = kernel::kFileAttributeDirectory;
  } else {
    info.attributes = kernel::kFileAttributeReadOnly;
    info.size = entry.size;
  }
  info.last_write_time = PackageTimeToFileTime(entry.update_time);
  info.creation_time = info.last_write_time;
  info.last_access_time = PackageTimeToFileTime(entry.access_time);
  return info;
}

fs::path PackageDevice::GetSourcePath() { return package_.path(); }

Expected<kernel::EntryInfo> PackageDevice::GetEntryInfo(std::string_view path) {
  auto entry = package_.Stat(path);
  if (!entry) return std::unexpected(Named(std::move(entry.error())));
  return Info(*entry);
}

Expected<std::vector<kernel::EntryInfo>> PackageDevice::ListEntries(std::string_view directory) {
  auto entries = package_.List(directory);
  if (!entries) return std::unexpected(Named(std::move(entries.error())));
  std::vector<kernel::EntryInfo> out;
  out.reserve(entries->size());
  for (const stfs::PackageEntry& entry : *entries) out.push_back(Info(entry));
  return out;
}

Expected<std::unique_ptr<kernel::IDeviceFile>> PackageDevice::OpenFile(std::string_view path) {
  auto file = package_.OpenFile(path);
  if (!file) return std::unexpected(Named(std::move(file.error())));
  return std::make_unique<PackageDeviceFile>(std::move(*file), package_.path());
}

// Each file is rounded up to whole blocks on its own before adding: 1 byte counts as one block,
// 4097 bytes as two, an empty file as none. Three files of 1 byte therefore take three units, not
// one. The table is walked again on each call.
kernel::DiskSpaceInfo PackageDevice::QueryDiskSpace() {
  uint64_t blocks = 0;
  for (const stfs::PackageEntry& entry : package_.entries()) {
    if (!entry.is_directory) blocks += (entry.size + kBlockBytes - 1) / kBlockBytes;
  }
  kernel::DiskSpaceInfo info;
  // The sum is 64 bits wide and the field 32, so a larger count is held at UINT32_MAX instead of
  // wrapping to a small number.
  info.total_units = static_cast<uint32_t>(std::min<uint64_t>(blocks, UINT32_MAX));
  info.free_units = 0;
  info.sectors_per_unit = kSectorsPerBlock;
  info.bytes_per_sector = kBytesPerSector;
  info.valid = true;
  return info;
}

// The span points into header_ and is valid only while the device lives.
std::span<const uint8_t> PackageDevice::GetHeader() { return header_; }

uint32_t PackageDevice::GetTitleId() { return package_.metadata().title_id; }

uint32_t PackageDevice::GetContentType() { return package_.metadata().content_type; }

// The reader opens STFS volumes only (an SVOD package is refused when opened).
kernel::PackageVolume PackageDevice::GetVolume() { return kernel::PackageVolume::kStfs; }

uint64_t PackageDevice::GetDataSize() { return package_.total_file_size(); }

// Uses the observer given to Open. Setting another one on PackageServices later does not reach a
// device that is already open.
Expected<void> PackageDevice::ExtractTo(const fs::path& destination) {
  auto done = package_.ExtractTo(destination, observer_);
  if (!done) return std::unexpected(Named(std::move(done.error())));
  return {};
}

// --- PackageServices ------------------------------------------------------------------

Expected<PackageSummary> PackageServices::Probe(const fs::path& path) {
  auto header = stfs::ReadPackageHeader(path);
  if (!header) return Refused(std::move(header.error()), path);
  // The label contains path.string(), so a parser message that quotes it already satisfies the
  // search in NamePackage and gets no second prefix.
  auto metadata = stfs::ParsePackageMetadata(*header, fmt::format("package '{}'", path.string()));
  if (!metadata) return Refused(std::move(metadata.error()), path);
  PackageSummary summary;
  // Translates the reader's kind into the kernel's signature. There is no default case: a kind
  // added to the reader without a case here would leave the kLive that PackageSummary starts with.
  switch (metadata->kind) {
    case stfs::PackageKind::kCon: summary.signature = kernel::PackageSignature::kCon; break;
    case stfs::PackageKind::kLive: summary.signature = kernel::PackageSignature::kLive; break;
    case stfs::PackageKind::kPirs: summary.signature = kernel::PackageSignature::kPirs; break;
  }
  summary.title_id = metadata->title_id;
  summary.content_type = metadata->content_type;
  summary.volume_type = metadata->descriptor_type;
  // The array counts from 0 and languages from 1, so index 0 is language 1.
  summary.display_name = metadata->display_names[0];
  return summary;
}

// The callable holds this and goes through OpenPackage each time, so it picks up the observer set
// at the moment of the call, not the one present when Opener ran. The wrapping at the end turns
// the package device pointer into one to its IFileDevice base.
PackageServices::DeviceOpener PackageServices::Opener() {
  return [this](const fs::path& package) -> Expected<std::unique_ptr<kernel::IFileDevice>> {
    auto device = OpenPackage(package);
    if (!device) return std::unexpected(std::move(device.error()));
    return std::unique_ptr<kernel::IFileDevice>(std::move(*device));
  };
}

Expected<kernel::PackageSignature> PackageServices::ProbePackage(const fs::path& path) {
  auto summary = Probe(path);
  if (!summary) return std::unexpected(std::move(summary.error()));
  return summary->signature;
}

// Opens and checks the whole package on each call and keeps nothing afterwards. To read several
// files, OpenPackage does that work once.
Expected<std::vector<uint8_t>> PackageServices::ReadPackageFile(const fs::path& path, std::string_view inner_path) {
  auto package = stfs::OpenPackage(path);
  if (!package) return Refused(std::move(package.error()), path);
  auto bytes = package->ReadFile(inner_path);
  if (!bytes) return Refused(std::move(bytes.error()), path);
  return bytes;
}

Expected<std::unique_ptr<kernel::IPackageDevice>> PackageServices::OpenPackage(const fs::path& path) {
  auto device = PackageDevice::Open(path, extract_observer_);
  if (!device) return std::unexpected(std::move(device.error()));
  return std::unique_ptr<kernel::IPackageDevice>(std::move(*device));
}

Expected<std::unique_ptr<kernel::ITitleData>> PackageServices::ReadTitleData(const uint8_t* resource, uint32_t size) {
  // A null resource is reported as not found before a span is built from it, whatever the size
  // says.
  if (resource == nullptr) return MakeError(ErrorCode::kNotFound, "the title has no data resource");
  return ParseTitleData(std::span<const uint8_t>(resource, size));
}

Expected<std::unique_ptr<kernel::ITitleData>> PackageServices::OpenTitleData(const fs::path& path) {
  auto bytes = platform::ReadHostFile(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto data = ParseTitleData(*bytes);
  // The parser sees bytes and no path, so its error gets the file's name here. A failed read above
  // is passed on as ReadHostFile worded it.
  if (!data) return Refused(std::move(data.error()), path);
  return data;
}

Expected<std::vector<uint8_t>> PackageServices::ReadPackageThumbnail(const fs::path& path) {
  auto header = stfs::ReadPackageHeader(path);
  if (!header) return Refused(std::move(header.error()), path);
  auto metadata = stfs::ParsePackageMetadata(*header, fmt::format("package '{}'", path.string()));
  if (!metadata) return Refused(std::move(metadata.error()), path);
  // The thumbnail is a member of a local object, which a return statement would copy; the explicit
  // move avoids that.
  return std::move(metadata->thumbnail);
}

Expected<std::vector<uint8_t>> PackageServices::ReadPackageHeader(const fs::path& path,
                                                                  const kernel::InstallOptions*) {
  auto header = stfs::ReadPackageHeader(path);
  if (!header) return Refused(std::move(header.error()), path);
  return header;
}

}  // namespace orb::refhost
