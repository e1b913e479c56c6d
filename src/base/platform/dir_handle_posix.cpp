// Directory descriptors on POSIX hosts (Linux: statx, renameat2, and /proc/self/fd for
// changing the extended attributes of an entry named relative to a descriptor).
#include "base/platform/dir_handle.h"

#include <dirent.h>
#include <sys/types.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>

namespace orb::platform {

namespace {

// The value under this name is the attribute bits as decimal text, written by the two setters and
// read back through ParseAttributes. The "user." prefix is the namespace Linux leaves to ordinary
// programs. With another name, values already stored would no longer be found.
constexpr const char* kAttributeName = "user.orbxam.attributes";
// Offsets and sizes arrive unsigned and are cast to off_t, so they are held to this bound first; a
// larger value would turn negative in the cast.
constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());

// Takes errno as it stands, so it has to be the first thing done after the failing call. In a
// return statement the value is taken before local descriptors are closed, so their close cannot
// change it.
std::unexpected<int> Errno() { return std::unexpected<int>(errno); }

// A name as a NUL-terminated string; a name with a separator or a NUL is no single entry.
class Name {
 public:
  // Copies the text, because a string_view need not end in a NUL and the system calls need one
  // that does. The name "." passes and means the directory itself.
  explicit Name(std::string_view name) : text_(name) {
    valid_ = !name.empty() && name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
  }
  bool valid() const { return valid_; }
  const char* c_str() const { return text_.c_str(); }

