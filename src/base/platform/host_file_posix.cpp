// Host file access on POSIX systems.
#if !defined(_WIN32)

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/host_file.h"
#include "base/platform/temporary_names.h"
#include "base/scope_guard.h"
#include "base/string_util.h"
#include "base/platform/remove_tree.h"

namespace orb::platform {

namespace {

std::string ErrnoText(int err) { return std::generic_category().message(err); }

std::unexpected<Error> IoError(std::string_view what, const std::filesystem::path& path, int err) {
  return MakeError(ErrorCode::kIo, fmt::format("{} {}: {}", what, path.native(), ErrnoText(err)),
                   static_cast<uint32_t>(err));
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Close(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now; returns the errno of a failed close, else 0.
  int Close() {
    if (fd_ < 0) return 0;
    const int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

int OpenRetrying(const char* path, int flags, mode_t mode = 0) {
  for (;;) {
    const int fd = ::open(path, flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// Writes all of `bytes`, returning 0 or the errno of the failure.
int WriteAll(int fd, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const size_t chunk = std::min<size_t>(bytes.size() - done, size_t{1} << 30);
    const ssize_t n = ::write(fd, bytes.data() + done, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

int FsyncRetrying(int fd) {
  for (;;) {
    if (::fsync(fd) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

uint64_t CurrentProcessId() { return static_cast<uint64_t>(::getpid()); }

size_t SweepStaleTemporaries(const std::filesystem::path& directory) {
  size_t removed = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(directory, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    const std::optional<uint64_t> owner = TemporaryOwner(name);
    if (!owner || *owner > 0x7FFFFFFF) continue;  // no process id this host can have
    // Ours, or another process's that still runs: in use.
    if (*owner == CurrentProcessId()) continue;
    if (*owner > 0 && (::kill(static_cast<pid_t>(*owner), 0) == 0 || errno != ESRCH)) continue;
    if (auto count = RemoveTree(it->path()); count && *count > 0) ++removed;
  }
  return removed;
}

Expected<std::vector<uint8_t>> ReadHostFile(const std::filesystem::path& path, uint64_t offset, uint64_t length) {
  Fd fd(OpenRetrying(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) {
      return MakeError(ErrorCode::kNotFound, fmt::format("no such file {}", path.native()),
                       static_cast<uint32_t>(err));
    }
    return IoError("cannot open", path, err);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return IoError("cannot stat", path, errno);
  }
  if (S_ISDIR(st.st_mode)) {
    return IoError("cannot read", path, EISDIR);
  }

  std::vector<uint8_t> out;
  constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());
  if (offset >= kMaxOffset) {
    return out;  // past the end of any file
  }
  // Never read at an offset that does not fit off_t.
  const uint64_t want = std::min<uint64_t>(length == 0 ? std::numeric_limits<uint64_t>::max() : length,
                                     kMaxOffset - offset);
  // Reads at `at` into `dst`; returns the byte count (0 at end of file) or -1 with errno set.
  const auto read_at = [&fd](uint8_t* dst, size_t n, uint64_t at) -> ssize_t {
    for (;;) {
      const ssize_t got = ::pread(fd.get(), dst, n, static_cast<off_t>(at));
      if (got >= 0 || errno != EINTR) return got;
    }
  };

  uint64_t total = 0;
  // A regular file's size says how much to expect: read that straight into place.
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > offset) {
    out.resize(static_cast<size_t>(std::min<uint64_t>(want, static_cast<uint64_t>(st.st_size) - offset)));
    while (total < out.size()) {
      const ssize_t n = read_at(out.data() + total, out.size() - total, offset + total);
      if (n < 0) return IoError("cannot read", path, errno);
      if (n == 0) {
        out.resize(static_cast<size_t>(total));  // the file shrank meanwhile
        return out;
      }
      total += static_cast<uint64_t>(n);
    }
  }
  // Then read on until end of file: the file may have grown, or be a kind whose size is not
  // known in advance.
  uint8_t chunk[1 << 14];
  while (total < want) {
    const size_t ask = static_cast<size_t>(std::min<uint64_t>(sizeof(chunk), want - total));
    const ssize_t n = read_at(chunk, ask, offset + total);
    if (n < 0) return IoError("cannot read", path, errno);
    if (n == 0) break;
    out.insert(out.end(), chunk, chunk + n);
    total += static_cast<uint64_t>(n);
  }
  return out;
}

Expected<void> WriteHostFile(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  if (!path.has_filename()) {
    return MakeError(ErrorCode::kIo, fmt::format("cannot write {}: not a file name", path.native()), EINVAL);
  }
  const std::filesystem::path directory = path.has_parent_path() ? path.parent_path() : ".";

  // A temporary name in the same directory, so that the rename cannot cross file systems.
  // The pid keeps processes apart and the counter keeps threads apart; O_EXCL catches
  // leftovers of a crashed run that happened to have the same pid.
  std::filesystem::path temp;
  Fd fd;
  int create_error = 0;
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    temp = directory / MakeTemporaryName(path.filename().native());
    fd = Fd(OpenRetrying(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    create_error = fd ? 0 : errno;
    if (create_error != EEXIST) break;
  }
  if (!fd) {
    return IoError("cannot create temporary file for", path, create_error);
  }
  ScopeGuard remove_temp([&temp] { ::unlink(temp.c_str()); });

  // An existing file keeps its permissions.
  struct stat old {};
  if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    (void)::fchmod(fd.get(), old.st_mode & 07777);
  }

  if (const int err = WriteAll(fd.get(), bytes)) {
    return IoError("cannot write", temp, err);
  }
  if (const int err = FsyncRetrying(fd.get())) {
    return IoError("cannot flush", temp, err);
  }
  if (const int err = fd.Close()) {
    return IoError("cannot close", temp, err);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return IoError("cannot replace", path, errno);
  }
  remove_temp.Dismiss();

  // Make the rename itself durable. The new content is already in place, so a directory
  // that cannot be flushed (some file systems refuse) is not reported as a failure.
  Fd dir(OpenRetrying(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) {
    (void)FsyncRetrying(dir.get());
  }
  return {};
}

std::filesystem::path ResolveEntryCase(const std::filesystem::path& directory, std::string_view name) {
  std::filesystem::path exact = directory / string::to_path(name);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return exact;
  }
  struct stat st {};
  if (::lstat(exact.c_str(), &st) == 0) {
    return exact;
  }
  const std::filesystem::path scan_dir = directory.empty() ? std::filesystem::path(".") : directory;
  DIR* dir = ::opendir(scan_dir.c_str());
  if (!dir) {
    return exact;
  }
  ScopeGuard close_dir([dir] { ::closedir(dir); });
  // Several entries may differ only in case; take the first in byte order so the answer
  // does not depend on the order the directory lists them in.
  std::optional<std::string> best;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view candidate(entry->d_name);
    if (candidate == "." || candidate == "..") continue;
    if (!string::utf8_equal_case(candidate, name)) continue;
    if (!best || candidate < *best) best = std::string(candidate);
  }
  return best ? directory / *best : exact;
}

}  // namespace orb::platform

#endif  // !_WIN32
