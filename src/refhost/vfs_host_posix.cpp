// Host calls of the virtual file system on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <limits>
#include <system_error>
#include <utility>

#include "base/scope_guard.h"
#include "refhost/vfs_host.h"
#include "refhost/vfs_path.h"

namespace orb::refhost::vfs {

namespace {

// Carries out the file system's host calls on Linux, using statx, renameat2 and extended
// attributes besides plain POSIX calls. Apart from the attribute getters, which fall back to 0,
// and IsWithin, which only compares text, the functions return either a result or the errno value
// of the failure. The transfer loops hide interrupted and partial system calls from their callers.
// Apart from the descriptors that UniqueFd owns there is no state, so calls depend on each other
// only through the file system itself.
constexpr const char* kAttributeName = "user.orbxam.attributes";
// The largest offset off_t can hold. Offsets arrive as uint64_t and are checked against it before
// the cast, which could otherwise turn them negative.
constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());

// Must be used right after the failing call, before anything else can overwrite errno.
std::unexpected<int> Errno() { return std::unexpected<int>(errno); }

// A kind that is not recognised keeps the default kOther, and the size is reported only for
// regular files.
HostStat FromStatx(const struct statx& sx) {
  HostStat out;
  const mode_t mode = sx.stx_mode;
  if (S_ISREG(mode)) {
    out.kind = EntryKind::kRegular;
  } else if (S_ISDIR(mode)) {
    out.kind = EntryKind::kDirectory;
  } else if (S_ISLNK(mode)) {
    out.kind = EntryKind::kSymlink;
  }
  out.size = out.kind == EntryKind::kRegular ? sx.stx_size : 0;
  out.owner_writable = (mode & S_IWUSR) != 0;
  out.last_access_time = UnixToFileTime(sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec);
  out.last_write_time = UnixToFileTime(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
  // The mask tells whether the file system supplied a birth time; without that bit the field holds
  // no usable value.
  out.creation_time = (sx.stx_mask & STATX_BTIME) ? UnixToFileTime(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec)
                                                  : out.last_write_time;
  return out;
}

SysResult<HostStat> StatAt(int dirfd, const char* path, int flags) {
  struct statx sx {};
  if (::statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return Errno();
  return FromStatx(sx);
}

// Text that cannot be used counts as no attributes: a negative length from a failed lookup, an
// empty value, no leading digits, or a number beyond 32 bits. The length bounds the parse, because
// the stored text has no terminator.
uint32_t ParseAttributes(const char* text, ssize_t length) {
  if (length <= 0) return 0;
  uint32_t bits = 0;
  const auto [end, ec] = std::from_chars(text, text + length, bits);
  (void)end;
  return ec == std::errc() ? bits : 0;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

SysResult<HostStat> StatPath(const std::filesystem::path& path, bool follow) {
  return StatAt(AT_FDCWD, path.c_str(), follow ? 0 : AT_SYMLINK_NOFOLLOW);
}

// The empty path with AT_EMPTY_PATH makes statx describe the descriptor itself.
SysResult<HostStat> StatFd(int fd) { return StatAt(fd, "", AT_EMPTY_PATH); }

SysResult<UniqueFd> OpenFile(const std::filesystem::path& path, const OpenMode& mode) {
  int flags = O_CLOEXEC | O_NOCTTY;
  flags |= mode.write ? (mode.read ? O_RDWR : O_WRONLY) : O_RDONLY;
  if (mode.create_new) flags |= O_CREAT | O_EXCL;
  if (mode.truncate) flags |= O_TRUNC;
  int fd;
  do {
    // The permission bits matter only when a file is created, and the process umask reduces them
    // further.
    fd = ::open(path.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Errno();
  // Takes ownership before the checks below, so that each early return closes the descriptor.
  UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Errno();
  // The kind is read from the open descriptor, so it belongs to the file actually opened even if
  // the name has changed since. A directory opened for reading only gets this far and is refused
  // here.
  if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
  if (!S_ISREG(st.st_mode)) return std::unexpected(EACCES);
  return owned;
}

SysResult<size_t> ReadAt(int fd, std::span<uint8_t> buffer, uint64_t offset) {
  size_t done = 0;
  // An offset at or beyond kMaxOffset reads nothing and returns 0, just like a read at the end of
  // the file.
  while (done < buffer.size() && offset + done < kMaxOffset) {
    // Asks for at most 1 GiB per call, because Linux transfers slightly less than 2 GiB at once. A
    // read of 2.5 GiB becomes requests of 1, 1 and 0.5 GiB.
    const size_t ask = std::min<uint64_t>({buffer.size() - done, size_t{1} << 30, kMaxOffset - offset - done});
    const ssize_t n = ::pread(fd, buffer.data() + done, ask, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      // An error after some bytes have arrived discards the count; the caller sees only the error.
      return Errno();
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

SysResult<size_t> WriteAt(int fd, std::span<const uint8_t> buffer, uint64_t offset) {
  // The end is checked by subtraction, since offset plus size could wrap. A write that does not
  // fit is refused as a whole, before any byte is written.
  if (offset > kMaxOffset || buffer.size() > kMaxOffset - offset) return std::unexpected(EFBIG);
  size_t done = 0;
  while (done < buffer.size()) {
    const size_t ask = std::min<size_t>(buffer.size() - done, size_t{1} << 30);
    const ssize_t n = ::pwrite(fd, buffer.data() + done, ask, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno();
    }
    // No progress on a non-empty request would repeat forever, so it is reported as an I/O error.
    if (n == 0) return std::unexpected(EIO);
    done += static_cast<size_t>(n);
  }
  return done;
}

SysResult<void> Truncate(int fd, uint64_t size) {
  if (size > kMaxOffset) return std::unexpected(EFBIG);
  for (;;) {
    if (::ftruncate(fd, static_cast<off_t>(size)) == 0) return {};
    if (errno != EINTR) return Errno();
  }
}

SysResult<void> Sync(int fd) {
  for (;;) {
    if (::fsync(fd) == 0) return {};
    if (errno != EINTR) return Errno();
  }
}

SysResult<void> MakeDirectory(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0777) != 0) return Errno();
  return {};
}

SysResult<void> RemoveFile(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return Errno();
  return {};
}

SysResult<void> RemoveDirectory(const std::filesystem::path& path) {
  if (::rmdir(path.c_str()) != 0) {
    const int err = errno;
    // POSIX allows either code for a directory that is not empty; callers see only ENOTEMPTY.
    return std::unexpected(err == EEXIST ? ENOTEMPTY : err);
  }
  return {};
}

// A path that does not exist is no error here and gives a count of 0. On failure, part of the tree
// may already be gone.
SysResult<uint64_t> RemoveTree(const std::filesystem::path& path) {
  std::error_code ec;
  const auto removed = std::filesystem::remove_all(path, ec);
  if (ec) return std::unexpected(ec.value());
  return static_cast<uint64_t>(removed);
}

SysResult<void> Rename(const std::filesystem::path& from, const std::filesystem::path& to, bool replace) {
  if (!replace) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    // These two codes mean that the file system or the kernel does not support the flag. Any other
    // error, EEXIST included, is the real answer.
    if (errno != EINVAL && errno != ENOSYS) return Errno();
    // A file system without no-replace renames: test, then rename.
    struct stat st {};
    // lstat looks at the link itself, so a symbolic link with a missing target still counts as an
    // existing name.
    if (::lstat(to.c_str(), &st) == 0) return std::unexpected(EEXIST);
  }
  if (::rename(from.c_str(), to.c_str()) != 0) return Errno();
  return {};
}

SysResult<std::vector<std::string>> ListDirectory(const std::filesystem::path& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return Errno();
  ScopeGuard close_dir([dir] { ::closedir(dir); });
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) return Errno();
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    // The name is copied because the next readdir may reuse the entry's storage.
    names.emplace_back(name);
  }
  return names;
}

SysResult<void> SetTimes(const std::filesystem::path& path, std::optional<uint64_t> last_access,
                         std::optional<uint64_t> last_write) {
  struct timespec times[2];
  const auto fill = [](struct timespec& ts, std::optional<uint64_t> value) {
    if (!value) {
      ts.tv_sec = 0;
      // Tells utimensat to leave this time as it is; the seconds are then ignored.
      ts.tv_nsec = UTIME_OMIT;
      return;
    }
    const UnixTime t = FileTimeToUnix(*value);
    ts.tv_sec = static_cast<time_t>(t.seconds);
    ts.tv_nsec = static_cast<long>(t.nanoseconds);
  };
  fill(times[0], last_access);
  fill(times[1], last_write);
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return Errno();
  return {};
}

SysResult<void> SetReadOnly(const std::filesystem::path& path, bool read_only) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Errno();
  // Giving write permission back reaches only the owner: 0664 becomes 0444 when read-only and 0644
  // afterwards, not 0664 again.
  const mode_t mode = read_only ? (st.st_mode & ~mode_t{0222}) : (st.st_mode | S_IWUSR);
  if (::chmod(path.c_str(), mode & 07777) != 0) return Errno();
  return {};
}

uint32_t GetStoredAttributes(const std::filesystem::path& path) {
  char text[16];
  return ParseAttributes(text, ::getxattr(path.c_str(), kAttributeName, text, sizeof(text)));
}

uint32_t GetStoredAttributes(int fd) {
  char text[16];
  return ParseAttributes(text, ::fgetxattr(fd, kAttributeName, text, sizeof(text)));
}

SysResult<void> SetStoredAttributes(const std::filesystem::path& path, uint32_t bits) {
  // Zero is stored as the absence of the attribute, which reads back as 0. ENODATA means it was
  // already absent and counts as success.
  if (bits == 0) {
    if (::removexattr(path.c_str(), kAttributeName) != 0 && errno != ENODATA) return Errno();
    return {};
  }
  char text[16];
  // The largest 32-bit value has 10 digits, so it fits the 16 bytes here and in the getters. No
  // terminator is written; the length goes to setxattr instead.
  const auto [end, ec] = std::to_chars(text, text + sizeof(text), bits);
  (void)ec;
  if (::setxattr(path.c_str(), kAttributeName, text, static_cast<size_t>(end - text), 0) != 0) return Errno();
  return {};
}

SysResult<kernel::DiskSpaceInfo> QueryVolume(const std::filesystem::path& path) {
  struct statvfs vs {};
  if (::statvfs(path.c_str(), &vs) != 0) return Errno();
  // Block counts are given in units of f_frsize; f_bsize serves only when that is zero.
  const uint64_t unit = vs.f_frsize != 0 ? vs.f_frsize : vs.f_bsize;
  uint64_t bytes_per_sector = 512;
  // Units that are a multiple of 512 are split into 512-byte sectors, so 4096 gives 8 sectors. Any
  // other non-zero size becomes a single sector of that size.
  if (unit < 512 || unit % 512 != 0) bytes_per_sector = unit == 0 ? 512 : unit;
  uint64_t sectors = unit <= bytes_per_sector ? 1 : unit / bytes_per_sector;
  uint64_t total = vs.f_blocks;
  uint64_t free = vs.f_bavail;
  // Units are 32-bit: a volume too large for them gets larger units.
  while (total > std::numeric_limits<uint32_t>::max() && sectors <= std::numeric_limits<uint32_t>::max() / 2) {
    // Doubling the unit while halving the counts keeps the volume's size, apart from rounding
    // down. With 2^33 blocks of 4096 bytes, two rounds give 2^31 units of 32 sectors, still 32
    // TiB.
    sectors *= 2;
    total /= 2;
    free /= 2;
  }
  kernel::DiskSpaceInfo info;
  // The cap matters when the loop stops because sectors cannot double again. The free count is
  // held to the total, so it cannot exceed it.
  info.total_units = static_cast<uint32_t>(std::min<uint64_t>(total, std::numeric_limits<uint32_t>::max()));
  info.free_units = static_cast<uint32_t>(std::min<uint64_t>(free, info.total_units));
  info.sectors_per_unit = static_cast<uint32_t>(sectors);
  info.bytes_per_sector = static_cast<uint32_t>(bytes_per_sector);
  info.valid = true;
  return info;
}

SysResult<std::filesystem::path> RealPath(const std::filesystem::path& path) {
  std::error_code ec;
  auto resolved = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected(ec.value() != 0 ? ec.value() : ENOENT);
  return resolved;
}

bool IsWithin(const std::filesystem::path& path, const std::filesystem::path& root) {
  const std::string& p = path.native();
  const std::string& r = root.native();
  if (p == r) return true;
  // The root already ends in the separator, so the test below would look one character too far and
  // reject "/etc".
  if (r == "/") return !p.empty() && p[0] == '/';
  // The separator check stops a mere text prefix from matching: for the root "/data/save", the
  // path "/data/save/a" is inside but "/data/saves" is not.
  return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

}  // namespace orb::refhost::vfs
