#pragma once
// Directory descriptors: entries named relative to an open directory, one name at a time, so
// that what a caller looked at is what it then opens, changes or removes. A name given to these
// calls is a single component (no separator) and a symbolic link at that name is never
// followed: opening one fails with ELOOP, and the facts reported are the link's own.
//
// Failures are the system's error numbers (errno values on POSIX hosts).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/api.h"

namespace orb::platform {

template <class T>
using SysResult = std::expected<T, int>;

// An open file descriptor, closed when destroyed.
class ORBBASE_API UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

enum class EntryKind : uint8_t { kRegular, kDirectory, kSymlink, kOther };

struct SystemTime {
  int64_t seconds = 0;      // since 1970-01-01 UTC
  int64_t nanoseconds = 0;  // 0 .. 999999999
};

struct EntryStat {
  EntryKind kind = EntryKind::kOther;
  uint64_t size = 0;  // 0 for anything but a regular file
  bool owner_writable = true;
  bool has_birth_time = false;
  SystemTime birth_time;
  SystemTime last_access_time;
  SystemTime last_write_time;
  // Which file this is and when its inode last changed (contents, permissions, extended
  // attributes: every change moves the change time), where the host tells them.
  bool has_identity = false;
  uint64_t device = 0;
  uint64_t inode = 0;
  SystemTime change_time;
};

// The stored attributes of an entry with the facts of the very file they were read from, taken
// before they were read.
struct StoredAttributesRead {
  uint32_t bits = 0;
  EntryStat stat;
};

struct FileOpenMode {
  bool read = false;
  bool write = false;
  bool create_new = false;  // create, failing with EEXIST when the name exists (also as a link)
  bool truncate = false;
  uint32_t permissions = 0666;  // of a created file, before the process's creation mask
};

// Space of a volume in allocation units.
struct VolumeSpace {
  uint64_t unit_bytes = 0;
  uint64_t total_units = 0;
  uint64_t free_units = 0;  // available to this process
};

// A directory entry as the listing gives it: its name and kind (the kind of a symbolic link is
// kSymlink, never its target's).
struct ListedEntry {
  std::string name;
  EntryKind kind = EntryKind::kOther;
};

// An open directory. Copies share the descriptor, which is closed with the last of them.
class ORBBASE_API DirHandle {
 public:
  DirHandle() = default;
  // Opens a directory by host path (symbolic links on the way are followed: the path is the
  // host's own, not a title's).
  static SysResult<DirHandle> Open(const std::filesystem::path& path);

  bool valid() const { return fd_ != nullptr; }
  int native() const;

