// Directory handles on Windows. A DirHandle holds an open handle of the directory (as a C
// library descriptor, so that the interface stays the POSIX one), and entries are opened
// relative to that handle (NtCreateFile with a root directory), so a directory renamed while
// open is still the one addressed. Reparse points (symbolic links, junctions) are never
// followed. Removal and renames use POSIX semantics where the file system has them (an open
// file can go, a read-only one too). The stored attributes live in an alternate data stream
// "<name>:orbxam.attributes"; a volume without streams keeps none.
#include "base/platform/dir_handle.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <winioctl.h>
#include <winternl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include "base/platform/win_text.h"

namespace orb::platform {

namespace {

using win::Handle;

// Windows keeps file offsets as signed 64-bit numbers, so this bounds the casts and splits below.
constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
// The leading colon makes this a stream of the entry whose handle is the root of the open.
constexpr std::wstring_view kAttributeStream = L":orbxam.attributes";
// Without sharing deletion, an open DirHandle would keep others from renaming or removing its
// directory.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// 100 ns ticks from 1601-01-01 to 1970-01-01.
constexpr int64_t kEpochTicks = 116444736000000000;

std::unexpected<int> LastError() { return std::unexpected<int>(win::LastErrno()); }

// The descriptor goes on owning this handle, so callers must not close it.
HANDLE OsHandle(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

// A single entry name: no separator, no stream (':'), no NUL, not "..".
bool ValidName(std::string_view name) {
  // The length 4 is given explicitly because the set contains a NUL, which would otherwise end it
  // after three characters. Without the colon in the set, "a:b" would reach the stream b of the
  // file a. The name "." passes and stands for the directory itself.
  return !name.empty() && name != ".." && name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

#define ORB_CHECK_NAME(text) \
  if (!ValidName(text)) return std::unexpected(EINVAL);

SystemTime FromFileTime(FILETIME time) {
  const int64_t ticks = static_cast<int64_t>((uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime) - kEpochTicks;
  // Division rounds toward zero, so times before 1970 need the correction below. A tick count of
  // -1 gives 0 seconds and a rest of -1, which become -1 seconds and 9999999 ticks, or 999999900
  // ns.
  int64_t seconds = ticks / 10000000;
  int64_t rest = ticks % 10000000;
  if (rest < 0) {
    rest += 10000000;
    --seconds;
  }
  return SystemTime{seconds, rest * 100};
}

FILETIME ToFileTime(SystemTime time) {
  // The reverse of FromFileTime; what is finer than 100 ns is dropped, so 250 ns count as 2 ticks.
  const uint64_t ticks = static_cast<uint64_t>(time.seconds * 10000000 + time.nanoseconds / 100 + kEpochTicks);
  return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// Leaves has_identity alone and fills in no inode or change time.
EntryStat FromAttributes(DWORD attributes, uint64_t size, FILETIME created, FILETIME accessed, FILETIME written) {
  EntryStat out;
  // Tested first, because a link to a directory carries the directory flag as well. Every reparse
  // point, a junction too, counts as a link.
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    out.kind = EntryKind::kSymlink;
  } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    out.kind = EntryKind::kDirectory;
  } else if (attributes & FILE_ATTRIBUTE_DEVICE) {
    out.kind = EntryKind::kOther;
  } else {
    out.kind = EntryKind::kRegular;
  }
  out.size = out.kind == EntryKind::kRegular ? size : 0;
  out.owner_writable = (attributes & FILE_ATTRIBUTE_READONLY) == 0;
  out.has_birth_time = true;
  out.birth_time = FromFileTime(created);
  out.last_access_time = FromFileTime(accessed);
  out.last_write_time = FromFileTime(written);
  return out;
}

// The handle must have been opened with FILE_READ_ATTRIBUTES, which is why the opens above a stat
// ask for it.
SysResult<EntryStat> StatHandle(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle, &info)) return LastError();
  return FromAttributes(info.dwFileAttributes, (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow,
                        info.ftCreationTime, info.ftLastAccessTime, info.ftLastWriteTime);
}

// The path the system reports for an open handle (in the "\\?\" form, which has no length
// limit and no reserved names).
SysResult<std::wstring> HandlePath(HANDLE handle) {
  // The call returns the length without the NUL when the path fits, and the room needed when it
  // does not. It is repeated until it fits, since the directory may be renamed to something longer
  // between two calls.
  std::wstring path(512, L'\0');
  for (;;) {
    const DWORD length = ::GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()),
                                                     FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return LastError();
    if (length < path.size()) {
      path.resize(length);
      if (!path.starts_with(L"\\\\?\\")) path.insert(0, L"\\\\?\\");
      return path;
    }
    path.resize(length + 1);
  }
}

// The information classes of removal and rename, with Windows 10's POSIX-style forms (not
// every SDK names those).
constexpr auto kRenameInformation = static_cast<FILE_INFORMATION_CLASS>(10);
constexpr auto kDispositionInformation = static_cast<FILE_INFORMATION_CLASS>(13);
constexpr auto kDispositionInformationEx = static_cast<FILE_INFORMATION_CLASS>(64);
constexpr auto kRenameInformationEx = static_cast<FILE_INFORMATION_CLASS>(65);
// Has the value 1, so it agrees with the TRUE that the older rename form expects in the same
// place.
constexpr ULONG kRenameReplaceIfExists = 0x1;
constexpr ULONG kRenamePosixSemantics = 0x2;
constexpr ULONG kRenameIgnoreReadOnly = 0x40;
constexpr ULONG kDispositionDelete = 0x1;
constexpr ULONG kDispositionPosixSemantics = 0x2;
constexpr ULONG kDispositionIgnoreReadOnly = 0x10;

// FILE_RENAME_INFORMATION: the flags word is a BOOLEAN in the older form.
struct RenameInformation {
  // In the older form only the first byte is read, as a BOOLEAN; a flags word of 1 puts a 1 there
  // on little-endian machines.
  ULONG flags;
  // The directory that the new name is relative to.
  HANDLE root_directory;
  // In bytes, without a closing NUL.
  ULONG name_length;
  // The first character of a name that runs on past the struct; RenameAt allocates the room for
  // it.
  WCHAR name[1];
};

// NTSTATUS values told apart here.
constexpr NTSTATUS kObjectNameCollision = static_cast<NTSTATUS>(0xC0000035);
// As signed numbers, failure codes like these are negative, which the tests for `status < 0` and
// `status >= 0` rest on.
constexpr NTSTATUS kFileIsADirectory = static_cast<NTSTATUS>(0xC00000BA);
constexpr NTSTATUS kNotADirectory = static_cast<NTSTATUS>(0xC0000103);
constexpr NTSTATUS kDirectoryNotEmpty = static_cast<NTSTATUS>(0xC0000101);

// These four are mapped directly because the way through Win32 codes loses detail: "file is a
// directory" becomes plain access denied there, and OpenFileAt could no longer tell it apart.
int ErrnoOfStatus(NTSTATUS status) {
  switch (status) {
    case kObjectNameCollision:
      return EEXIST;
    case kFileIsADirectory:
      return EISDIR;
    case kNotADirectory:
      return ENOTDIR;
    case kDirectoryNotEmpty:
      return ENOTEMPTY;
    default:
      return win::ErrnoOf(::RtlNtStatusToDosError(status));
  }
}

// Opens `name` (a single entry; "" is the directory itself) relative to the directory
// `root`, never following a reparse point.
SysResult<Handle> OpenRelative(HANDLE root, std::wstring_view name, ACCESS_MASK access, ULONG disposition,
                               ULONG options, ULONG attributes = FILE_ATTRIBUTE_NORMAL) {
  // Copied because UNICODE_STRING wants a writable pointer. The copy has to live until
  // NtCreateFile returns.
  std::wstring text(name);
  UNICODE_STRING unicode_name;
  unicode_name.Buffer = text.data();
  // Counted in bytes: a name of 5 characters has length 10. No closing NUL is needed.
  unicode_name.Length = static_cast<USHORT>(text.size() * sizeof(wchar_t));
  unicode_name.MaximumLength = unicode_name.Length;
  OBJECT_ATTRIBUTES object;
  // With a root handle the name is looked up in that open directory, wherever it has been moved
  // since. Case is ignored, as Windows programs expect.
  InitializeObjectAttributes(&object, &unicode_name, OBJ_CASE_INSENSITIVE, root, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE handle = nullptr;
  // SYNCHRONIZE is always added because synchronous handles require it. FILE_OPEN_REPARSE_POINT
  // opens a link itself, so callers that do not want links must look at the attributes afterwards.
  const NTSTATUS status =
      ::NtCreateFile(&handle, access | SYNCHRONIZE, &object, &io, nullptr, attributes, kShareAll, disposition,
                     options | FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT | FILE_SYNCHRONOUS_IO_NONALERT,
                     nullptr, 0);
  if (status < 0) return std::unexpected(ErrnoOfStatus(status));
  return Handle(handle);
}

// An empty name relative to a directory's handle opens that directory again, which is how "." is
// expressed.
std::wstring EntryName(std::string_view name) { return name == "." ? std::wstring() : win::Wide(name); }

// Callers use this on the handle they already hold, so the answer concerns the entry they opened
// even if its name has since passed to another.
SysResult<DWORD> HandleAttributes(HANDLE handle) {
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof(basic))) return LastError();
  return basic.FileAttributes;
}

// Marks an open entry (opened with DELETE) for removal: POSIX semantics (the name goes now,
// open handles keep working; read-only is no obstacle) where the file system has them.
SysResult<void> DeleteOpened(HANDLE handle) {
  IO_STATUS_BLOCK io{};
  ULONG flags = kDispositionDelete | kDispositionPosixSemantics | kDispositionIgnoreReadOnly;
  NTSTATUS status = ::NtSetInformationFile(handle, &io, &flags, sizeof(flags), kDispositionInformationEx);
  if (status >= 0) return {};
  // Final: the older form would refuse a directory with entries as well.
  if (status == kDirectoryNotEmpty) return std::unexpected(ENOTEMPTY);
  // Older systems and other file systems: the classic removal, with read-only taken off first.
  auto attributes = HandleAttributes(handle);
  const bool read_only = attributes && (*attributes & FILE_ATTRIBUTE_READONLY);
  if (read_only) {
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = (*attributes & ~FILE_ATTRIBUTE_READONLY) | FILE_ATTRIBUTE_NORMAL;
    (void)::SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof(basic));
  }
  // In this form the name disappears only when the last handle to the entry is closed, not at this
  // call.
  BOOLEAN remove = TRUE;
  status = ::NtSetInformationFile(handle, &io, &remove, sizeof(remove), kDispositionInformation);
  if (status >= 0) return {};
  if (read_only) {
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = *attributes;
    (void)::SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof(basic));
  }
  return std::unexpected(ErrnoOfStatus(status));
}

