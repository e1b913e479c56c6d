#pragma once
// The host's virtual file system: devices mounted under device paths, symbolic links to them,
// and the open files behind the title's file handles.
//
// Paths handed to the file system are the guest's own strings (8-bit, UTF-8 on the host side):
// device prefixes such as game: or save:, backslashes or slashes, any letter case. The file
// system resolves them; callers do no translation of their own.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orb::kernel {

// Win32 file attribute bits as EntryInfo::attributes carries them.
inline constexpr uint32_t kFileAttributeReadOnly = 0x00000001;
inline constexpr uint32_t kFileAttributeHidden = 0x00000002;
inline constexpr uint32_t kFileAttributeDirectory = 0x00000010;
inline constexpr uint32_t kFileAttributeArchive = 0x00000020;
inline constexpr uint32_t kFileAttributeNormal = 0x00000080;

// One file or directory. Times are FILETIMEs (100-ns ticks since 1601-01-01 UTC); 0 when the
// host does not know one.
struct EntryInfo {
  std::string name;  // the entry's own name, without its directory
  uint32_t attributes = 0;
  uint64_t size = 0;  // 0 for a directory
  uint64_t creation_time = 0;
  uint64_t last_access_time = 0;
  uint64_t last_write_time = 0;
};

// What QueryDiskSpace reports for the volume that holds a path. `valid` is false when the
// path's volume is unknown; the other fields are then 0.
struct DiskSpaceInfo {
  uint32_t total_units = 0;  // allocation units of the volume
  uint32_t free_units = 0;
  uint32_t sectors_per_unit = 0;
  uint32_t bytes_per_sector = 0;
  bool valid = false;
};

// Creation disposition of an open, in NT numbering.
enum class CreateDisposition : uint8_t {
  kOpen = 1,         // open an existing entry; a missing one fails (kNotFound)
  kCreate = 2,       // create a new entry; an existing one fails (kAlreadyExists)
  kOpenIf = 3,       // open, or create when missing
  kOverwrite = 4,    // open an existing file and truncate it; a missing one fails
  kOverwriteIf = 5,  // truncate when present, else create
};

// NT access bits of FileOpenRequest::desired_access (the generic bits are accepted too).
inline constexpr uint32_t kAccessReadData = 0x00000001;
inline constexpr uint32_t kAccessWriteData = 0x00000002;
inline constexpr uint32_t kAccessAppendData = 0x00000004;
inline constexpr uint32_t kAccessDelete = 0x00010000;
inline constexpr uint32_t kAccessGenericAll = 0x10000000;
inline constexpr uint32_t kAccessGenericExecute = 0x20000000;
inline constexpr uint32_t kAccessGenericWrite = 0x40000000;
inline constexpr uint32_t kAccessGenericRead = 0x80000000;

// How IFileSystem::OpenFile opens or creates an entry.
//
// `directory` (0 or 1) asks for a directory: opening a file then fails, and a created entry is
// a directory (disposition kCreate with `directory` set is how a directory is made). `file`
// (0 or 1) asks for a non-directory: opening a directory then fails. With neither set, either
// kind opens. Access 0 opens without data access (a directory being listed, a file being
// inspected); reads and writes are checked against the access at each call.
struct FileOpenRequest {
  CreateDisposition disposition = CreateDisposition::kOpen;
  uint32_t desired_access = 0;
  uint8_t directory = 0;
  uint8_t file = 0;
};
static_assert(sizeof(CreateDisposition) == 1);

// A request to mount host storage under a device path (for example "\Device\Content\1\").
struct MountRequest {
  std::string device_path;
  // True when host_path is not a plain directory: a package file, read through the host's
  // package services and mounted read-only.
  bool from_package = false;
  std::filesystem::path host_path;
  // True when host_path is a plain directory (a symbolic link or junction does not count).
  bool is_directory = false;
  // Further host directories layered over host_path: a name is looked up in these first, in
  // order, then in host_path. Layers are read-only; writes go to host_path. Content mounts
  // leave this empty.
  std::vector<std::filesystem::path> layers;
  // True for a content item (a title's saved game, for one): a file that an open replaces or
  // truncates is written aside and put in place whole, so that a crash leaves the old file or
  // the new one, never a mix (see IFileSystem::CommitPendingWrites).
  bool content_item = false;
};

// Changes to an entry's recorded facts; absent fields stay as they are.
struct EntryUpdate {
  std::optional<uint32_t> attributes;  // only the read-only, hidden and archive bits are set
  std::optional<uint64_t> creation_time;
  std::optional<uint64_t> last_access_time;
  std::optional<uint64_t> last_write_time;
};

enum class MountSource : uint8_t {
  kDirectory = 0,  // a host directory
  kPackage = 1,    // a package file read through the package services
  kDevice = 2,     // a device object handed to MountDevice
};

// One mounted device as ListMounts reports it.
struct MountInfo {
  std::string device_path;
  MountSource source = MountSource::kDirectory;
  std::filesystem::path host_path;  // empty for a device without a host path
  bool read_only = false;
};

