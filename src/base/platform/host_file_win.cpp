// Host file access on Windows: wide-character calls on UTF-16 paths (long ones too), atomic
// replacement by a write-through MoveFileExW over the old file.
#if defined(_WIN32)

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
#include "base/platform/win_text.h"
#include "base/scope_guard.h"
#include "base/string_util.h"
#include "base/platform/remove_tree.h"

namespace orb::platform {

namespace {

using win::Handle;

std::unexpected<Error> IoError(std::string_view what, const std::filesystem::path& path, DWORD error) {
  return MakeError(ErrorCode::kIo, fmt::format("{} {}: {}", what, string::PathToUTF8(path), win::ErrorText(error)),
                   static_cast<uint32_t>(win::ErrnoOf(error)));
}

// Whether the process runs (or cannot be told apart from one that does).
bool ProcessRuns(DWORD pid) {
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return ::GetLastError() != ERROR_INVALID_PARAMETER;  // no such process
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) return true;
  return code == STILL_ACTIVE || ::WaitForSingleObject(process.get(), 0) != WAIT_OBJECT_0;
}

// Writes all of `bytes`; the Windows error of a failure, else 0.
DWORD WriteAll(HANDLE file, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, DWORD{1} << 30));
    DWORD put = 0;
    if (!::WriteFile(file, bytes.data() + done, chunk, &put, nullptr)) return ::GetLastError();
    if (put == 0) return ERROR_WRITE_FAULT;
    done += put;
  }
  return 0;
}

// The names in a directory (without "." and ".."), or none when it cannot be listed.
std::optional<std::vector<std::wstring>> ListNames(const std::filesystem::path& directory) {
  const std::wstring pattern = win::NativePath(directory.empty() ? std::filesystem::path(L".") : directory) + L"\\*";
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return std::nullopt;
  std::vector<std::wstring> names;
  do {
    const std::wstring_view name(found.cFileName);
    if (name != L"." && name != L"..") names.emplace_back(name);
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
  return names;
}

}  // namespace

uint64_t CurrentProcessId() { return ::GetCurrentProcessId(); }

size_t SweepStaleTemporaries(const std::filesystem::path& directory) {
  const auto names = ListNames(directory);
  if (!names) return 0;
  size_t removed = 0;
  for (const std::wstring& wide : *names) {
    const std::optional<uint64_t> owner = TemporaryOwner(win::Utf8(wide));
    if (!owner) continue;
    // Ours, or another process's that still runs: in use.
    if (*owner == CurrentProcessId()) continue;
    if (*owner > 0 && ProcessRuns(static_cast<DWORD>(*owner))) continue;
    if (auto count = RemoveTree(directory / wide); count && *count > 0) ++removed;
  }
  return removed;
}

Expected<std::vector<uint8_t>> ReadHostFile(const std::filesystem::path& path, uint64_t offset, uint64_t length) {
  // Backup semantics so that a directory opens too, and is then told apart.
  Handle file(::CreateFileW(win::NativePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_DIRECTORY ||
        error == ERROR_INVALID_NAME) {
      return MakeError(ErrorCode::kNotFound, fmt::format("no such file {}", string::PathToUTF8(path)),
                       static_cast<uint32_t>(ENOENT));
    }
    return IoError("cannot open", path, error);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.get(), &info)) return IoError("cannot stat", path, ::GetLastError());
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return MakeError(ErrorCode::kIo, fmt::format("cannot read {}: is a directory", string::PathToUTF8(path)),
                     static_cast<uint32_t>(EISDIR));
  }

  std::vector<uint8_t> out;
  constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (offset >= kMaxOffset) return out;  // past the end of any file
  const uint64_t want =
      std::min<uint64_t>(length == 0 ? std::numeric_limits<uint64_t>::max() : length, kMaxOffset - offset);
  // Reads at `at`: the byte count (0 at the end of the file), or the Windows error.
  const auto read_at = [&file](uint8_t* dst, size_t n, uint64_t at) -> std::expected<size_t, DWORD> {
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD got = 0;
    if (!::ReadFile(file.get(), dst, static_cast<DWORD>(std::min<size_t>(n, DWORD{1} << 30)), &got, &where)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_HANDLE_EOF) return 0;
      return std::unexpected(error);
    }
    return got;
  };

  const uint64_t size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  uint64_t total = 0;
  if (size > offset) {
    out.resize(static_cast<size_t>(std::min<uint64_t>(want, size - offset)));
    while (total < out.size()) {
      const auto n = read_at(out.data() + total, out.size() - total, offset + total);
      if (!n) return IoError("cannot read", path, n.error());
      if (*n == 0) {
        out.resize(static_cast<size_t>(total));  // the file shrank meanwhile
        return out;
      }
      total += *n;
    }
  }
  // Then on until the end of the file: it may have grown.
  uint8_t chunk[1 << 14];
  while (total < want) {
    const size_t ask = static_cast<size_t>(std::min<uint64_t>(sizeof(chunk), want - total));
    const auto n = read_at(chunk, ask, offset + total);
    if (!n) return IoError("cannot read", path, n.error());
    if (*n == 0) break;
    out.insert(out.end(), chunk, chunk + *n);
    total += *n;
  }
  return out;
}