// The names in an open directory, read from its start on a handle of their own.
SysResult<std::vector<std::string>> ListHandle(HANDLE directory) {
  // A handle of its own has a read position of its own, so listings of one directory do not
  // disturb each other and need no lock.
  auto listing = OpenRelative(directory, L"", FILE_LIST_DIRECTORY, FILE_OPEN, FILE_DIRECTORY_FILE);
  if (!listing) return std::unexpected(listing.error());
  std::vector<std::string> names;
  alignas(8) unsigned char buffer[16384];
  // The first call uses the restarting class; the loop then switches to the continuing one, as
  // restarting each time would return the first entries for ever.
  FILE_INFO_BY_HANDLE_CLASS kind = FileFullDirectoryRestartInfo;
  for (;;) {
    if (!::GetFileInformationByHandleEx(listing->get(), kind, buffer, sizeof(buffer))) {
      const DWORD error = ::GetLastError();
      // Either code means that there is nothing more to list; the names gathered so far, possibly
      // none, are the result.
      if (error == ERROR_NO_MORE_FILES || error == ERROR_FILE_NOT_FOUND) return names;
      return std::unexpected(win::ErrnoOf(error));
    }
    kind = FileFullDirectoryInfo;
    for (size_t at = 0;;) {
      const auto* entry = reinterpret_cast<const FILE_FULL_DIR_INFO*>(buffer + at);
      // The name has no closing NUL and its length is in bytes, hence the division.
      const std::wstring_view name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") names.push_back(win::Utf8(name));
      // The offset counts from this entry to the next, and 0 marks the last one in the buffer.
      if (entry->NextEntryOffset == 0) break;
      at += entry->NextEntryOffset;
    }
  }
}