  // The directory's own facts.
  SysResult<EntryStat> Stat() const;
  // Facts of an entry ("." is the directory itself).
  SysResult<EntryStat> StatAt(std::string_view name) const;
  // Opens a directory entry; a symbolic link fails with ELOOP, anything else that is no
  // directory with ENOTDIR.
  SysResult<DirHandle> OpenAt(std::string_view name) const;
  // Opens a regular file: a directory fails with EISDIR, a symbolic link with ELOOP, anything
  // else that is no regular file with EACCES.
  SysResult<UniqueFd> OpenFileAt(std::string_view name, const FileOpenMode& mode) const;
  // Reads the start of the file `name` into `buffer` with no look at the entry beforehand: the
  // byte count (short only at the end of the file). A symbolic link fails with ELOOP, a
  // directory with EISDIR, anything that cannot be read at an offset with its read error.
  SysResult<size_t> ReadStartAt(std::string_view name, std::span<uint8_t> buffer) const;
  // The name of the existing entry `name` as the directory spells it: on a host whose names
  // ignore letter case the entry found may be spelt otherwise; elsewhere `name` itself.
  SysResult<std::string> StoredNameAt(std::string_view name) const;
  // Entry names in the order the host lists them, without "." and "..".
  // Listings of one directory (also by its copies, from any thread) take turns on its descriptor.
  SysResult<std::vector<std::string>> ListAt() const;
  // The same with each entry's kind, taken from the listing itself (an entry is looked at on
  // its own only where the file system's listing does not tell the kind).
  SysResult<std::vector<ListedEntry>> ListEntriesAt() const;
  // The text of a symbolic link.
  SysResult<std::string> ReadLinkAt(std::string_view name) const;
  SysResult<void> MkdirAt(std::string_view name) const;
  // Removes a file or a symbolic link (never a directory).
  SysResult<void> UnlinkAt(std::string_view name) const;
  // Removes an empty directory (one with entries fails with ENOTEMPTY).
  SysResult<void> RmdirAt(std::string_view name) const;
  // Removes a file, a link or a directory with everything below it, never following a link;
  // the number of entries removed.
  SysResult<uint64_t> RemoveTreeAt(std::string_view name) const;
  // Renames `from` of this directory to `to` of `to_directory`; replace = false fails with
  // EEXIST when `to` exists.
  SysResult<void> RenameAt(std::string_view from, const DirHandle& to_directory, std::string_view to,
                           bool replace) const;
  // Changes the access and write times of an entry (absent ones stay).
  SysResult<void> SetTimesAt(std::string_view name, std::optional<SystemTime> last_access,
                             std::optional<SystemTime> last_write) const;
  // Takes every write permission of an entry away, or gives the owner write permission back.
  SysResult<void> SetReadOnlyAt(std::string_view name, bool read_only) const;
  // The small number kept in the entry's extended attribute "user.orbxam.attributes"; 0 when
  // there is none or the host keeps no extended attributes.
  uint32_t GetStoredAttributesAt(std::string_view name) const;
  // The same read from the opened file together with that file's facts, so that the bits may
  // be kept for as long as the file's change time stays; fails where the file could not be
  // opened and read (the bits of a file without the attribute are 0).
  SysResult<StoredAttributesRead> ReadStoredAttributesAt(std::string_view name) const;
  // Now, on the clock the file system of this directory stamps change times with, where that
  // clock is this host's own (a change made after this call carries a change time at or after
  // the value returned); none where change times come from elsewhere (a file server) or cannot
  // be told apart this way.
  std::optional<SystemTime> ChangeClockNow() const;
  // Stores it (0 removes the attribute).
  SysResult<void> SetStoredAttributesAt(std::string_view name, uint32_t bits) const;
  // Writes the directory's entries through to the disk.
  SysResult<void> Sync() const;
  SysResult<VolumeSpace> QueryVolume() const;

 private:
  struct Listing;
  explicit DirHandle(std::shared_ptr<UniqueFd> fd);
  std::shared_ptr<UniqueFd> fd_;
  std::shared_ptr<Listing> listing_;  // the turn of listings on the descriptor's position
};

// Transfers on an open file; short counts only at the end of the file.
ORBBASE_API SysResult<size_t> ReadFileAt(int fd, std::span<uint8_t> buffer, uint64_t offset);
ORBBASE_API SysResult<size_t> WriteFileAt(int fd, std::span<const uint8_t> buffer, uint64_t offset);
ORBBASE_API SysResult<void> TruncateFile(int fd, uint64_t size);
ORBBASE_API SysResult<void> SyncFile(int fd);
ORBBASE_API SysResult<EntryStat> StatFile(int fd);
// The permission bits of an open file, as FileOpenMode::permissions takes them.
ORBBASE_API SysResult<uint32_t> FilePermissions(int fd);
ORBBASE_API uint32_t GetStoredAttributes(int fd);
ORBBASE_API SysResult<void> SetStoredAttributes(int fd, uint32_t bits);

// The path with every symbolic link resolved; fails when some part does not exist.
ORBBASE_API SysResult<std::filesystem::path> RealPath(const std::filesystem::path& path);

}  // namespace orb::platform