Expected<void> WriteHostFile(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  if (!path.has_filename()) {
    return MakeError(ErrorCode::kIo, fmt::format("cannot write {}: not a file name", string::PathToUTF8(path)),
                     EINVAL);
  }
  const std::filesystem::path directory = path.has_parent_path() ? path.parent_path() : std::filesystem::path(L".");

  // A temporary name in the same directory, so that the replacement cannot cross volumes.
  const std::wstring target = win::NativePath(path);
  std::filesystem::path temp;
  std::wstring temp_native;
  Handle file;
  DWORD create_error = 0;
  for (int attempt = 0; attempt < 16 && !file; ++attempt) {
    temp = directory / string::to_path(MakeTemporaryName(string::PathToUTF8(path.filename())));
    temp_native = win::NativePath(temp);
    file = Handle(::CreateFileW(temp_native.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                nullptr));
    create_error = file ? 0 : ::GetLastError();
    if (create_error != ERROR_FILE_EXISTS && create_error != ERROR_ALREADY_EXISTS) break;
  }
  if (!file) return IoError("cannot create temporary file for", path, create_error);
  ScopeGuard remove_temp([&temp_native] { ::DeleteFileW(temp_native.c_str()); });

  if (const DWORD error = WriteAll(file.get(), bytes)) return IoError("cannot write", temp, error);
  if (!::FlushFileBuffers(file.get())) return IoError("cannot flush", temp, ::GetLastError());
  if (const DWORD error = file.Close()) return IoError("cannot close", temp, error);

  // An existing file keeps its attributes (read-only, hidden, ...). A read-only one cannot be
  // replaced as it is: it is made writable for the move, and the new file is read-only again
  // (as a POSIX rename keeps the old mode).
  const DWORD old_attributes = ::GetFileAttributesW(target.c_str());
  const bool existing_file = old_attributes != INVALID_FILE_ATTRIBUTES &&
                             (old_attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
  const DWORD kept = existing_file ? old_attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                                       FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                                       FILE_ATTRIBUTE_NOT_CONTENT_INDEXED)
                                   : 0;
  const bool read_only = (kept & FILE_ATTRIBUTE_READONLY) != 0;
  if (kept != 0) (void)::SetFileAttributesW(temp_native.c_str(), kept & ~FILE_ATTRIBUTE_READONLY);
  if (read_only && !::SetFileAttributesW(target.c_str(), old_attributes & ~FILE_ATTRIBUTE_READONLY)) {
    return IoError("cannot replace", path, ::GetLastError());
  }
  // The rename replaces the entry in one step; write-through returns once it is on the disk.
  if (!::MoveFileExW(temp_native.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD error = ::GetLastError();
    if (read_only) (void)::SetFileAttributesW(target.c_str(), old_attributes);
    return IoError("cannot replace", path, error);
  }
  remove_temp.Dismiss();
  if (read_only) (void)::SetFileAttributesW(target.c_str(), kept);
  return {};
}

std::filesystem::path ResolveEntryCase(const std::filesystem::path& directory, std::string_view name) {
  std::filesystem::path exact = directory / string::to_path(name);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos) {
    return exact;
  }
  const auto names = ListNames(directory);
  if (!names) return exact;
  // The file system may ignore case itself: the spelling on disk is found by listing. An exact
  // match wins, else the first in byte order of those equal ignoring case.
  std::optional<std::string> best;
  for (const std::wstring& wide : *names) {
    const std::string candidate = win::Utf8(wide);
    if (candidate == name) return exact;
    if (!string::utf8_equal_case(candidate, name)) continue;
    if (!best || candidate < *best) best = candidate;
  }
  return best ? directory / string::to_path(*best) : exact;
}

}  // namespace orb::platform

#endif  // _WIN32