 private:
  std::string text_;
  bool valid_ = false;
};

// Declares `var` in the calling function and leaves that function with EINVAL on a bad name, so it
// fits only functions that return a SysResult. GetStoredAttributesAt returns a plain number and
// therefore makes the test by hand.
#define ORB_CHECK_NAME(var, text)                    \
  const Name var(text);                              \
  if (!var.valid()) return std::unexpected(EINVAL);

SystemTime FromTimestamp(const struct statx_timestamp& ts) { return SystemTime{ts.tv_sec, ts.tv_nsec}; }

// Pipes, sockets and devices all fall through to kOther.
EntryKind KindOfMode(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::kRegular;
  if (S_ISDIR(mode)) return EntryKind::kDirectory;
  if (S_ISLNK(mode)) return EntryKind::kSymlink;
  return EntryKind::kOther;
}

EntryStat FromStatx(const struct statx& sx) {
  EntryStat out;
  const mode_t mode = sx.stx_mode;
  out.kind = KindOfMode(mode);
  // The system also gives a size for directories and links; it is dropped, so a size other than 0
  // means a regular file.
  out.size = out.kind == EntryKind::kRegular ? sx.stx_size : 0;
  out.owner_writable = (mode & S_IWUSR) != 0;
  out.last_access_time = FromTimestamp(sx.stx_atime);
  out.last_write_time = FromTimestamp(sx.stx_mtime);
  // The mask tells which fields the file system really filled in. Without the bit the birth time
  // is left unset rather than reported as 1970.
  out.has_birth_time = (sx.stx_mask & STATX_BTIME) != 0;
  if (out.has_birth_time) out.birth_time = FromTimestamp(sx.stx_btime);
  // Both bits must be present: with only STATX_INO set the masked value differs from the pair, and
  // no identity is reported. Device, inode and change time are thus either filled together or not
  // at all.
  out.has_identity = (sx.stx_mask & (STATX_INO | STATX_CTIME)) == (STATX_INO | STATX_CTIME);
  if (out.has_identity) {
    out.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    out.inode = sx.stx_ino;
    out.change_time = FromTimestamp(sx.stx_ctime);
  }
  return out;
}

// The flags choose what is described: AT_EMPTY_PATH with an empty path means the descriptor
// itself, AT_SYMLINK_NOFOLLOW means a link rather than its target.
SysResult<EntryStat> StatxAt(int dirfd, const char* path, int flags) {
  struct statx sx {};
  if (::statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return Errno();
  return FromStatx(sx);
}

// Repeats an open that a signal interrupted. On failure it returns a negative number with errno
// still set, which the callers read next; `mode` counts only when the flags create a file.
int OpenRetrying(int dirfd, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dirfd, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Takes the result of a getxattr call directly: -1 (failed) and 0 (empty) both give 0, as does
// text that is no number or exceeds 32 bits. The value has no closing NUL, hence the explicit
// length. The largest value, 4294967295, has 10 digits, so the callers' 16-byte buffers hold
// whatever the setters write.
uint32_t ParseAttributes(const char* text, ssize_t length) {
  if (length <= 0) return 0;
  uint32_t bits = 0;
  const auto [end, ec] = std::from_chars(text, text + length, bits);
  (void)end;
  return ec == std::errc() ? bits : 0;
}

// The entry `name` of the directory `dirfd` as a path the extended-attribute calls take: the
// directory part is the descriptor itself, so only the last name is looked up.
std::string EntryPath(int dirfd, const char* name) {
  // Needs at most 27 bytes: 14 for the prefix, 11 for the number, the slash and the NUL.
  char text[64];
  std::snprintf(text, sizeof(text), "/proc/self/fd/%d/", dirfd);
  return std::string(text) + name;
}

// The names of an open directory read from its start, without "." and ".." (the descriptor
// is one of the caller's own: reading moves its position).
// Calls `add(name, d_type)` for every entry but "." and "..".
template <class Add>
SysResult<void> ForEachEntry(int fd, Add&& add) {
  alignas(8) char buffer[32768];  // as much as the C library reads at once
  for (;;) {
    // Returns the number of bytes filled with whole records, and 0 once the end of the directory
    // is reached.
    const ssize_t n = ::getdents64(fd, buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno();
    }
    if (n == 0) return {};
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      // Points into the buffer, which the next read overwrites, so `add` must copy the name if it
      // keeps it.
      const std::string_view name(entry->d_name);
      if (name != "." && name != "..") add(name, entry->d_type);
      // Records vary in length and include padding, so the step comes from the record and not from
      // the length of its name.
      at += entry->d_reclen;
    }
  }
}

// Reads on from the descriptor's current position without going back, so it wants a freshly opened
// directory.
SysResult<std::vector<std::string>> ReadNames(int fd) {
  std::vector<std::string> names;
  auto listed = ForEachEntry(fd, [&](std::string_view name, unsigned char) { names.emplace_back(name); });
  if (!listed) return std::unexpected(listed.error());
  return names;
}


// Removes depth first and counts what went, the entry itself included: a directory holding two
// files and an empty directory gives 1 + 1 + 1 + 1 = 4. Each level keeps one descriptor open. The
// first error other than a vanished child ends the walk, and what was removed by then stays
// removed.
SysResult<uint64_t> RemoveTreeBelow(int dirfd, const char* name) {
  struct stat st {};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Errno();
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dirfd, name, 0) != 0) return Errno();
    return 1;
  }
  // If a link has taken the directory's place since the fstatat, O_NOFOLLOW makes this open fail
  // instead of descending into the link's target.
  const int fd = OpenRetrying(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Errno();
  const UniqueFd directory(fd);
  // All names are collected before the first removal, so the directory is not changed while it is
  // being read.
  auto names = ReadNames(fd);
  if (!names) return std::unexpected(names.error());
  uint64_t removed = 0;
  for (const std::string& child : *names) {
    auto below = RemoveTreeBelow(fd, child.c_str());
    if (below) {
      // A child that is already gone (ENOENT) is what was wanted, so it is passed over without
      // being counted.
      removed += *below;
    } else if (below.error() != ENOENT) {
      return std::unexpected(below.error());
    }
  }
  if (::unlinkat(dirfd, name, AT_REMOVEDIR) != 0) return Errno();
  return removed + 1;
}

// File systems that stamp change times with this kernel's own clock (a file server's come
// from the server's).
bool StampsWithOwnClock(int fd) {
  struct statfs fs {};
  // On failure the answer is false, with which ChangeClockNow offers no time at all.
  if (::fstatfs(fd, &fs) != 0) return false;
  // The type of f_type differs between architectures; the cast gives all the labels one unsigned
  // type to compare with.
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0xF2F52010:  // f2fs
    case 0xCA451A4E:  // bcachefs
      return true;
    default:
      return false;
  }
}

}  // namespace

// Listings read the directory's own descriptor, one at a time: its position is shared by
// every copy of the handle.
struct DirHandle::Listing {
  // Held for a whole listing, since it guards both the descriptor's read position and at_start.
  std::mutex mutex;
  bool at_start = true;  // nothing read yet: no need to go back to the start
};

namespace {

// Calls `add(name, d_type)` for every entry of the handle's directory, read from its start.
template <class Add>
SysResult<void> ListFromStart(int fd, bool& at_start, Add&& add) {
  if (!at_start && ::lseek(fd, 0, SEEK_SET) != 0) return Errno();
  // Cleared before reading, so that a listing that fails half way is still followed by a return to
  // the start.
  at_start = false;
  return ForEachEntry(fd, std::forward<Add>(add));
}

}  // namespace