// Wraps a handle as a C library descriptor, which then owns it.
SysResult<UniqueFd> AsDescriptor(Handle handle, int flags) {
  // If this fails, `handle` still owns the handle. After success it must let go, or the handle
  // would be closed both by it and by the descriptor. Binary mode keeps the C library from
  // translating line ends.
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle.get()), flags | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) return std::unexpected(EMFILE);
  (void)handle.Release();
  return UniqueFd(fd);
}

// Removes an entry and what lies below it, and returns the number removed, the entry included: a
// directory with three files gives 3 + 1 = 4. The walk stops at the first error other than a
// vanished child, leaving earlier removals done.
SysResult<uint64_t> RemoveTreeBelow(HANDLE parent, const std::wstring& name) {
  // The right to list a directory is the same bit as the right to read a file's data. A file that
  // may be deleted but not read therefore fails here, which the second try is for.
  auto entry = OpenRelative(parent, name, DELETE | FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY, FILE_OPEN, 0);
  if (!entry) {
    // A file opened for listing: once more without.
    entry = OpenRelative(parent, name, DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN, 0);
    if (!entry) return std::unexpected(entry.error());
  }
  auto attributes = HandleAttributes(entry->get());
  if (!attributes) return std::unexpected(attributes.error());
  uint64_t removed = 0;
  // A reparse point goes as it is: what it points to stays.
  if ((*attributes & FILE_ATTRIBUTE_DIRECTORY) && !(*attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    // The whole list is taken before anything is removed, so removals do not disturb the
    // enumeration.
    auto names = ListHandle(entry->get());
    if (!names) return std::unexpected(names.error());
    for (const std::string& child : *names) {
      // Each child is opened relative to this directory's handle. Its own handle is closed when
      // the call returns, so even the classic removal has taken the child's name away before the
      // directory's turn, unless someone else holds it open.
      auto below = RemoveTreeBelow(entry->get(), win::Wide(child));
      if (below) {
        removed += *below;
      } else if (below.error() != ENOENT) {
        return std::unexpected(below.error());
      }
    }
  }
  // Fails with ENOTEMPTY if something was added after the names were listed.
  if (auto deleted = DeleteOpened(entry->get()); !deleted) return std::unexpected(deleted.error());
  return removed + 1;
}

// The stored attributes of an open entry, in its stream.
uint32_t ReadAttributeStream(HANDLE entry) {
  // The entry's handle is the root here, and the name with its leading colon selects a stream of
  // that entry. An entry without the stream fails to open and counts as 0.
  auto stream = OpenRelative(entry, kAttributeStream, GENERIC_READ, FILE_OPEN, FILE_NON_DIRECTORY_FILE);
  if (!stream) return 0;
  char text[16];
  DWORD got = 0;
  if (!::ReadFile(stream->get(), text, sizeof(text), &got, nullptr) || got == 0) return 0;
  uint32_t bits = 0;
  // The text has no closing NUL, so the number of bytes read sets its end. Something that is no
  // number, or too large for 32 bits, gives 0.
  const auto [end, ec] = std::from_chars(text, text + got, bits);
  (void)end;
  return ec == std::errc() ? bits : 0;
}

SysResult<void> WriteAttributeStream(HANDLE entry, uint32_t bits) {
  // Zero is kept as no stream at all, so clearing the attributes leaves nothing behind on the
  // entry.
  if (bits == 0) {
    auto stream = OpenRelative(entry, kAttributeStream, DELETE, FILE_OPEN, FILE_NON_DIRECTORY_FILE);
    if (!stream) {
      // None there, or no streams on this volume: nothing kept either way.
      return {};
    }
    // The handle is that of the stream, so only the stream is removed and the file keeps its
    // contents.
    return DeleteOpened(stream->get());
  }
  // Creates the stream or empties the old one first. Without the emptying, writing "2" over "4096"
  // would leave "2096".
  auto stream = OpenRelative(entry, kAttributeStream, GENERIC_WRITE, FILE_OVERWRITE_IF, FILE_NON_DIRECTORY_FILE);
  if (!stream) {
    // A volume (or a system) without streams.
    if (stream.error() == EINVAL || stream.error() == ENOENT || stream.error() == ENOTSUP) {
      return std::unexpected(ENOTSUP);
    }
    return std::unexpected(stream.error());
  }
  char text[16];
  // Always fits, since 32 bits need at most 10 digits.
  const auto [end, ec] = std::to_chars(text, text + sizeof(text), bits);
  (void)ec;
  DWORD put = 0;
  if (!::WriteFile(stream->get(), text, static_cast<DWORD>(end - text), &put, nullptr)) return LastError();
  return {};
}

// The layout of a symbolic link's reparse data (the part the link text is read from).
struct SymlinkReparseData {
  // Sixteen bytes without padding: 4 for the tag and six fields of 2. The four offsets and lengths
  // count bytes, and the offsets start at the names that follow the header, not at the start of
  // the buffer.
  ULONG tag;
  USHORT data_length;
  USHORT reserved;
  USHORT substitute_offset;
  USHORT substitute_length;
  USHORT print_offset;
  USHORT print_length;
  // Symbolic links have a flags word here; mount points do not.
};

// The descriptor comes back through `out`; the returned value tells only whether it worked, and
// the DirHandle inside it is not the opened directory.
SysResult<DirHandle> WrapDirectory(Handle handle, std::shared_ptr<UniqueFd>& out) {
  auto fd = AsDescriptor(std::move(handle), _O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  out = std::make_shared<UniqueFd>(std::move(*fd));
  return {};
}

}  // namespace

// --- UniqueFd -----------------------------------------------------------------------------------

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Assigning an object to itself would otherwise close the descriptor and keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::_close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  // Closing the descriptor also closes the Windows handle beneath it.
  if (fd_ >= 0) ::_close(fd_);
}

