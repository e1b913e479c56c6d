#pragma once
// The reference host's virtual file system: devices mounted on host directories (or on
// read-only device objects such as packages) under device paths, symbolic links such as
// "game:" or "save:" to them, and the file objects behind the title's file handles.
//
//   VirtualFileSystem vfs;
//   vfs.MountDirectory("\\Device\\Game\\", workdir / "game");
//   vfs.CreateLink("game:", "\\Device\\Game\\");
//   auto file = vfs.OpenFile("game:\\maps\\level1.bin", {.desired_access = kernel::kAccessGenericRead});
//
// Guest paths. "link:\a\b" (a link name and its ':') or "\Device\...\a\b" (a device path);
// '/' and '\' both separate. Link names, device paths and entry names compare ignoring case:
// each component is matched against the real entries of its host directory (an exact match
// wins, else the first that matches in byte order), and a created entry takes the spelling of
// an existing one that matches, else the guest's spelling. See vfs_path.h for the name rules.
// Names that begin with ".orbxam-tmp." (any letter case) are the host's temporaries: guests
// never see them in a listing, and a path that names one is refused as an invalid name
// (0xC0000033) by every operation, whether or not it exists.
//
// Confinement. A guest path never leaves the directory its device is mounted on: a ".." that
// would climb above the device's root (or above a link's target) is refused, "." is dropped,
// and a symbolic link on the host disk is followed only when it resolves inside the mount
// (a dangling one is refused too). Paths are walked one name at a time, each directory
// opened relative to the one before and no link followed by the system: a link is read and
// its target walked the same way, so an entry swapped for a link between two steps is seen,
// never followed blindly. A drive letter, a NUL or other control character, or a name
// ending in a dot or a space is refused as an invalid name. A host-absolute path such as
// "/etc/passwd" is a device path that names no mounted device.
//
// Errors. The mount and link operations (Mount, Unmount, MountDevice, CreateLink,
// RemoveLink) fail with plain kinds: kAlreadyExists, kNotFound, kInvalidArgument,
// kNotSupported. Everything that resolves a guest path, and the file objects, fail with an
// NTSTATUS (kind kConsoleCode, so orb::kernel::ToXStatus gives it back) and a message naming
// the path; FileErrorKind maps it back to a kind:
//   0xC0000034 STATUS_OBJECT_NAME_NOT_FOUND  the entry is missing                 kNotFound
//   0xC000003A STATUS_OBJECT_PATH_NOT_FOUND  a directory on the way is missing,   kNotFound
//                                            or the path names no mounted device
//   0xC0000035 STATUS_OBJECT_NAME_COLLISION  create of an existing entry          kAlreadyExists
//   0xC0000022 STATUS_ACCESS_DENIED          leaving the mount, writing a         kAccessDenied
//                                            read-only device or layer, data
//                                            access the handle was not opened for
//   0xC00000BA STATUS_FILE_IS_A_DIRECTORY    file asked for, directory found      kAccessDenied
//   0xC0000103 STATUS_NOT_A_DIRECTORY        directory asked for, file found      kInvalidArgument
//   0xC0000033 STATUS_OBJECT_NAME_INVALID    a name breaks the name rules         kInvalidArgument
//   0xC000000D STATUS_INVALID_PARAMETER      bad request, seek before the start   kInvalidArgument
//   0xC0000010 STATUS_INVALID_DEVICE_REQUEST data transfer on a directory         kInvalidArgument
//   0xC00000D4 STATUS_NOT_SAME_DEVICE        rename across devices                kInvalidArgument
//   0xC0000106 STATUS_NAME_TOO_LONG          the host refuses the name's length   kInvalidArgument
//   0xC00000BB STATUS_NOT_SUPPORTED          the host cannot keep an attribute    kNotSupported
//   0xC0000101 STATUS_DIRECTORY_NOT_EMPTY    DeleteEntry of a non-empty directory kBusy
//   0xC0000011 STATUS_END_OF_FILE            kernel-style read at the end         kIo
//   0xC000007F STATUS_DISK_FULL              the host volume is full              kIo
// Other host failures are kIo with the system's text and errno in `value`; errors of a
// device object pass through (its kNotFound becomes one of the two not-found statuses).
//
// Directory mounts. Files are real host files: reads and writes go straight to the host
// disk, times are the host's (the creation time is the birth time where the host keeps one,
// else the last write time; it cannot be changed). The read-only attribute of a file is its
// lack of write permission; hidden, archive and a directory's read-only bit are kept in the
// extended attribute "user.orbxam.attributes". Layers (MountRequest::layers) are looked up
// before the mounted directory for opens without write access, entry facts and listings
// (a listing merges them, the first of equal names wins); an entry found in a layer cannot be
// written, truncated, renamed or deleted (kStatusAccessDenied), and new entries go to the
// mounted directory.
//
// Content items (MountRequest::content_item). A file opened with kOverwrite or kOverwriteIf
// is not truncated in place: its new content goes to a shadow file beside it (a temporary
// name), which replaces the file whole - flushed, renamed over it, the directory flushed -
// when the last handle of that open closes, or earlier at CommitPendingWrites. Until then
// other opens see the old file (or none, for a file that did not exist), reads through the
// handle its own writes. A write after a commit starts a new shadow from the committed
// content. A commit that fails leaves the old file and removes the shadow at close. Other
// dispositions write in place.
//
// Read-only mounts. A package file (MountRequest::from_package) is opened by the package
// opener that the host sets (none set: kNotSupported); MountDevice takes any IFileDevice.
// Opens that write, truncate or create fail with STATUS_ACCESS_DENIED (disposition kOpenIf
// opens an existing entry); so do rename, delete and SetEntryInfo.
//
// Thread safety: the mount and link tables are guarded by a shared mutex that is never held
// during host file work; each file object serialises its own position and listing. Files
// stay usable after their device is unmounted, until closed.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/file_system.h"