// --- UniqueFd -----------------------------------------------------------------------------------

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test a self-assignment would close the descriptor and then keep its dead number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

// --- DirHandle ----------------------------------------------------------------------------------

SysResult<DirHandle> DirHandle::Open(const std::filesystem::path& path) {
  // A relative path starts at the working directory. A link as the last part is followed here,
  // unlike in OpenAt, and anything that is not a directory fails with ENOTDIR.
  const int fd = OpenRetrying(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Errno();
  return DirHandle(std::make_shared<UniqueFd>(fd));
}

// The new Listing starts with at_start true, which holds only because the descriptor passed in has
// not been read from yet.
DirHandle::DirHandle(std::shared_ptr<UniqueFd> fd) : fd_(std::move(fd)), listing_(std::make_shared<Listing>()) {}

// An empty handle gives -1, which is not AT_FDCWD: calls on it fail with EBADF and do not fall
// back to the working directory.
int DirHandle::native() const { return fd_ ? fd_->get() : -1; }

SysResult<EntryStat> DirHandle::Stat() const { return StatxAt(native(), "", AT_EMPTY_PATH); }

SysResult<EntryStat> DirHandle::StatAt(std::string_view name) const {
  ORB_CHECK_NAME(n, name);
  return StatxAt(native(), n.c_str(), AT_SYMLINK_NOFOLLOW);
}

SysResult<DirHandle> DirHandle::OpenAt(std::string_view name) const {
  ORB_CHECK_NAME(n, name);
  const int fd = OpenRetrying(native(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Saved first, because the fstatat below may overwrite errno.
    const int err = errno;
    if (err == ENOTDIR) {
      // O_NOFOLLOW with O_DIRECTORY reports a link as no directory: tell the two apart.
      struct stat st {};
      if (::fstatat(native(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return std::unexpected(ELOOP);
      }
    }
    return std::unexpected(err);
  }
  return DirHandle(std::make_shared<UniqueFd>(fd));
}

// Opens regular files only; the kind is checked on the open descriptor, so it is the kind of the
// very file returned.
SysResult<UniqueFd> DirHandle::OpenFileAt(std::string_view name, const FileOpenMode& mode) const {
  ORB_CHECK_NAME(n, name);
  int flags = O_CLOEXEC | O_NOCTTY | O_NOFOLLOW;
  // With neither read nor write asked for, the file is opened for reading.
  flags |= mode.write ? (mode.read ? O_RDWR : O_WRONLY) : O_RDONLY;
  // O_EXCL turns an existing name, even a dangling link, into EEXIST.
  if (mode.create_new) flags |= O_CREAT | O_EXCL;
  if (mode.truncate) flags |= O_TRUNC;
  // The permissions matter only when a file is created, and the process umask still takes bits
  // away from them.
  const int fd = OpenRetrying(native(), n.c_str(), flags, static_cast<mode_t>(mode.permissions & 07777));
  if (fd < 0) return Errno();
  // Owned from here on, so the refusals below close the descriptor.
  UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Errno();
  // A directory can be opened for reading without an error, so it has to be turned away here.
  if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
  if (!S_ISREG(st.st_mode)) return std::unexpected(EACCES);
  return owned;
}

SysResult<size_t> DirHandle::ReadStartAt(std::string_view name, std::span<uint8_t> buffer) const {
  ORB_CHECK_NAME(n, name);
  // Non-blocking, so that a FIFO at the name cannot hold the open.
  const int fd = OpenRetrying(native(), n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Errno();
  const UniqueFd file(fd);
  // Fills the buffer as far as the file reaches; a count below the buffer's size means the file
  // ended there.
  return ReadFileAt(fd, buffer, 0);
}

SysResult<std::vector<std::string>> DirHandle::ListAt() const {
  // A handle without listing state has no directory to read.
  if (!listing_) return std::unexpected(EBADF);
  std::vector<std::string> names;
  // Two listings at once through copies of the handle would move the one shared position and each
  // get only part of the names.
  const std::lock_guard lock(listing_->mutex);
  auto listed = ListFromStart(native(), listing_->at_start,
                              [&](std::string_view name, unsigned char) { names.emplace_back(name); });
  if (!listed) return std::unexpected(listed.error());
  return names;
}

SysResult<std::vector<ListedEntry>> DirHandle::ListEntriesAt() const {
  if (!listing_) return std::unexpected(EBADF);
  const int fd = native();
  std::vector<ListedEntry> entries;
  const std::lock_guard lock(listing_->mutex);
  auto listed = ListFromStart(fd, listing_->at_start, [&](std::string_view name, unsigned char type) {
    ListedEntry& entry = entries.emplace_back();
    entry.name = std::string(name);
    // The type in the directory record usually saves a stat for each entry; only file systems that
    // leave it unknown pay for one.
    switch (type) {
      case DT_REG: entry.kind = EntryKind::kRegular; break;
      case DT_DIR: entry.kind = EntryKind::kDirectory; break;
      case DT_LNK: entry.kind = EntryKind::kSymlink; break;
      case DT_UNKNOWN: {
        struct stat st {};
        // An entry that went meanwhile is left out.
        if (::fstatat(fd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          // The entry was appended before its kind was known, so it is taken off again.
          entries.pop_back();
          return;
        }
        entry.kind = KindOfMode(st.st_mode);
        break;
      }
      default: entry.kind = EntryKind::kOther; break;
    }
  });
  if (!listed) return std::unexpected(listed.error());
  return entries;
}

// Names here keep their case: the entry named is the one spelt so.
SysResult<std::string> DirHandle::StoredNameAt(std::string_view name) const { return std::string(name); }

SysResult<std::string> DirHandle::ReadLinkAt(std::string_view name) const {
  ORB_CHECK_NAME(n, name);
  std::string text(256, '\0');
  for (;;) {
    const ssize_t length = ::readlinkat(native(), n.c_str(), text.data(), text.size());
    if (length < 0) return Errno();
    // readlinkat cuts a long text silently and adds no NUL, so a completely filled buffer may mean
    // a cut one. A text of exactly 256 bytes is therefore read again into 512, where 256 < 512
    // proves it whole.
    if (static_cast<size_t>(length) < text.size()) {
      text.resize(static_cast<size_t>(length));
      return text;
    }
    // The buffer doubles from 256 up to 65536; a text that fills even that is refused.
    if (text.size() >= 65536) return std::unexpected(ENAMETOOLONG);
    text.resize(text.size() * 2);
  }
}

SysResult<void> DirHandle::MkdirAt(std::string_view name) const {
  ORB_CHECK_NAME(n, name);
  // The umask narrows these permissions. An existing entry of whatever kind gives EEXIST.
  if (::mkdirat(native(), n.c_str(), 0777) != 0) return Errno();
  return {};
}

SysResult<void> DirHandle::UnlinkAt(std::string_view name) const {
  ORB_CHECK_NAME(n, name);
  if (::unlinkat(native(), n.c_str(), 0) != 0) return Errno();
  return {};
}

SysResult<void> DirHandle::RmdirAt(std::string_view name) const {
  ORB_CHECK_NAME(n, name);
  if (::unlinkat(native(), n.c_str(), AT_REMOVEDIR) != 0) {
    const int err = errno;
    // POSIX allows either code for a directory that still has entries; callers get to see only
    // ENOTEMPTY.
    return std::unexpected(err == EEXIST ? ENOTEMPTY : err);
  }
  return {};
}

SysResult<uint64_t> DirHandle::RemoveTreeAt(std::string_view name) const {
  ORB_CHECK_NAME(n, name);
  return RemoveTreeBelow(native(), n.c_str());
}

SysResult<void> DirHandle::RenameAt(std::string_view from, const DirHandle& to_directory, std::string_view to,
                                    bool replace) const {
  ORB_CHECK_NAME(f, from);
  ORB_CHECK_NAME(t, to);
  const int to_fd = to_directory.native();
  if (!replace) {
    // The kernel tests for the target and renames in one step, which is why this call is tried
    // first.
    if (::renameat2(native(), f.c_str(), to_fd, t.c_str(), RENAME_NOREPLACE) == 0) return {};
    // EINVAL is the answer of a file system that does not know the flag, ENOSYS that of a kernel
    // without the call. Other errors, EEXIST among them, are final.
    if (errno != EINVAL && errno != ENOSYS) return Errno();
    // A file system without no-replace renames: test, then rename.
    struct stat st {};
    if (::fstatat(to_fd, t.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return std::unexpected(EEXIST);
  }
  if (::renameat(native(), f.c_str(), to_fd, t.c_str()) != 0) return Errno();
  return {};
}

SysResult<void> DirHandle::SetTimesAt(std::string_view name, std::optional<SystemTime> last_access,
                                      std::optional<SystemTime> last_write) const {
  ORB_CHECK_NAME(n, name);
  struct timespec times[2];
  const auto fill = [](struct timespec& ts, std::optional<SystemTime> value) {
    if (!value) {
      ts.tv_sec = 0;
      // Tells the kernel to leave this time as it is; the seconds beside it are then ignored.
      ts.tv_nsec = UTIME_OMIT;
      return;
    }
    ts.tv_sec = static_cast<time_t>(value->seconds);
    ts.tv_nsec = static_cast<long>(value->nanoseconds);
  };
  // The order is fixed by utimensat: access time first, then modification time.
  fill(times[0], last_access);
  fill(times[1], last_write);
  if (::utimensat(native(), n.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return Errno();
  return {};
}

SysResult<void> DirHandle::SetReadOnlyAt(std::string_view name, bool read_only) const {
  ORB_CHECK_NAME(n, name);
  struct stat st {};
  if (::fstatat(native(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Errno();
  if (S_ISLNK(st.st_mode)) return std::unexpected(ELOOP);
  // Read-only takes the write bit from everyone, but undoing it gives it back to the owner alone:
  // 0664 becomes 0444 and then 0644.
  const mode_t mode = read_only ? (st.st_mode & ~mode_t{0222}) : (st.st_mode | S_IWUSR);
  // st_mode also holds the file type, so only the permission bits are passed on.
  if (::fchmodat(native(), n.c_str(), mode & 07777, AT_SYMLINK_NOFOLLOW) != 0) return Errno();
  return {};
}

// Returns 0 for a bad name, a failed open or a missing attribute alike; ReadStoredAttributesAt is
// the call that reports errors.
uint32_t DirHandle::GetStoredAttributesAt(std::string_view name) const {
  const Name n(name);
  if (!n.valid()) return 0;
  char text[16];
  // The entry itself, opened without following a link (and without waiting on a pipe).
  const int fd = OpenRetrying(native(), n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != EACCES) return 0;
    // Not readable: through the descriptor's path instead (slower, needs no permission).
    const std::string path = EntryPath(native(), n.c_str());
    return ParseAttributes(text, ::lgetxattr(path.c_str(), kAttributeName, text, sizeof(text)));
  }
  const uint32_t bits = ParseAttributes(text, ::fgetxattr(fd, kAttributeName, text, sizeof(text)));
  ::close(fd);
  return bits;
}

SysResult<StoredAttributesRead> DirHandle::ReadStoredAttributesAt(std::string_view name) const {
  ORB_CHECK_NAME(n, name);
  const int fd = OpenRetrying(native(), n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Errno();
  const UniqueFd file(fd);
  StoredAttributesRead out;
  // The facts first: a change between the two moves the change time past the one kept.
  auto stat = StatxAt(fd, "", AT_EMPTY_PATH);
  if (!stat) return std::unexpected(stat.error());
  out.stat = *stat;
  char text[16];
  const ssize_t length = ::fgetxattr(fd, kAttributeName, text, sizeof(text));
  // No such attribute, or a file system without them, counts as nothing stored: ParseAttributes
  // turns the -1 into 0 bits. Other failures are reported, so that they are not taken for 0.
  if (length < 0 && errno != ENODATA && errno != ENOTSUP) return Errno();
  out.bits = ParseAttributes(text, length);
  return out;
}

std::optional<SystemTime> DirHandle::ChangeClockNow() const {
  // Where another machine's clock may stamp the changes, this clock says nothing about them, so no
  // time is given.
  if (!StampsWithOwnClock(native())) return std::nullopt;
  // The kernel stamps changes with its coarse clock (or finer, never earlier).
  struct timespec now {};
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return std::nullopt;
  return SystemTime{now.tv_sec, now.tv_nsec};
}

SysResult<void> DirHandle::SetStoredAttributesAt(std::string_view name, uint32_t bits) const {
  ORB_CHECK_NAME(n, name);
  // For "." the path ends in the slash, as in "/proc/self/fd/7/". That slash makes the kernel go
  // through the descriptor's link to the directory; without it the calls below, which do not
  // follow a last link, would act on the link in /proc.
  const std::string path = std::string_view(n.c_str()) == "." ? EntryPath(native(), "") : EntryPath(native(), n.c_str());
  // Zero is stored as no attribute at all, which the getters also read as 0; removing one that is
  // not there counts as done.
  if (bits == 0) {
    if (::lremovexattr(path.c_str(), kAttributeName) != 0 && errno != ENODATA) return Errno();
    return {};
  }
  char text[16];
  // Cannot run out of room, as 32 bits need at most 10 digits. No NUL is written, so the length
  // comes from `end`: 33 is stored as two bytes.
  const auto [end, ec] = std::to_chars(text, text + sizeof(text), bits);
  (void)ec;
  if (::lsetxattr(path.c_str(), kAttributeName, text, static_cast<size_t>(end - text), 0) != 0) return Errno();
  return {};
}

// Syncing the directory makes its entries durable, such as a file just created or renamed in it.
SysResult<void> DirHandle::Sync() const { return SyncFile(native()); }

SysResult<VolumeSpace> DirHandle::QueryVolume() const {
  struct statvfs vs {};
  if (::fstatvfs(native(), &vs) != 0) return Errno();
  VolumeSpace out;
  // The block counts below are in units of f_frsize, so f_bsize serves only where that is 0.
  out.unit_bytes = vs.f_frsize != 0 ? vs.f_frsize : vs.f_bsize;
  out.total_units = vs.f_blocks;
  // Counts the blocks an ordinary user may fill, without those reserved for root.
  out.free_units = vs.f_bavail;
  return out;
}

// --- open files ---------------------------------------------------------------------------------

SysResult<size_t> ReadFileAt(int fd, std::span<uint8_t> buffer, uint64_t offset) {
  size_t done = 0;
  // Ends at a full buffer, the end of the file or the largest offset, so a short count is no
  // error.
  while (done < buffer.size() && offset + done < kMaxOffset) {
    // Asks for at most 1 GiB at a time; a buffer of 3 GiB takes at least three rounds.
    const size_t ask = std::min<uint64_t>({buffer.size() - done, size_t{1} << 30, kMaxOffset - offset - done});
    const ssize_t n = ::pread(fd, buffer.data() + done, ask, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes read in earlier rounds are not reported when a later one fails.
      return Errno();
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

SysResult<size_t> WriteFileAt(int fd, std::span<const uint8_t> buffer, uint64_t offset) {
  // The first test keeps the subtraction from wrapping, and the subtraction avoids a sum of offset
  // and size that could overflow.
  if (offset > kMaxOffset || buffer.size() > kMaxOffset - offset) return std::unexpected(EFBIG);
  size_t done = 0;
  while (done < buffer.size()) {
    const size_t ask = std::min<size_t>(buffer.size() - done, size_t{1} << 30);
    const ssize_t n = ::pwrite(fd, buffer.data() + done, ask, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno();
    }
    // No progress without an error would otherwise repeat for ever.
    if (n == 0) return std::unexpected(EIO);
    done += static_cast<size_t>(n);
  }
  return done;
}

SysResult<void> TruncateFile(int fd, uint64_t size) {
  if (size > kMaxOffset) return std::unexpected(EFBIG);
  for (;;) {
    // A larger size extends the file with zeros.
    if (::ftruncate(fd, static_cast<off_t>(size)) == 0) return {};
    if (errno != EINTR) return Errno();
  }
}

SysResult<void> SyncFile(int fd) {
  for (;;) {
    if (::fsync(fd) == 0) return {};
    if (errno != EINTR) return Errno();
  }
}

SysResult<EntryStat> StatFile(int fd) { return StatxAt(fd, "", AT_EMPTY_PATH); }

SysResult<uint32_t> FilePermissions(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Errno();
  return static_cast<uint32_t>(st.st_mode & 07777);
}

uint32_t GetStoredAttributes(int fd) {
  char text[16];
  return ParseAttributes(text, ::fgetxattr(fd, kAttributeName, text, sizeof(text)));
}

SysResult<void> SetStoredAttributes(int fd, uint32_t bits) {
  if (bits == 0) {
    if (::fremovexattr(fd, kAttributeName) != 0 && errno != ENODATA) return Errno();
    return {};
  }
  char text[16];
  const auto [end, ec] = std::to_chars(text, text + sizeof(text), bits);
  (void)ec;
  if (::fsetxattr(fd, kAttributeName, text, static_cast<size_t>(end - text), 0) != 0) return Errno();
  return {};
}

SysResult<std::filesystem::path> RealPath(const std::filesystem::path& path) {
  std::error_code ec;
  auto resolved = std::filesystem::canonical(path, ec);
  // An error must not carry 0, which would read as success.
  if (ec) return std::unexpected(ec.value() != 0 ? ec.value() : ENOENT);
  return resolved;
}

}  // namespace orb::platform