// --- DirHandle ----------------------------------------------------------------------------------

#define ORB_OPEN_ENTRY(var, name, access, options)                                            \
  ORB_CHECK_NAME(name);                                                                       \
  auto var = OpenRelative(OsHandle(native()), EntryName(name), access, FILE_OPEN, options);  \
  if (!var) return std::unexpected(var.error());

SysResult<DirHandle> DirHandle::Open(const std::filesystem::path& path) {
  // CreateFileW opens directories only with FILE_FLAG_BACKUP_SEMANTICS. Reparse points are
  // followed here, since the flag against it is not given: a link named by the caller leads to its
  // target, unlike in OpenAt.
  Handle handle(::CreateFileW(win::NativePath(path).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                              kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle) return LastError();
  auto attributes = HandleAttributes(handle.get());
  if (!attributes) return std::unexpected(attributes.error());
  // The open above accepts a plain file too, so the kind is checked before a handle is made of it.
  if ((*attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return std::unexpected(ENOTDIR);
  auto fd = AsDescriptor(std::move(handle), _O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  return DirHandle(std::make_shared<UniqueFd>(std::move(*fd)));
}

// Listings here take no turns: each reads the directory through a handle of its own.
struct DirHandle::Listing {};

// Leaves the listing state unset, as nothing in the Windows listings uses it.
DirHandle::DirHandle(std::shared_ptr<UniqueFd> fd) : fd_(std::move(fd)) {}

int DirHandle::native() const { return fd_ ? fd_->get() : -1; }

// Works because Open and OpenAt both ask for FILE_READ_ATTRIBUTES.
SysResult<EntryStat> DirHandle::Stat() const { return StatHandle(OsHandle(native())); }

SysResult<EntryStat> DirHandle::StatAt(std::string_view name) const {
  // Opens the entry for its attributes alone, and a link is described as a link.
  ORB_OPEN_ENTRY(entry, name, FILE_READ_ATTRIBUTES, 0);
  return StatHandle(entry->get());
}

SysResult<DirHandle> DirHandle::OpenAt(std::string_view name) const {
  ORB_CHECK_NAME(name);
  // No directory is demanded in the options, so links and files open as well and can be told apart
  // below by their attributes.
  auto entry = OpenRelative(OsHandle(native()), EntryName(name), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                            FILE_OPEN, 0);
  if (!entry) return std::unexpected(entry.error());
  auto attributes = HandleAttributes(entry->get());
  if (!attributes) return std::unexpected(attributes.error());
  // Comes before the directory test because a junction or a link to a directory has the directory
  // flag too and would pass it.
  if (*attributes & FILE_ATTRIBUTE_REPARSE_POINT) return std::unexpected(ELOOP);
  if ((*attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return std::unexpected(ENOTDIR);
  std::shared_ptr<UniqueFd> fd;
  if (auto wrapped = WrapDirectory(std::move(*entry), fd); !wrapped) return std::unexpected(wrapped.error());
  return DirHandle(std::move(fd));
}

SysResult<UniqueFd> DirHandle::OpenFileAt(std::string_view name, const FileOpenMode& mode) const {
  ORB_CHECK_NAME(name);
  ACCESS_MASK access = FILE_READ_ATTRIBUTES;
  // Asking for neither reading nor writing means reading.
  if (mode.read || !mode.write) access |= GENERIC_READ;
  if (mode.write) access |= GENERIC_WRITE;
  ULONG disposition = FILE_OPEN;
  // Creation wins over truncation, as a new file is empty anyway. FILE_CREATE fails when the name
  // exists.
  if (mode.create_new) {
    disposition = FILE_CREATE;
  } else if (mode.truncate && mode.write) {
    // Empties an existing file and fails when there is none.
    disposition = FILE_OVERWRITE;
  }
  // The nine permission bits shrink to one flag: 0444 has no write bit and makes a read-only file,
  // while 0644 leaves 0200 and makes a normal one.
  const ULONG attributes = (mode.permissions & 0222) == 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
  auto entry = OpenRelative(OsHandle(native()), EntryName(name), access, disposition, FILE_NON_DIRECTORY_FILE,
                            attributes);
  if (!entry) {
    if (entry.error() == EISDIR) {
      // A link to a directory is a link first.
      auto stat = StatAt(name);
      if (stat && stat->kind == EntryKind::kSymlink) return std::unexpected(ELOOP);
    }
    return std::unexpected(entry.error());
  }
  auto got = HandleAttributes(entry->get());
  if (!got) return std::unexpected(got.error());
  // The open succeeds on a link itself, so a link to a file is refused here, on the handle already
  // held.
  if (*got & FILE_ATTRIBUTE_REPARSE_POINT) return std::unexpected(ELOOP);
  if (*got & FILE_ATTRIBUTE_DIRECTORY) return std::unexpected(EISDIR);
  if (*got & FILE_ATTRIBUTE_DEVICE) return std::unexpected(EACCES);
  // The descriptor's mode has to agree with the access asked for above, since the C library goes
  // by its own flags.
  return AsDescriptor(std::move(*entry), mode.write ? (mode.read ? _O_RDWR : _O_WRONLY) : _O_RDONLY);
}

SysResult<size_t> DirHandle::ReadStartAt(std::string_view name, std::span<uint8_t> buffer) const {
  FileOpenMode mode;
  mode.read = true;
  // Going through OpenFileAt means links, directories and devices are refused here too.
  auto file = OpenFileAt(name, mode);
  if (!file) return std::unexpected(file.error());
  return ReadFileAt(file->get(), buffer, 0);
}

SysResult<std::string> DirHandle::StoredNameAt(std::string_view name) const {
  // The directory itself has no entry name to look up, and its path would give the name it has in
  // its parent.
  if (name == ".") return std::string(name);
  ORB_OPEN_ENTRY(entry, name, FILE_READ_ATTRIBUTES, 0);
  // The normalized path of the open entry spells every name as stored.
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetFinalPathNameByHandleW(entry->get(), path.data(), static_cast<DWORD>(path.size()),
                                                     FILE_NAME_NORMALIZED | VOLUME_NAME_NONE);
    if (length == 0) return LastError();
    // When the path does not fit, `length` already includes the NUL, so resizing to it is enough
    // for the next round.
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(length);
  }
  // Only the last part of the path belongs to the entry: "\docs\ReadMe.txt" gives "ReadMe.txt",
  // the answer for a caller who asked for "readme.TXT".
  const size_t separator = path.find_last_of(L'\\');
  std::string stored = win::Utf8(separator == std::wstring::npos ? std::wstring_view(path)
                                                                  : std::wstring_view(path).substr(separator + 1));
  // Another name of the entry (its short 8.3 alias, say) is not a spelling of this one.
  if (!string::utf8_equal_case(stored, name)) return std::string(name);
  return stored;
}

// Needs no lock, since ListHandle opens the directory anew for each listing.
SysResult<std::vector<std::string>> DirHandle::ListAt() const { return ListHandle(OsHandle(native())); }

SysResult<std::vector<ListedEntry>> DirHandle::ListEntriesAt() const {
  auto names = ListAt();
  if (!names) return std::unexpected(names.error());
  std::vector<ListedEntry> entries;
  entries.reserve(names->size());
  for (std::string& name : *names) {
    // Each entry looked at on its own, as links are told apart; one that went meanwhile is left out.
    auto stat = StatAt(name);
    // A failed look for whatever reason skips the entry; it does not fail the listing.
    if (!stat) continue;
    // The name is moved out only now, after StatAt has used it.
    entries.push_back({std::move(name), stat->kind});
  }
  return entries;
}

SysResult<std::string> DirHandle::ReadLinkAt(std::string_view name) const {
  ORB_OPEN_ENTRY(link, name, FILE_READ_ATTRIBUTES, 0);
  // Reparse data has this fixed upper limit, so one call is enough and no growing loop is needed.
  alignas(8) unsigned char buffer[MAXIMUM_REPARSE_DATA_BUFFER_SIZE];
  DWORD got = 0;
  if (!::DeviceIoControl(link->get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer, sizeof(buffer), &got, nullptr)) {
    const DWORD error = ::GetLastError();
    // An entry that is no link gives EINVAL, as readlink does on POSIX.
    return std::unexpected(error == ERROR_NOT_A_REPARSE_POINT ? EINVAL : win::ErrnoOf(error));
  }
  SymlinkReparseData header{};
  // Makes sure that the header copied below was really filled in.
  if (got < sizeof(header)) return std::unexpected(EINVAL);
  std::memcpy(&header, buffer, sizeof(header));
  size_t names_at = sizeof(header);
  if (header.tag == IO_REPARSE_TAG_SYMLINK) {
    // Steps over the flags word that only symbolic links have, so the names start at byte 20 for
    // them and at byte 16 for mount points.
    names_at += sizeof(ULONG);
  } else if (header.tag != IO_REPARSE_TAG_MOUNT_POINT) {
    return std::unexpected(EINVAL);
  }
  // The name as it was given (the printable one), else the one the system substitutes.
  size_t offset = header.print_offset;
  size_t length = header.print_length;
  if (length == 0) {
    offset = header.substitute_offset;
    length = header.substitute_length;
  }
  // The offsets come from the data itself, so they are checked against what was received before
  // copying. Both are 16-bit values, so the sum cannot overflow.
  if (names_at + offset + length > got) return std::unexpected(EINVAL);
  // The length is in bytes: 24 bytes make 12 characters.
  std::wstring text(length / sizeof(wchar_t), L'\0');
  std::memcpy(text.data(), buffer + names_at + offset, text.size() * sizeof(wchar_t));
  return win::Utf8(text);
}

SysResult<void> DirHandle::MkdirAt(std::string_view name) const {
  ORB_CHECK_NAME(name);
  // "." would become an empty name below; it is the open directory, so it exists already.
  if (name == ".") return std::unexpected(EEXIST);
  // FILE_CREATE refuses a name that is taken, whether by a file, a link or a directory. The handle
  // is needed only for the creation and is not handed on.
  auto made = OpenRelative(OsHandle(native()), EntryName(name), FILE_LIST_DIRECTORY, FILE_CREATE,
                           FILE_DIRECTORY_FILE);
  if (!made) return std::unexpected(made.error());
  return {};
}

SysResult<void> DirHandle::UnlinkAt(std::string_view name) const {
  ORB_OPEN_ENTRY(entry, name, DELETE | FILE_READ_ATTRIBUTES, 0);
  auto attributes = HandleAttributes(entry->get());
  if (!attributes) return std::unexpected(attributes.error());
  // A link to a directory is removed as a link; a directory itself is not unlinked.
  if ((*attributes & FILE_ATTRIBUTE_DIRECTORY) && !(*attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return std::unexpected(EISDIR);
  }
  // The kind was read from this same handle, so the entry removed is the one that was checked.
  return DeleteOpened(entry->get());
}

SysResult<void> DirHandle::RmdirAt(std::string_view name) const {
  ORB_OPEN_ENTRY(entry, name, DELETE | FILE_READ_ATTRIBUTES, 0);
  auto attributes = HandleAttributes(entry->get());
  if (!attributes) return std::unexpected(attributes.error());
  // A link to a directory is no directory here; UnlinkAt is the call that removes it.
  if (!(*attributes & FILE_ATTRIBUTE_DIRECTORY) || (*attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return std::unexpected(ENOTDIR);
  }
  return DeleteOpened(entry->get());
}

SysResult<uint64_t> DirHandle::RemoveTreeAt(std::string_view name) const {
  ORB_CHECK_NAME(name);
  return RemoveTreeBelow(OsHandle(native()), EntryName(name));
}

SysResult<void> DirHandle::RenameAt(std::string_view from, const DirHandle& to_directory, std::string_view to,
                                    bool replace) const {
  // A rename on Windows acts on an open handle, which needs the DELETE right. The entry opened is
  // the link itself if `from` is one.
  ORB_OPEN_ENTRY(entry, from, DELETE | FILE_READ_ATTRIBUTES, 0);
  ORB_CHECK_NAME(to);
  const std::wstring target = win::Wide(to);
  // The struct already has room for one character, so this is slightly more than needed. On 64-bit
  // Windows a target of 3 characters takes 24 + 6 = 30 bytes.
  std::vector<unsigned char> buffer(sizeof(RenameInformation) + target.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<RenameInformation*>(buffer.data());
  info->root_directory = OsHandle(to_directory.native());
  info->name_length = static_cast<ULONG>(target.size() * sizeof(wchar_t));
  std::memcpy(info->name, target.data(), info->name_length);
  // Both forms of the call share one buffer, so the flags are set afresh on each try.
  const auto rename = [&](FILE_INFORMATION_CLASS kind, ULONG flags) {
    info->flags = flags;
    IO_STATUS_BLOCK io{};
    return ::NtSetInformationFile(entry->get(), &io, info, static_cast<ULONG>(buffer.size()), kind);
  };
  // POSIX semantics first: the old file goes even while open, and a read-only one too.
  NTSTATUS status =
      rename(kRenameInformationEx, kRenamePosixSemantics | kRenameIgnoreReadOnly | (replace ? kRenameReplaceIfExists : 0));
  if (status >= 0) return {};
  // The target exists and may not be replaced; the classic form would say the same, so it is not
  // tried.
  if (status == kObjectNameCollision) return std::unexpected(EEXIST);
  // A system or file system without them: the classic rename.
  status = rename(kRenameInformation, replace ? 1 : 0);
  if (status >= 0) return {};
  int error = ErrnoOfStatus(status);
  // Only a refusal for lack of access can come from a read-only target; other errors are returned
  // as they are.
  if (replace && error == EACCES) {
    // Over a read-only file: a POSIX rename replaces it all the same.
    auto old = OpenRelative(OsHandle(to_directory.native()), target, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                            FILE_OPEN, FILE_NON_DIRECTORY_FILE);
    // If the target cannot be opened there is nothing to change, and the error of the rename
    // stands.
    auto attributes = old ? HandleAttributes(old->get()) : SysResult<DWORD>(std::unexpected(ENOENT));
    if (attributes && (*attributes & FILE_ATTRIBUTE_READONLY)) {
      FILE_BASIC_INFO basic{};
      // FILE_ATTRIBUTE_NORMAL keeps the value from becoming 0, which would mean "leave the
      // attributes alone". The times in the struct are 0 and stay unchanged for the same reason.
      basic.FileAttributes = (*attributes & ~FILE_ATTRIBUTE_READONLY) | FILE_ATTRIBUTE_NORMAL;
      if (::SetFileInformationByHandle(old->get(), FileBasicInfo, &basic, sizeof(basic))) {
        // Closed before the retry, because the classic rename does not replace a file that is
        // still open.
        old->Close();
        status = rename(kRenameInformation, 1);
        if (status >= 0) return {};
        error = ErrnoOfStatus(status);
      }
    }
  }
  return std::unexpected(error);
}

SysResult<void> DirHandle::SetTimesAt(std::string_view name, std::optional<SystemTime> last_access,
                                      std::optional<SystemTime> last_write) const {
  // Opens a link itself, so it is the link's times that change and not its target's.
  ORB_OPEN_ENTRY(entry, name, FILE_WRITE_ATTRIBUTES, 0);
  FILETIME access{};
  FILETIME write{};
  if (last_access) access = ToFileTime(*last_access);
  if (last_write) write = ToFileTime(*last_write);
  // A null pointer leaves that time as it is. The creation time is never changed.
  if (!::SetFileTime(entry->get(), nullptr, last_access ? &access : nullptr, last_write ? &write : nullptr)) {
    return LastError();
  }
  return {};
}

SysResult<void> DirHandle::SetReadOnlyAt(std::string_view name, bool read_only) const {
  ORB_OPEN_ENTRY(entry, name, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, 0);
  auto attributes = HandleAttributes(entry->get());
  if (!attributes) return std::unexpected(attributes.error());
  // The flag would land on the link and not on the file it names, so links are refused, as on
  // POSIX.
  if (*attributes & FILE_ATTRIBUTE_REPARSE_POINT) return std::unexpected(ELOOP);
  FILE_BASIC_INFO basic{};  // times of 0 stay as they are
  basic.FileAttributes = read_only ? (*attributes | FILE_ATTRIBUTE_READONLY) : (*attributes & ~FILE_ATTRIBUTE_READONLY);
  // A file whose only attribute was read-only would end up with 0 here, and the system takes 0 as
  // "no change": the flag would stay set.
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (!::SetFileInformationByHandle(entry->get(), FileBasicInfo, &basic, sizeof(basic))) return LastError();
  return {};
}

// Each failure reads as 0, so callers cannot tell "none stored" from "could not look".
uint32_t DirHandle::GetStoredAttributesAt(std::string_view name) const {
  if (!ValidName(name)) return 0;
  auto entry = OpenRelative(OsHandle(native()), EntryName(name), FILE_READ_ATTRIBUTES, FILE_OPEN, 0);
  if (!entry) return 0;
  auto attributes = HandleAttributes(entry->get());
  // Links hold no attributes of their own, matching SetStoredAttributesAt, which refuses them.
  if (!attributes || (*attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return 0;
  return ReadAttributeStream(entry->get());
}

// The facts reported carry no identity: nothing read here is kept.
SysResult<StoredAttributesRead> DirHandle::ReadStoredAttributesAt(std::string_view name) const {
  // Decides on errors: if the entry cannot be looked at the call fails, whereas trouble with the
  // stream afterwards only gives 0 bits.
  auto stat = StatAt(name);
  if (!stat) return std::unexpected(stat.error());
  StoredAttributesRead out;
  out.stat = *stat;
  out.bits = GetStoredAttributesAt(name);
  return out;
}

// No change time is reported by a stat here, so there is none to compare a clock with.
std::optional<SystemTime> DirHandle::ChangeClockNow() const { return std::nullopt; }

SysResult<void> DirHandle::SetStoredAttributesAt(std::string_view name, uint32_t bits) const {
  // Attribute access is enough for the entry, because WriteAttributeStream opens the stream
  // separately with the rights it needs.
  ORB_OPEN_ENTRY(entry, name, FILE_READ_ATTRIBUTES, 0);
  auto attributes = HandleAttributes(entry->get());
  if (!attributes) return std::unexpected(attributes.error());
  if (*attributes & FILE_ATTRIBUTE_REPARSE_POINT) return std::unexpected(ELOOP);
  return WriteAttributeStream(entry->get(), bits);
}

SysResult<void> DirHandle::Sync() const {
  // A directory handle opened for listing cannot be flushed; its entries are the file
  // system's own metadata, which is journalled.
  if (::FlushFileBuffers(OsHandle(native()))) return {};
  const DWORD error = ::GetLastError();
  // These codes say that this handle cannot be flushed, which counts as success; a real write
  // error is still reported.
  if (error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_FUNCTION || error == ERROR_INVALID_HANDLE) return {};
  return std::unexpected(win::ErrnoOf(error));
}

SysResult<VolumeSpace> DirHandle::QueryVolume() const {
  auto path = HandlePath(OsHandle(native()));
  if (!path) return std::unexpected(path.error());
  // The functions below take a directory path, and a network share has to end in a backslash.
  const std::wstring directory = *path + L"\\";
  ULARGE_INTEGER available{};
  ULARGE_INTEGER total{};
  // `available` is what the calling user may still use, so a quota can make it less than the free
  // space of the volume.
  if (!::GetDiskFreeSpaceExW(directory.c_str(), &available, &total, nullptr)) return LastError();
  DWORD sectors_per_cluster = 0;
  DWORD bytes_per_sector = 0;
  DWORD free_clusters = 0;
  DWORD clusters = 0;
  wchar_t volume[MAX_PATH + 1] = {};
  // Stands in when the cluster size cannot be found out; the figures then remain right in bytes,
  // only in another unit.
  uint64_t unit = 4096;
  if (::GetVolumePathNameW(directory.c_str(), volume, MAX_PATH) &&
      ::GetDiskFreeSpaceW(volume, &sectors_per_cluster, &bytes_per_sector, &free_clusters, &clusters) &&
      sectors_per_cluster != 0 && bytes_per_sector != 0) {
    // For example 8 sectors of 512 bytes make a unit of 4096.
    unit = uint64_t{sectors_per_cluster} * bytes_per_sector;
  }
  VolumeSpace out;
  out.unit_bytes = unit;
  // The rest is dropped: 1000000000 bytes in units of 4096 are 244140 units.
  out.total_units = total.QuadPart / unit;
  out.free_units = available.QuadPart / unit;
  return out;
}

// --- open files ---------------------------------------------------------------------------------

SysResult<size_t> ReadFileAt(int fd, std::span<uint8_t> buffer, uint64_t offset) {
  const HANDLE file = OsHandle(fd);
  if (file == INVALID_HANDLE_VALUE) return std::unexpected(EBADF);
  size_t done = 0;
  // Stops at the largest offset as well, so neither the remaining length nor the sum passed on can
  // wrap.
  while (done < buffer.size() && offset + done < kMaxOffset) {
    // ReadFile takes a 32-bit length, so large buffers go in pieces of at most 1 GiB.
    const DWORD ask = static_cast<DWORD>(std::min<uint64_t>({buffer.size() - done, DWORD{1} << 30,
                                                             kMaxOffset - offset - done}));
    const uint64_t at = offset + done;
    // Carries the offset in two halves: 0x100000010 becomes 0x10 in the low one and 1 in the high
    // one. On a synchronous handle the call still waits, but it also moves the file's own
    // position, which pread does not do.
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD got = 0;
    if (!::ReadFile(file, buffer.data() + done, ask, &got, &where)) {
      // Reading at or past the end is an error on Windows when an offset is given; here it simply
      // ends the read with what was got.
      if (::GetLastError() == ERROR_HANDLE_EOF) break;
      return LastError();
    }
    if (got == 0) break;
    done += got;
  }
  return done;
}

SysResult<size_t> WriteFileAt(int fd, std::span<const uint8_t> buffer, uint64_t offset) {
  // Tested in this order so that the subtraction cannot wrap; a write that would pass the limit is
  // refused before a byte is written.
  if (offset > kMaxOffset || buffer.size() > kMaxOffset - offset) return std::unexpected(EFBIG);
  const HANDLE file = OsHandle(fd);
  if (file == INVALID_HANDLE_VALUE) return std::unexpected(EBADF);
  size_t done = 0;
  while (done < buffer.size()) {
    const DWORD ask = static_cast<DWORD>(std::min<size_t>(buffer.size() - done, DWORD{1} << 30));
    const uint64_t at = offset + done;
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD put = 0;
    if (!::WriteFile(file, buffer.data() + done, ask, &put, &where)) return LastError();
    // A write that makes no progress and reports no error would keep the loop running for ever.
    if (put == 0) return std::unexpected(EIO);
    done += put;
  }
  return done;
}

SysResult<void> TruncateFile(int fd, uint64_t size) {
  if (size > kMaxOffset) return std::unexpected(EFBIG);
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  // Sets the end directly, without moving the file's position as a seek followed by SetEndOfFile
  // would.
  if (!::SetFileInformationByHandle(OsHandle(fd), FileEndOfFileInfo, &end, sizeof(end))) return LastError();
  return {};
}

SysResult<void> SyncFile(int fd) {
  // Windows flushes only handles opened for writing, so a read-only descriptor gets an error here.
  if (!::FlushFileBuffers(OsHandle(fd))) return LastError();
  return {};
}

SysResult<EntryStat> StatFile(int fd) { return StatHandle(OsHandle(fd)); }

SysResult<uint32_t> FilePermissions(int fd) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(OsHandle(fd), &info)) return LastError();
  // Made up from the one flag Windows has; execute bits are never reported.
  return (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444u : 0666u;
}

// Takes the bits through the open file, so a rename in the meantime does not matter.
uint32_t GetStoredAttributes(int fd) { return ReadAttributeStream(OsHandle(fd)); }

SysResult<void> SetStoredAttributes(int fd, uint32_t bits) { return WriteAttributeStream(OsHandle(fd), bits); }

SysResult<std::filesystem::path> RealPath(const std::filesystem::path& path) {
  std::error_code ec;
  auto resolved = std::filesystem::canonical(path, ec);
  if (ec) {
    // Errors in this category carry Win32 codes, which have to be translated; those of other
    // categories are passed on as errno values.
    if (ec.category() == std::system_category()) return std::unexpected(win::ErrnoOf(static_cast<DWORD>(ec.value())));
    // Never returns an error of 0, which would look like success.
    return std::unexpected(ec.value() != 0 ? ec.value() : ENOENT);
  }
  return resolved;
}

}  // namespace orb::platform