// The origin of a seek, in Win32 numbering.
enum class SeekOrigin : uint32_t {
  kBegin = 0,
  kCurrent = 1,
  kEnd = 2,
};

// The offset argument of HostFile::Read and HostFile::Write that means "at the current
// position, and advance it".
inline constexpr int64_t kCurrentPosition = -1;

// An open file or directory of the virtual file system. The object table owns it once it has a
// guest handle (IObjectTable::CreateFileHandle); the title's file handles and the host's own
// kernel file calls then share it. Operations on one file may come from several threads at
// once; the file serialises them itself.
class HostFile {
 public:
  virtual ~HostFile() = default;
  // slot 1: the desired access it was opened with.
  virtual uint32_t GetAccess() = 0;
  // slot 2: whether it is a directory.
  virtual bool IsDirectory() = 0;
  // slot 3: its facts as they are now (name, attributes, size, times).
  virtual Expected<EntryInfo> GetEntryInfo() = 0;
  // slot 4: writes buffered data through to the host disk.
  virtual Expected<void> Flush() = 0;
  // slot 5: reads up to buffer.size() bytes at `offset` into a host buffer; the current
  // position does not move. 0 bytes at or past the end of the file.
  virtual Expected<size_t> ReadAt(std::span<uint8_t> buffer, uint64_t offset) = 0;
  // slot 6: writes the buffer at `offset` (extending the file as needed); the current position
  // does not move.
  virtual Expected<size_t> WriteAt(std::span<const uint8_t> buffer, uint64_t offset) = 0;
  // slot 7: the kernel-style read behind ReadFile. Reads up to buffer.size() bytes at `offset`,
  // or at the current position when `offset` is kCurrentPosition; the current position then
  // ends after the bytes read. `event`: a kernel event handle of the object table that is set
  // when the transfer has ended, 0 for none. `end_is_success`: true answers a read at or past
  // the end of the file with 0 bytes (Win32 behaviour); false fails it with the NTSTATUS
  // STATUS_END_OF_FILE (kernel behaviour). The read completes before the call returns.
  virtual Expected<uint32_t> Read(std::span<uint8_t> buffer, int64_t offset, uint32_t event,
                                  bool end_is_success) = 0;
  // slot 8: the kernel-style write behind WriteFile; `offset` and `event` as for Read. The write
  // completes before the call returns.
  virtual Expected<uint32_t> Write(std::span<const uint8_t> buffer, int64_t offset, uint32_t event) = 0;
  // slot 9: moves the current position; the new position. A position before the start of the
  // file fails (kInvalidArgument) and leaves the position alone; one past the end is allowed.
  virtual Expected<uint64_t> Seek(int64_t distance, SeekOrigin origin) = 0;
  // slot 10: makes the current position the end of the file (truncating or extending it).
  virtual Expected<void> SetEndOfFile() = 0;
  // slot 11: starts (or restarts) a listing of a directory with a name pattern; '*' matches
  // any run of characters, '?' exactly one, compared ignoring case. An empty pattern is "*".
  virtual void SetFindPattern(std::string_view pattern) = 0;
  // slot 12: the next entry of the listing that matches the pattern, in the order the host
  // lists them; none when the listing is over (or this is not a directory). The entries "." and
  // ".." are not listed.
  virtual std::optional<EntryInfo> FindNext() = 0;
  // slot 13: size in bytes (0 for a directory).
  virtual uint64_t GetSize() = 0;
  // slot 14: the path it was opened under, resolved to its device: links and device prefixes
  // expanded, separators as backslashes, for example "\Device\Content\1\saves\slot0.dat".
  // Files under a link's target are found by comparing this path with the target.
  virtual std::string GetPath() = 0;
};

// A file of a read-only device, as IFileDevice::OpenFile hands it out. The virtual file system
// builds its HostFile (position, listing, path) on top of it.
class IDeviceFile {
 public:
  virtual ~IDeviceFile() = default;
  // slot 1
  virtual uint64_t GetSize() = 0;
  // slot 2: reads up to buffer.size() bytes at `offset`; 0 bytes at or past the end.
  virtual Expected<size_t> ReadAt(std::span<uint8_t> buffer, uint64_t offset) = 0;
};

// A read-only device that the virtual file system mounts under a device path (a package file,
// for one). Paths are relative to the device's root: components separated by backslashes or
// slashes, no leading separator, compared ignoring case; "" is the root directory.
// A device may be used from several threads at once.
class IFileDevice {
 public:
  virtual ~IFileDevice() = default;
  // slot 1: the host file the device reads, empty when there is none.
  virtual std::filesystem::path GetSourcePath() = 0;
  // slot 2: facts of an entry; the root's name is "".
  virtual Expected<EntryInfo> GetEntryInfo(std::string_view path) = 0;
  // slot 3: the entries of a directory, in the device's own order.
  virtual Expected<std::vector<EntryInfo>> ListEntries(std::string_view directory) = 0;
  // slot 4: opens a file for reading; a directory fails with kInvalidArgument.
  virtual Expected<std::unique_ptr<IDeviceFile>> OpenFile(std::string_view path) = 0;
  // slot 5: the space of the device as a volume (total: its data, free: none).
  virtual DiskSpaceInfo QueryDiskSpace() = 0;
};

