/*
 * Implements the same two file classes on Windows handles, kept as intptr_t so that the header
 * needs no Windows types. INVALID_HANDLE_VALUE is -1 as an integer, which lets -1 mean closed here
 * too. Transfers run in loops of at most kMaxTransfer bytes; ReadExact and WriteAt pass their
 * place through At, while Write continues from the handle's current position. Failures reported by
 * Windows go through WindowsError, which maps them by way of errno values.
 */
#include "base/platform/positional_file.h"

#include <windows.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "base/platform/win_text.h"
#include "base/string_util.h"

namespace orb::platform {
namespace {

std::string Quoted(const std::filesystem::path& path) { return "'" + string::PathToUTF8(path) + "'"; }

// Takes the error as a value, so a caller that must close a handle first can save GetLastError
// before that call replaces it.
Error WindowsError(const std::string& what, DWORD error) {
  ErrorCode code = ErrorCode::kIo;
  switch (win::ErrnoOf(error)) {
    case ENOENT:
    case ENOTDIR: code = ErrorCode::kNotFound; break;
    case EEXIST: code = ErrorCode::kAlreadyExists; break;
    case EACCES: code = ErrorCode::kAccessDenied; break;
    default: break;
  }
  return Error(code, what + ": " + win::ErrorText(error));
}

HANDLE AsHandle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }
intptr_t FromHandle(HANDLE h) { return reinterpret_cast<intptr_t>(h); }

// Lets destructors and move assignment run on a moved-from or closed object, whose handle is -1.
void CloseIfOpen(intptr_t h) {
  if (h != -1) ::CloseHandle(AsHandle(h));
}

// One positional transfer of at most 1 GiB (the calls count in 32 bits); the handle's own
// position is not used, so threads may share it.
OVERLAPPED At(uint64_t offset) {
  // The offset is split into 32-bit halves: 5 GiB gives OffsetHigh 1 and Offset 0x40000000.
  OVERLAPPED where{};
  where.Offset = static_cast<DWORD>(offset);
  where.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return where;
}

// Keeps each count within a DWORD; a full 2.5 GiB transfer takes at least three calls.
constexpr size_t kMaxTransfer = size_t{1} << 30;

}  // namespace

Expected<ReadOnlyFile> ReadOnlyFile::Open(const std::filesystem::path& path) {
  // Writers are not shared: the open fails while another handle has write access, and later opens
  // for writing are refused as long as this one lives. Deleting and renaming stay possible.
  HANDLE h = ::CreateFileW(win::NativePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(WindowsError("cannot open " + Quoted(path), ::GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) {
    const DWORD error = ::GetLastError();
    ::CloseHandle(h);
    return std::unexpected(WindowsError("cannot stat " + Quoted(path), error));
  }
  // Devices and pipes can be opened by name as well, so the handle must also be a disk file.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || ::GetFileType(h) != FILE_TYPE_DISK) {
    ::CloseHandle(h);
    return MakeError(ErrorCode::kInvalidArgument, Quoted(path) + " is not a regular file");
  }
  // The size comes in two halves: high 1 and low 5 make 4294967301. The high half is widened
  // first, as a 32-bit value cannot be shifted by 32.
  const uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return ReadOnlyFile(FromHandle(h), size, Quoted(path));
}

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), name_(std::move(other.name_)) {}

ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept {
  // On a self-move the handle would otherwise be closed and then kept.
  if (this != &other) {
    CloseIfOpen(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    name_ = std::move(other.name_);
  }
  return *this;
}

ReadOnlyFile::~ReadOnlyFile() { CloseIfOpen(fd_); }

Expected<void> ReadOnlyFile::ReadExact(uint64_t offset, std::span<uint8_t> out) const {
  size_t done = 0;
  while (done < out.size()) {
    OVERLAPPED where = At(offset + done);
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min(out.size() - done, kMaxTransfer));
    if (!::ReadFile(AsHandle(fd_), out.data() + done, want, &got, &where)) {
      const DWORD error = ::GetLastError();
      // With an explicit offset, reading at the end of the file fails with ERROR_HANDLE_EOF
      // instead of succeeding with 0 bytes. That case falls through with got still 0, so both
      // forms end in the kCorrupt error below.
      if (error != ERROR_HANDLE_EOF) return std::unexpected(WindowsError("read error in " + name_, error));
    }
    if (got == 0) return MakeError(ErrorCode::kCorrupt, name_ + " ended early (changed while open?)");
    done += got;
  }
  return {};
}

Expected<NewFile> NewFile::Create(const std::filesystem::path& path) {
  // CREATE_NEW refuses any existing name, a symbolic link included (it does not follow one).
  HANDLE h = ::CreateFileW(win::NativePath(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(WindowsError("cannot create " + Quoted(path), ::GetLastError()));
  return NewFile(FromHandle(h), Quoted(path));
}

NewFile::NewFile(NewFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)) {}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    CloseIfOpen(fd_);
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
  }
  return *this;
}

NewFile::~NewFile() { CloseIfOpen(fd_); }

Expected<void> NewFile::Write(std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD put = 0;
    const DWORD want = static_cast<DWORD>(std::min(bytes.size() - done, kMaxTransfer));
    if (!::WriteFile(AsHandle(fd_), bytes.data() + done, want, &put, nullptr)) {
      return std::unexpected(WindowsError("write error in " + name_, ::GetLastError()));
    }
    done += put;
  }
  return {};
}

Expected<void> NewFile::WriteAt(std::span<const uint8_t> bytes, uint64_t offset) const {
  size_t done = 0;
  while (done < bytes.size()) {
    // Built anew for each round, because the place moves on by the bytes already written.
    OVERLAPPED where = At(offset + done);
    DWORD put = 0;
    const DWORD want = static_cast<DWORD>(std::min(bytes.size() - done, kMaxTransfer));
    if (!::WriteFile(AsHandle(fd_), bytes.data() + done, want, &put, &where)) {
      return std::unexpected(WindowsError("write error in " + name_, ::GetLastError()));
    }
    done += put;
  }
  return {};
}

Expected<void> NewFile::Close() {
  // Cleared before the call, so the destructor cannot close the handle a second time, whatever
  // CloseHandle returns.
  const intptr_t h = std::exchange(fd_, -1);
  if (h != -1 && !::CloseHandle(AsHandle(h))) {
    return std::unexpected(WindowsError("cannot close " + name_, ::GetLastError()));
  }
  return {};
}

unsigned UsableProcessors() {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  // The mask may come back as 0, as when the process has threads in several processor groups; the
  // count then comes from the fallback below.
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask) && process_mask != 0) {
    unsigned count = 0;
    // Each round clears the lowest set bit: 1011 becomes 1010, 1000, then 0, which counts 3.
    for (DWORD_PTR m = process_mask; m != 0; m &= m - 1) ++count;
    return count;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace orb::platform
