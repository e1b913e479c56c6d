#pragma once
// The operating-system calls behind the virtual file system's directory mounts, kept in one
// place so that a port touches this file only. Failures are errno values; the file system
// turns them into its own errors.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/file_system.h"

namespace orb::refhost::vfs {

template <class T>
using SysResult = std::expected<T, int>;  // the error is an errno value

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

enum class EntryKind : uint8_t { kRegular, kDirectory, kSymlink, kOther };

struct HostStat {
  EntryKind kind = EntryKind::kOther;
  uint64_t size = 0;
  bool owner_writable = true;
  uint64_t creation_time = 0;  // FILETIMEs; creation is the birth time where the host keeps one,
  uint64_t last_access_time = 0;  // else the last write time
  uint64_t last_write_time = 0;
};

// follow = false reports a symbolic link itself.
SysResult<HostStat> StatPath(const std::filesystem::path& path, bool follow);
SysResult<HostStat> StatFd(int fd);

struct OpenMode {
  bool read = false;
  bool write = false;
  bool create_new = false;  // create, failing with EEXIST when the name exists (also as a link)
  bool truncate = false;
};
// Opens a regular file (a name that is no regular file fails: EISDIR for a directory, EACCES
// for anything else that is no regular file).
SysResult<UniqueFd> OpenFile(const std::filesystem::path& path, const OpenMode& mode);

// Positional transfers; short counts only at the end of the file.
SysResult<size_t> ReadAt(int fd, std::span<uint8_t> buffer, uint64_t offset);
SysResult<size_t> WriteAt(int fd, std::span<const uint8_t> buffer, uint64_t offset);
SysResult<void> Truncate(int fd, uint64_t size);
SysResult<void> Sync(int fd);

SysResult<void> MakeDirectory(const std::filesystem::path& path);
SysResult<void> RemoveFile(const std::filesystem::path& path);
SysResult<void> RemoveDirectory(const std::filesystem::path& path);
// Removes a file or a directory with everything below it (symbolic links are removed, never
// followed); the number of entries removed.
SysResult<uint64_t> RemoveTree(const std::filesystem::path& path);
// replace = false fails with EEXIST when `to` exists.
SysResult<void> Rename(const std::filesystem::path& from, const std::filesystem::path& to, bool replace);

// Entry names of a directory in the order the host lists them, without "." and "..".
SysResult<std::vector<std::string>> ListDirectory(const std::filesystem::path& path);

// Changes the access and write times (absent ones stay).
SysResult<void> SetTimes(const std::filesystem::path& path, std::optional<uint64_t> last_access,
                         std::optional<uint64_t> last_write);
// Removes every write permission (read_only) or gives the owner write permission back.
SysResult<void> SetReadOnly(const std::filesystem::path& path, bool read_only);

// Attribute bits the host has no place for (hidden, archive, and read-only of a directory),
// kept in an extended attribute of the entry. Reading gives 0 when there is none or the host
// keeps no extended attributes.
uint32_t GetStoredAttributes(const std::filesystem::path& path);
uint32_t GetStoredAttributes(int fd);
SysResult<void> SetStoredAttributes(const std::filesystem::path& path, uint32_t bits);

SysResult<kernel::DiskSpaceInfo> QueryVolume(const std::filesystem::path& path);

// The path with every symbolic link resolved; fails when some part does not exist.
SysResult<std::filesystem::path> RealPath(const std::filesystem::path& path);
// Whether `path` is `root` or below it (both resolved paths).
bool IsWithin(const std::filesystem::path& path, const std::filesystem::path& root);

}  // namespace orb::refhost::vfs
