/*
 * Implements the shared read handle and the exclusively created output file on POSIX descriptors.
 * Open and Create yield an object that owns one descriptor; a move hands it on and leaves -1
 * behind, and Close or the destructor gives it back. The positional calls carry their own offset
 * and share no file position, while Write advances the descriptor's own. ErrnoError turns a
 * reported errno into the error's code and text.
 */
#include "base/platform/positional_file.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "base/string_util.h"

namespace orb::platform {
namespace {

std::string Quoted(const std::filesystem::path& path) { return "'" + string::PathToUTF8(path) + "'"; }

Error ErrnoError(const std::string& what, int error) {
  ErrorCode code = ErrorCode::kIo;
  if (error == ENOENT || error == ENOTDIR) code = ErrorCode::kNotFound;
  if (error == EEXIST) code = ErrorCode::kAlreadyExists;
  if (error == EACCES || error == EPERM) code = ErrorCode::kAccessDenied;
  return Error(code, what + ": " + std::strerror(error));
}

}  // namespace

Expected<ReadOnlyFile> ReadOnlyFile::Open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ErrnoError("cannot open " + Quoted(path), errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, since close may overwrite errno.
    int error = errno;
    ::close(fd);
    return std::unexpected(ErrnoError("cannot stat " + Quoted(path), error));
  }
  // A directory opens read-only without complaint, so the type has to be checked on the
  // descriptor.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return MakeError(ErrorCode::kInvalidArgument, Quoted(path) + " is not a regular file");
  }
#ifdef POSIX_FADV_SEQUENTIAL
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  return ReadOnlyFile(fd, static_cast<uint64_t>(st.st_size), Quoted(path));
}

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), name_(std::move(other.name_)) {}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(static_cast<int>(fd_));
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    name_ = std::move(other.name_);
  }
  return *this;
}

ReadOnlyFile::~ReadOnlyFile() {
  if (fd_ >= 0) ::close(static_cast<int>(fd_));
}

Expected<void> ReadOnlyFile::ReadExact(uint64_t offset, std::span<uint8_t> out) const {
  size_t done = 0;
  while (done < out.size()) {
    // pread may return less than asked: if 10 bytes are wanted at offset 100 and 4 arrive, the
    // next call asks for 6 at 104.
    ssize_t got = ::pread(static_cast<int>(fd_), out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ErrnoError("read error in " + name_, errno));
    }
    if (got == 0) {
      return MakeError(ErrorCode::kCorrupt, name_ + " ended early (changed while open?)");
    }
    done += static_cast<size_t>(got);
  }
  return {};
}

Expected<NewFile> NewFile::Create(const std::filesystem::path& path) {
  // O_EXCL makes the existence check and the creation one step, so of two racing creators only one
  // succeeds; the other gets EEXIST, reported as kAlreadyExists.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(ErrnoError("cannot create " + Quoted(path), errno));
  return NewFile(fd, Quoted(path));
}

NewFile::NewFile(NewFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(static_cast<int>(fd_));
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
  }
  return *this;
}

NewFile::~NewFile() {
  if (fd_ >= 0) ::close(static_cast<int>(fd_));
}

Expected<void> NewFile::Write(std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t put = ::write(static_cast<int>(fd_), bytes.data() + done, bytes.size() - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ErrnoError("write error in " + name_, errno));
    }
    done += static_cast<size_t>(put);
  }
  return {};
}

Expected<void> NewFile::WriteAt(std::span<const uint8_t> bytes, uint64_t offset) const {
  size_t done = 0;
  while (done < bytes.size()) {
    // The offset moves on with what was really written, so a short write or a signal continues
    // where it stopped.
    ssize_t put = ::pwrite(static_cast<int>(fd_), bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (put < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ErrnoError("write error in " + name_, errno));
    }
    done += static_cast<size_t>(put);
  }
  return {};
}

Expected<void> NewFile::Close() {
  // The descriptor is given up before close, so even after a failure the destructor does not close
  // it again, and a second Close does nothing and succeeds.
  const int fd = static_cast<int>(std::exchange(fd_, -1));
  if (fd >= 0 && ::close(fd) != 0) return std::unexpected(ErrnoError("cannot close " + name_, errno));
  return {};
}

unsigned UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace orb::platform
