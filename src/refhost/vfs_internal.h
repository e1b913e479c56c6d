#pragma once
// Pieces shared by the virtual file system's sources: mounts, resolved paths, host lookups
// and the file objects.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/platform/dir_handle.h"
#include "host/file_system.h"
#include "refhost/vfs_attribute_cache.h"
#include "refhost/vfs_path.h"

namespace orb::refhost::vfs {

using EventSignaler = std::function<void(uint32_t event_handle)>;
using platform::DirHandle;
using platform::EntryKind;
using platform::UniqueFd;

// Facts of a host entry, times as FILETIMEs (creation is the birth time where the host keeps
// one, else the last write time).
struct HostStat {
  EntryKind kind = EntryKind::kOther;
  uint64_t size = 0;
  bool owner_writable = true;
  uint64_t creation_time = 0;
  uint64_t last_access_time = 0;
  uint64_t last_write_time = 0;
};
HostStat ToHostStat(const platform::EntryStat& stat);

struct Mount {
  std::string device_path;              // normal form, "\Device\Content\1\"
  std::vector<std::string> components;  // of device_path
  kernel::MountSource source = kernel::MountSource::kDirectory;
  std::filesystem::path host_path;  // as ListMounts reports it
  // Directory mounts: the mounted directory and its layers, symbolic links resolved.
  std::filesystem::path root;
  std::vector<std::filesystem::path> layers;
  // A content item: files replaced by an open are written aside and put in place at once.
  bool content_item = false;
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

// A directory reached from the root of a tree (a mount root or a layer), with every directory
// on the way held open: the symbolic links of the tree are resolved against these, never by
// path.
struct DirChain {
  std::filesystem::path root;
  std::vector<DirHandle> handles;  // the root first; back() is the directory itself
  std::vector<std::string> names;  // the names below the root, one per handle after the first

  const DirHandle& dir() const { return handles.back(); }
  void Push(DirHandle handle, std::string name) {
    handles.push_back(std::move(handle));
    names.push_back(std::move(name));
  }
};

// An entry walked to on a host directory tree. The entry is `entry` of `chain.dir()` ("."
// for the root of the tree); when it is a symbolic link, `target_chain` and `target_entry`
// are where it leads (else they are the entry itself).
struct DiskLookup {
  std::filesystem::path root;      // the tree walked (mount root or layer)
  std::filesystem::path path;      // host path of the entry as named (existing spelling where found)
  std::string name;                // the entry's own name ("" for the root)
  bool parent_exists = true;       // every directory on the way exists (chain and entry are set)
  std::optional<HostStat> stat;    // symbolic links followed; none when the entry is missing
  bool in_layer = false;
  bool is_link = false;
  DirChain chain;
  std::string entry;
  DirChain target_chain;
  std::string target_entry;
};

// Walks `components` below `root`, resolving letter case and checking symbolic links; an
// escape fails with kStatusAccessDenied.
Expected<DiskLookup> LookupOnDisk(const std::filesystem::path& root, std::span<const std::string> components,
                                  std::string_view guest);
// The first layer that holds the entry, else the mount root.
Expected<DiskLookup> LookupLayered(const Mount& mount, std::span<const std::string> components,
                                   std::string_view guest);
// The directory an existing lookup found (its target, for a link), opened.
platform::SysResult<DirChain> OpenFoundDirectory(const DiskLookup& found);

// An errno as the file system's error, naming the guest path.
Error SysError(int err, std::string_view guest, std::string_view what);
inline std::unexpected<Error> FailSys(int err, std::string_view guest, std::string_view what) {
  return std::unexpected<Error>(SysError(err, guest, what));
}

// The space of a volume in the units DiskSpaceInfo reports.
kernel::DiskSpaceInfo ToDiskSpace(const platform::VolumeSpace& volume);

// Facts of a host entry as EntryInfo.
kernel::EntryInfo ToEntryInfo(const HostStat& stat, std::string name, uint32_t stored_attributes);
// The entries of host directories merged (first of names equal ignoring case wins), symbolic
// links that leave their tree and the host's temporaries left out.
// The stored attributes of unchanged files come from `cache` where one is given.
using DirectoryRef = DirChain;
Expected<std::vector<kernel::EntryInfo>> ListDisk(std::span<const DirectoryRef> directories, std::string_view guest,
                                                  StoredAttributeCache* cache);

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

// A file of a content item opened to be replaced: its writes go to a shadow file beside it,
// which is put in place of the file (flushed, renamed over it, the directory flushed) by
// Commit and when the last handle closes. A commit that fails leaves the file as it was.
struct PendingWrite {
  std::mutex mutex;
  UniqueFd fd;                          // the shadow while pending, then the file itself
  DirHandle directory;                  // holds the file and its shadow
  std::string name;                     // the file's name in `directory`
  std::string shadow;                   // the shadow's name; empty when nothing is pending
  std::vector<std::string> components;  // the file's device path, for commits by device
  std::string path;                     // device form, for messages

  Expected<void> Commit();
};
std::unique_ptr<kernel::HostFile> MakeShadowFile(std::shared_ptr<PendingWrite> pending, FileContext context);

// The pending writes of the files still open.
class PendingWrites {
 public:
  void Add(const std::shared_ptr<PendingWrite>& pending);
  // Those of files at or below a device path (its components, compared ignoring case).
  std::vector<std::shared_ptr<PendingWrite>> Under(std::span<const std::string> components);

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<PendingWrite>> entries_;
};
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
                                                         std::string guest,
                                                         std::shared_ptr<StoredAttributeCache> cache);
std::unique_ptr<DirectorySource> MakeDeviceDirectorySource(std::shared_ptr<kernel::IFileDevice> device,
                                                           std::string relative);
std::unique_ptr<kernel::HostFile> MakeDirectoryFile(std::unique_ptr<DirectorySource> source, FileContext context);

// A device object's error with its not-found kinds turned into the statuses.
Error DeviceError(Error error, uint32_t not_found_status);

}  // namespace orb::refhost::vfs