namespace orb::refhost {

namespace vfs {
struct Mount;
struct Resolved;
class PendingWrites;
class StoredAttributeCache;
}  // namespace vfs

// The kind an error of the file system stands for (see the table above); errors of other
// kinds give their own kind.
ErrorCode FileErrorKind(const Error& error);

class VirtualFileSystem final : public kernel::IFileSystem {
 public:
  // Opens a package file as a read-only device (the host wires IPackageServices::OpenPackage).
  using PackageOpener =
      std::function<Expected<std::unique_ptr<kernel::IFileDevice>>(const std::filesystem::path& package)>;
  // Sets a kernel event of the object table by handle (the host wires IObjectTable::SetEvent).
  using EventSignaler = std::function<void(uint32_t event_handle)>;

  VirtualFileSystem();
  ~VirtualFileSystem() override;
  VirtualFileSystem(const VirtualFileSystem&) = delete;
  VirtualFileSystem& operator=(const VirtualFileSystem&) = delete;

  // Host side. Both setters take effect for mounts and opens that follow.
  void SetPackageOpener(PackageOpener opener);
  void SetEventSignaler(EventSignaler signaler);
  // Mounts a host directory under a device path (Mount with a plain directory request).
  Expected<void> MountDirectory(std::string_view device_path, const std::filesystem::path& host_directory);

  // kernel::IFileSystem. Mount: a host path that is a directory (also through a symbolic
  // link) is mounted as a directory whatever the request's flags say; any other existing
  // file is opened with the package opener when from_package is set, else refused with
  // kInvalidArgument. Layers are for directory mounts only.
  Expected<void> Mount(const kernel::MountRequest& request) override;
  Expected<void> Unmount(std::string_view device_path) override;
  Expected<void> MountDevice(std::string_view device_path, std::unique_ptr<kernel::IFileDevice> device) override;
  // The target is a device path (mounted or not, possibly a directory below a device's root);
  // it is kept, and reported by ResolveLink, in normal form ("\Device\Content\1\").
  Expected<void> CreateLink(std::string_view link_name, std::string_view target_device_path) override;
  Expected<void> RemoveLink(std::string_view link_name) override;
  std::optional<std::string> ResolveLink(std::string_view link_name) override;
  Expected<std::string> ResolvePath(std::string_view path) override;
  Expected<std::filesystem::path> GetHostPath(std::string_view path) override;
  Expected<std::unique_ptr<kernel::HostFile>> OpenFile(std::string_view path,
                                                       const kernel::FileOpenRequest& request) override;
  Expected<void> RenameEntry(std::string_view from, std::string_view to, bool replace_existing) override;
  // The root of a device reports the name "".
  Expected<kernel::EntryInfo> GetEntryInfo(std::string_view path) override;
  Expected<std::vector<kernel::EntryInfo>> FindEntries(std::string_view base, std::string_view pattern) override;
  // A creation time cannot be set on this host: an update that carries one fails with
  // kNotSupported and changes nothing.
  Expected<void> SetEntryInfo(std::string_view path, const kernel::EntryUpdate& update) override;
  // The root of a device is never deleted (kStatusAccessDenied).
  Expected<void> DeleteEntry(std::string_view path) override;
  Expected<uint64_t> DeleteTree(std::string_view path) override;
  std::vector<kernel::MountInfo> ListMounts() override;
  // The volume of the device's mount (a path that need not exist; not valid on no mount).
  kernel::DiskSpaceInfo QueryDiskSpace(std::string_view path) override;
  // Any path on a mount (a link name such as "save:" or a device path) names the files at
  // and below it.
  Expected<void> CommitPendingWrites(std::string_view path) override;

 private:
  Expected<vfs::Resolved> Resolve(std::string_view path) const;
  Expected<void> Insert(std::shared_ptr<vfs::Mount> mount);

  struct Link {
    std::string name;    // as created
    std::string target;  // normal device path form
  };

  mutable std::shared_mutex mutex_;
  std::vector<std::shared_ptr<vfs::Mount>> mounts_;  // few: searched in order
  std::vector<Link> links_;
  PackageOpener package_opener_;
  std::shared_ptr<const EventSignaler> signaler_;
  std::unique_ptr<vfs::PendingWrites> pending_;
  std::shared_ptr<vfs::StoredAttributeCache> attributes_;  // of listings
};

}  // namespace orb::refhost
