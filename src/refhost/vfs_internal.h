#pragma once
// Pieces shared by the virtual file system's sources: mounts, resolved paths, host lookups
// and the file objects.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/file_system.h"
#include "refhost/vfs_host.h"
#include "refhost/vfs_path.h"

namespace orb::refhost::vfs {

using EventSignaler = std::function<void(uint32_t event_handle)>;

struct Mount {
  std::string device_path;              // normal form, "\Device\Content\1\"
  std::vector<std::string> components;  // of device_path
  kernel::MountSource source = kernel::MountSource::kDirectory;
  std::filesystem::path host_path;  // as ListMounts reports it
  // Directory mounts: the mounted directory and its layers, symbolic links resolved.
  std::filesystem::path root;
  std::vector<std::filesystem::path> layers;
  // Read-only mounts (package or device).
  std::shared_ptr<kernel::IFileDevice> device;

  bool read_only() const { return device != nullptr; }
};

// A guest path resolved to a mounted device.
struct Resolved {
  std::shared_ptr<const Mount> mount;
  std::vector<std::string> components;  // below the device's root, ".." applied
  std::string guest;                    // the path as the caller gave it
  std::string device_path;              // the device form, as HostFile::GetPath reports it
};

// An entry walked to on a host directory tree.
struct DiskLookup {
  std::filesystem::path root;      // the tree walked (mount root or layer)
  std::filesystem::path path;      // host path of the entry (existing spelling where found)
  std::string name;                // the entry's own name ("" for the root)
  bool parent_exists = true;       // every directory on the way exists
  std::optional<HostStat> stat;    // symbolic links followed; none when the entry is missing
  bool in_layer = false;
};

// Walks `components` below `root`, resolving letter case and checking symbolic links; an
// escape fails with kStatusAccessDenied.
Expected<DiskLookup> LookupOnDisk(const std::filesystem::path& root, std::span<const std::string> components,
                                  std::string_view guest);
// The first layer that holds the entry, else the mount root.
Expected<DiskLookup> LookupLayered(const Mount& mount, std::span<const std::string> components,
                                   std::string_view guest);

// An errno as the file system's error, naming the guest path.
Error SysError(int err, std::string_view guest, std::string_view what);
inline std::unexpected<Error> FailSys(int err, std::string_view guest, std::string_view what) {
  return std::unexpected<Error>(SysError(err, guest, what));
}

// Facts of a host entry as EntryInfo.
kernel::EntryInfo ToEntryInfo(const HostStat& stat, std::string name, uint32_t stored_attributes);
// The entries of host directories merged (first of names equal ignoring case wins), symbolic
// links that leave their tree left out.
struct DirectoryRef {
  std::filesystem::path root;
  std::filesystem::path path;
};
Expected<std::vector<kernel::EntryInfo>> ListDisk(std::span<const DirectoryRef> directories, std::string_view guest);

// What every file object knows of itself.
struct FileContext {
  uint32_t access = 0;
  std::string path;  // device form
  std::string name;  // the entry's own name
  std::shared_ptr<const EventSignaler> signaler;
};

// Whether the access bits allow reading, writing or truncating.
bool AllowsRead(uint32_t access);
bool AllowsWrite(uint32_t access);
bool AllowsTruncate(uint32_t access);

std::unique_ptr<kernel::HostFile> MakeDiskFile(UniqueFd fd, FileContext context);
std::unique_ptr<kernel::HostFile> MakeDeviceFile(std::shared_ptr<kernel::IFileDevice> device,
                                                 std::unique_ptr<kernel::IDeviceFile> file, kernel::EntryInfo info,
                                                 FileContext context);

// Where a directory object lists from and reports its facts from.
class DirectorySource {
 public:
  virtual ~DirectorySource() = default;
  virtual Expected<std::vector<kernel::EntryInfo>> List() = 0;
  virtual Expected<kernel::EntryInfo> Info() = 0;
};
std::unique_ptr<DirectorySource> MakeDiskDirectorySource(std::vector<DirectoryRef> directories, std::string name,
                                                         std::string guest);
std::unique_ptr<DirectorySource> MakeDeviceDirectorySource(std::shared_ptr<kernel::IFileDevice> device,
                                                           std::string relative);
std::unique_ptr<kernel::HostFile> MakeDirectoryFile(std::unique_ptr<DirectorySource> source, FileContext context);

// A device object's error with its not-found kinds turned into the statuses.
Error DeviceError(Error error, uint32_t not_found_status);

}  // namespace orb::refhost::vfs