// The host's virtual file system ("file_system" of the XAMKernelInterfaces bundle).
//
// Device paths are names such as "\Device\Content\1\" (backslashes, a trailing backslash,
// compared ignoring case). A link name such as "save:" or "game:" stands for a device path:
// a guest path "save:\file.dat" is the device path's "file.dat". No path leaves its mount
// (a ".." that would climb above the device's root is refused). Every operation may be called
// from any thread.
//
// Failures of the operations that take a guest path (ResolvePath to QueryDiskSpace) and of
// HostFile carry the console's NTSTATUS where one fits (kind kConsoleCode, so that ToXStatus
// hands it to the title); an error kind named below then stands for its status: kNotFound for
// STATUS_OBJECT_NAME_NOT_FOUND or STATUS_OBJECT_PATH_NOT_FOUND, kAlreadyExists for
// STATUS_OBJECT_NAME_COLLISION, kAccessDenied for STATUS_ACCESS_DENIED, kBusy for
// STATUS_DIRECTORY_NOT_EMPTY, kInvalidArgument for STATUS_INVALID_PARAMETER.
class IFileSystem {
 public:
  virtual ~IFileSystem() = default;
  // slot 1: mounts a host directory or package file under a device path. A device path that is
  // already mounted fails with kAlreadyExists; a missing host path with kNotFound.
  virtual Expected<void> Mount(const MountRequest& request) = 0;
  // slot 2: unmounts a device path (unknown: kNotFound). Files already open on it keep working
  // until closed; links to it stay and resolve to nothing until it is mounted again.
  virtual Expected<void> Unmount(std::string_view device_path) = 0;
  // slot 3: mounts a device object under a device path; the file system owns it until the
  // path is unmounted (Unmount) and the last file open on it is closed.
  virtual Expected<void> MountDevice(std::string_view device_path, std::unique_ptr<IFileDevice> device) = 0;
  // slot 4: links a name (for example "save:") to a device path. An existing link of that name
  // fails with kAlreadyExists. Link names are compared ignoring case.
  virtual Expected<void> CreateLink(std::string_view link_name, std::string_view target_device_path) = 0;
  // slot 5: removes a link (unknown: kNotFound).
  virtual Expected<void> RemoveLink(std::string_view link_name) = 0;
  // slot 6: the device path a link stands for, none for an unknown link.
  virtual std::optional<std::string> ResolveLink(std::string_view link_name) = 0;
  // slot 7: a path resolved to its device as HostFile::GetPath reports it, without touching
  // the entry (it need not exist). A path on no mount fails with kNotFound.
  virtual Expected<std::string> ResolvePath(std::string_view path) = 0;
  // slot 8: the host file or directory behind a path on a directory mount (the entry need not
  // exist); a path on a package or device mount fails with kNotSupported.
  virtual Expected<std::filesystem::path> GetHostPath(std::string_view path) = 0;
  // slot 9: opens, or creates, a file or directory (see FileOpenRequest). A package or device
  // mount refuses creating and writing requests with kAccessDenied.
  virtual Expected<std::unique_ptr<HostFile>> OpenFile(std::string_view path, const FileOpenRequest& request) = 0;
  // slot 10: renames or moves an entry within one device; an existing destination fails with
  // kAlreadyExists unless `replace_existing` (a directory is never replaced).
  virtual Expected<void> RenameEntry(std::string_view from, std::string_view to, bool replace_existing) = 0;
  // slot 11: facts of a file or directory (missing: kNotFound).
  virtual Expected<EntryInfo> GetEntryInfo(std::string_view path) = 0;
  // slot 12: the entries of the directory `base` whose names match `pattern` ('*' any run of
  // characters, '?' exactly one, compared ignoring case), in the order the host lists them.
  // A missing base fails with kNotFound; no match is an empty list.
  virtual Expected<std::vector<EntryInfo>> FindEntries(std::string_view base, std::string_view pattern) = 0;
  // slot 13: changes an entry's attributes or times.
  virtual Expected<void> SetEntryInfo(std::string_view path, const EntryUpdate& update) = 0;
  // slot 14: deletes a file or an empty directory (a non-empty one fails with kBusy, a
  // missing entry with kNotFound).
  virtual Expected<void> DeleteEntry(std::string_view path) = 0;
  // slot 15: deletes a file or a directory with everything below it; the number of entries
  // removed.
  virtual Expected<uint64_t> DeleteTree(std::string_view path) = 0;
  // slot 16: every mounted device path, sorted by device path.
  virtual std::vector<MountInfo> ListMounts() = 0;
  // slot 17: space of the volume that holds a path (not valid for a path on no mount).
  virtual DiskSpaceInfo QueryDiskSpace(std::string_view path) = 0;
  // slot 18: puts in place the replacing writes still pending on the open files at or below a
  // path of a content item mount (see MountRequest::content_item), durably; the first
  // failure, after trying them all. A path on no mount fails with kNotFound.
  virtual Expected<void> CommitPendingWrites(std::string_view path) = 0;
};

}  // namespace orb::kernel
