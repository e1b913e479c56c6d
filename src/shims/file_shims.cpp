// The Win32-style file calls a title makes (CreateFileA, ReadFile, FindFirstFileA, ...), served
// from the host's virtual file system and its file objects in the object table.
//
// Paths are handed to the file system exactly as the guest wrote them (device prefix, separators,
// letter case); the file system resolves them. Only CreateDirectoryA and GetFileAttributesExA set
// the calling thread's last error.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "base/error.h"
#include "base/string_util.h"
#include "host/file_system.h"
#include "host/kernel.h"
#include "module/family_toolkit.h"
#include "module/log_categories.h"
#include "module/thunk.h"
#include "module/xam_state.h"

namespace orb::xam {
namespace {

using kernel::CreateDisposition;
using kernel::EntryInfo;
using kernel::FileOpenRequest;
using kernel::HostFile;

// The same bits as kInvalidSize below, kept apart by meaning: this one answers for a failed open
// or search, the other for a failed size, position or attribute query.
constexpr uint32_t kInvalidHandle = 0xFFFFFFFF;
constexpr uint32_t kInvalidSize = 0xFFFFFFFF;
// Passed to ToXStatus as the status to use where an error has none of its own.
constexpr uint32_t kStatusFallback = 0xC0000002;
// Size of the one buffer CopyContents reuses for each pass, 64 KB.
constexpr uint32_t kCopyChunk = 0x10000;
// Win32 numbers the seek origins 0 for begin, 1 for current and 2 for end. Larger values are
// refused before the number is cast to SeekOrigin.
constexpr uint32_t kMaxMoveMethod = 2;

// WIN32_FIND_DATAA as the guest lays it out.
struct X_WIN32_FIND_DATAA {
  be<uint32_t> attributes;
  // Directly follows the 32-bit attributes at offset 4, so the 64-bit times are not aligned to 8
  // bytes. Padding added here would shift each later field away from where the guest reads it.
  be<uint64_t> creation_time;
  be<uint64_t> last_access_time;
  be<uint64_t> last_write_time;
  be<uint32_t> size_high;
  be<uint32_t> size_low;
  be<uint32_t> reserved0;
  be<uint32_t> reserved1;
  // Holds at most 259 characters and the NUL.
  char file_name[260];
  // FillFindData leaves this empty: no short name is offered to the title.
  char alternate_file_name[14];
  // Rounds the 318 bytes before it up to 320, a multiple of 4.
  uint8_t padding[2];
};
// These asserts pin the layout that guest code reads by fixed offsets. A changed field or a
// different alignment of be<> breaks the build rather than the title.
static_assert(sizeof(X_WIN32_FIND_DATAA) == 320);
static_assert(offsetof(X_WIN32_FIND_DATAA, creation_time) == 4);
static_assert(offsetof(X_WIN32_FIND_DATAA, last_write_time) == 20);
static_assert(offsetof(X_WIN32_FIND_DATAA, size_high) == 28);
static_assert(offsetof(X_WIN32_FIND_DATAA, reserved0) == 36);
static_assert(offsetof(X_WIN32_FIND_DATAA, file_name) == 44);
static_assert(offsetof(X_WIN32_FIND_DATAA, alternate_file_name) == 304);

// WIN32_FILE_ATTRIBUTE_DATA.
struct X_WIN32_FILE_ATTRIBUTE_DATA {
  be<uint32_t> attributes;
  be<uint64_t> creation_time;
  be<uint64_t> last_access_time;
  be<uint64_t> last_write_time;
  be<uint32_t> size_high;
  be<uint32_t> size_low;
};
// 4 bytes of attributes, three 8-byte times and two 4-byte size halves make 36. The fields are
// those at the start of the find data, without the reserved words and names.
static_assert(sizeof(X_WIN32_FILE_ATTRIBUTE_DATA) == 36);
static_assert(offsetof(X_WIN32_FILE_ATTRIBUTE_DATA, size_low) == 32);

// OVERLAPPED of ReadFile and WriteFile (not the XOVERLAPPED of XAM's own requests).
using X_FILE_OVERLAPPED = kernel::X_WIN32_OVERLAPPED;

// A 64-bit value as the guest reads it back: one big-endian 64-bit integer, high word first
// (the form of LARGE_INTEGER and FILETIME outputs).
using Be64Ptr = memory::MappedPtr<be<uint64_t>>;
using FindDataPtr = memory::MappedPtr<X_WIN32_FIND_DATAA>;
using FileOverlappedPtr = memory::MappedPtr<X_FILE_OVERLAPPED>;

// Win32 creation disposition to the file system's (NT) numbering; anything unknown opens.
constexpr CreateDisposition FromWin32Disposition(uint32_t disposition) {
  // The two numberings differ, so a cast would pick the wrong action. The file system makes the
  // choice between existing and new files; this function just translates.
  switch (disposition) {
    case 1: return CreateDisposition::kCreate;       // CREATE_NEW
    case 2: return CreateDisposition::kOverwriteIf;  // CREATE_ALWAYS
    case 3: return CreateDisposition::kOpen;         // OPEN_EXISTING
    case 4: return CreateDisposition::kOpenIf;       // OPEN_ALWAYS
    case 5: return CreateDisposition::kOverwrite;    // TRUNCATE_EXISTING
    default: return CreateDisposition::kOpen;
  }
}
// Checks the default branch at compile time on both sides of the known range 1 to 5.
static_assert(FromWin32Disposition(0) == CreateDisposition::kOpen);
static_assert(FromWin32Disposition(7) == CreateDisposition::kOpen);

std::string GuestPath(const XamState& state, uint32_t address) {
  return memory::ReadGuestString(state.membase(), address);
}

// The one place an Error becomes a guest status, used both for log lines and for the thread's last
// error.
uint32_t StatusOf(const Error& error) { return kernel::ToXStatus(error, kStatusFallback); }

void SetLastError(XamState& state, uint32_t error) {
  // A caller that is not on a guest thread has nowhere to keep the error, and it is dropped.
  if (kernel::IGuestThread* thread = state.thread_registry->CurrentThread()) thread->SetLastError(error);
}
void SetLastErrorFrom(XamState& state, const Error& error) {
  // Two conversions are needed: the error becomes an NT status first, then the Win32 code a title
  // expects from its last error.
  SetLastError(state, kernel::xboxkrnl::RtlNtStatusToDosError(StatusOf(error)));
}

// A guest file handle resolved to its open file; the table's pin keeps the file alive (a pin
// costs a read no lock and no shared count).
class OpenFileRef {
 public:
  OpenFileRef() = default;
  // Takes over a pin already obtained from `table`; the destructor gives it back exactly once.
  // Callers must not release `pinned` themselves afterwards.
  OpenFileRef(kernel::IObjectTable* table, kernel::KernelObject* pinned, HostFile* file)
      : table_(table), pinned_(pinned), file(file) {}
  // A copy would release the same pin twice. Declaring these also suppresses moves, so functions
  // return this type by building it directly in the caller's variable.
  OpenFileRef(const OpenFileRef&) = delete;
  OpenFileRef& operator=(const OpenFileRef&) = delete;
  ~OpenFileRef() {
    // An empty reference holds no pin and has no table to call.
    if (pinned_ != nullptr) table_->ReleaseObject(pinned_);
  }
  explicit operator bool() const { return file != nullptr; }
  HostFile* operator->() const { return file; }

 private:
  kernel::IObjectTable* table_ = nullptr;
  kernel::KernelObject* pinned_ = nullptr;

 public:
  // Borrowed from the pinned object. The pointer must not be kept beyond the life of this
  // OpenFileRef.
  HostFile* file = nullptr;
};

// Gives an empty reference for an unknown handle, for an object of another type and for a file
// object without an open file. Callers therefore need a single test to cover all three.
OpenFileRef ResolveFile(XamState& state, uint32_t handle) {
  kernel::KernelObject* pinned = state.object_table->ResolveObject(handle);
  if (pinned == nullptr) return {};
  HostFile* file = pinned->GetType() == kernel::ObjectType::kFile ? pinned->GetFile() : nullptr;
  if (file == nullptr) {
    // No OpenFileRef owns the pin yet, so this path has to release it by hand or the object would
    // stay pinned.
    state.object_table->ReleaseObject(pinned);
    return {};
  }
  return {state.object_table, pinned, file};
}

void FillFindData(X_WIN32_FIND_DATAA& data, const EntryInfo& entry) {
  // Clears from offset 36 to the end, 284 bytes: reserved words, both names and padding. The
  // fields before that are each assigned below, so no old guest bytes survive in the record.
  std::memset(reinterpret_cast<uint8_t*>(&data) + offsetof(X_WIN32_FIND_DATAA, reserved0), 0,
              sizeof(data) - offsetof(X_WIN32_FIND_DATAA, reserved0));
  data.attributes = entry.attributes;
  data.creation_time = entry.creation_time;
  data.last_access_time = entry.last_access_time;
  data.last_write_time = entry.last_write_time;
  // A file of 5 GB, 0x140000000 bytes, is stored as high word 1 and low word 0x40000000.
  data.size_high = static_cast<uint32_t>(entry.size >> 32);
  data.size_low = static_cast<uint32_t>(entry.size);
  // Leaves room for the NUL: a name of 300 bytes is cut to 259.
  const size_t length = std::min<size_t>(entry.name.size(), sizeof(data.file_name) - 1);
  std::memcpy(data.file_name, entry.name.data(), length);
  data.file_name[length] = '\0';
}

// Whether two guest paths name one file: through links, letter case and host links alike.
bool SameFile(kernel::IFileSystem& fs, std::string_view a, std::string_view b) {
  auto host_a = fs.GetHostPath(a);
  auto host_b = fs.GetHostPath(b);
  if (host_a && host_b) {
    std::error_code ec;
    // Compares the files themselves, not the spelling of their paths. An error counts as
    // different, which lets a copy go ahead when the destination doesn't exist yet.
    return std::filesystem::equivalent(*host_a, *host_b, ec) && !ec;
  }
  // Not on host directories (a package, a device): their resolved names tell.
  auto device_a = fs.ResolvePath(a);
  auto device_b = fs.ResolvePath(b);
  // Also used when just one of the two has a host path. A path that can't be resolved matches
  // nothing, so the answer is false.
  return device_a && device_b && string::utf8_equal_case(*device_a, *device_b);
}

// The copy loop of CopyFileA: true when every byte read from the source reached the
// destination. A failed read is a failed copy.
bool CopyContents(HostFile& source, HostFile& destination) {
  // Explicit offsets are used for both files, so the loop doesn't depend on either file's current
  // position.
  std::vector<uint8_t> buffer(kCopyChunk, 0);
  uint64_t offset = 0;
  for (;;) {
    auto read = source.ReadAt(buffer, offset);
    if (!read) return false;
    // A read of zero bytes marks the end. With full reads, a 150,000-byte file takes passes of
    // 65,536, 65,536 and 18,928 bytes, then one that returns 0. An empty source succeeds at once.
    if (*read == 0) return true;
    auto written = destination.WriteAt(std::span<const uint8_t>(buffer.data(), *read), offset);
    // A short write counts as failure; going on would leave a gap, because the offset advances by
    // what was read.
    if (!written || *written != *read) return false;
    offset += *read;
  }
}

}  // namespace

// Share mode and security attributes are accepted but not used. Failures all look the same to the
// title; the status goes to the debug log.
uint32_t CreateFileA_entry(uint32_t path_address, uint32_t desired_access, uint32_t /*share_mode*/,
                           uint32_t /*security*/, uint32_t creation_disposition) {
  XamState* state = CurrentState();
  if (state == nullptr) return kInvalidHandle;
  const std::string path = GuestPath(*state, path_address);
  // The last two values are 0 and 1 for file opens, here and in CopyFileA. The calls that open or
  // create a directory pass 1 and 0 instead.
  const FileOpenRequest request{FromWin32Disposition(creation_disposition), desired_access, 0, 1};
  auto opened = state->kernel.file_system->OpenFile(path, request);
  if (!opened) {
    ORB_LOG(XamLog(), Level::kDebug, "orbshim_CreateFileA: FAILED path='{}' status={:#x}", path,
            StatusOf(opened.error()));
    return kInvalidHandle;
  }
  // The open file moves into the object table, so from here on its lifetime follows the handle.
  // `opened` must not be used after this.
  auto handle = state->object_table->CreateFileHandle(std::move(*opened));
  if (!handle) return kInvalidHandle;
  ORB_LOG(XamLog(), Level::kDebug, "orbshim_CreateFileA: '{}' -> handle={:#x}", path, *handle);
  return *handle;
}

namespace {

// Where a ReadFile or WriteFile happens: the OVERLAPPED's 64-bit offset, else the file position.
int64_t TransferOffset(const FileOverlappedPtr& overlapped) {
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined. A
  // high word of 1 and a low word of 0x10 give offset 0x100000010.
  return overlapped ? static_cast<int64_t>((uint64_t{overlapped->offset_high} << 32) | overlapped->offset)
                    : kernel::kCurrentPosition;
}

// The count of a ReadFile or WriteFile: in the OVERLAPPED when there is one, else in the out word.
void ReportTransfer(const FileOverlappedPtr& overlapped, WordPtr out, uint32_t count) {
  // With an OVERLAPPED the out word is left untouched, even if the title passed one.
  if (overlapped) {
    overlapped->internal = 0;
    overlapped->internal_high = count;
  } else if (out) {
    *out = count;
  }
}

}  // namespace

bool ReadFile_entry(uint32_t handle, memory::MappedPtr<uint8_t> buffer, uint32_t length, WordPtr bytes_read,
                    FileOverlappedPtr overlapped) {
  XamState* state = CurrentState();
  // Holds the file for the whole call, so another thread closing the handle during the transfer
  // doesn't take it away.
  OpenFileRef file = state ? ResolveFile(*state, handle) : OpenFileRef{};
  if (!file) {
    ORB_LOG(XamLog(), Level::kError, "orbshim_ReadFile: invalid handle {:#x}", handle);
    if (bytes_read) *bytes_read = 0;
    return false;
  }
  // The host is about to write straight into guest memory, so the full requested length is checked
  // first, not just what the read will deliver.
  if (!GuestRangeUsable(buffer, length)) return false;
  const int64_t offset = TransferOffset(overlapped);
  auto read = file->Read(std::span<uint8_t>(buffer.get(), length), offset, 0, true);
  ReportTransfer(overlapped, bytes_read, read ? *read : 0);
  // Success means the read reported no error. Fewer bytes than asked for, even none, still return
  // true, and the title has to look at the count.
  return read.has_value();
}

// Mirrors ReadFile_entry with the guest buffer as the source. As there, the file's own position is
// used unless an OVERLAPPED supplies the offset, and a short count is not a failure.
bool WriteFile_entry(uint32_t handle, memory::MappedPtr<const uint8_t> buffer, uint32_t length,
                     WordPtr bytes_written, FileOverlappedPtr overlapped) {
  XamState* state = CurrentState();
  OpenFileRef file = state ? ResolveFile(*state, handle) : OpenFileRef{};
  if (!file) {
    if (bytes_written) *bytes_written = 0;
    return false;
  }
  if (!GuestRangeUsable(buffer, length)) return false;
  const int64_t offset = TransferOffset(overlapped);
  auto written = file->Write(std::span<const uint8_t>(buffer.get(), length), offset, 0);
  ReportTransfer(overlapped, bytes_written, written ? *written : 0);
  return written.has_value();
}

// Moves the file position and returns its low 32 bits; the high half goes out through
// `distance_high` when the title passed one.
uint32_t SetFilePointer_entry(uint32_t handle, uint32_t distance_low, memory::MappedPtr<be<int32_t>> distance_high,
                              uint32_t move_method) {
  XamState* state = CurrentState();
  OpenFileRef file = state ? ResolveFile(*state, handle) : OpenFileRef{};
  if (!file || move_method > kMaxMoveMethod) return kInvalidSize;
  // Without a high word the low word is signed: 0xFFFFFFF0 means -16. With one, the low word is
  // unsigned and the sign sits in the high word: -1 and 0xFFFFFFF0 give -4294967296 + 4294967280 =
  // -16. The detour through uint64_t avoids shifting a negative number.
  const int64_t distance = distance_high
                               ? static_cast<int64_t>(static_cast<uint64_t>(static_cast<int64_t>(*distance_high)) << 32) +
                                     static_cast<int64_t>(distance_low)
                               : static_cast<int64_t>(static_cast<int32_t>(distance_low));
  auto position = file->Seek(distance, static_cast<kernel::SeekOrigin>(move_method));
  if (!position) return kInvalidSize;
  // The parameter is both input and output, so it is overwritten after the distance has been read
  // from it, and left alone when the seek fails.
  if (distance_high) *distance_high = static_cast<int32_t>(*position >> 32);
  return static_cast<uint32_t>(*position);
}

uint32_t GetFileSize_entry(uint32_t handle, WordPtr size_high) {
  XamState* state = CurrentState();
  OpenFileRef file = state ? ResolveFile(*state, handle) : OpenFileRef{};
  if (!file) return kInvalidSize;
  const uint64_t size = file->GetSize();
  // Without this pointer the title sees just the low 32 bits, so the size of a file of 4 GB or
  // more is cut.
  if (size_high) *size_high = static_cast<uint32_t>(size >> 32);
  return static_cast<uint32_t>(size);
}

bool GetFileSizeEx_entry(uint32_t handle, Be64Ptr size_out) {
  XamState* state = CurrentState();
  OpenFileRef file = state ? ResolveFile(*state, handle) : OpenFileRef{};
  if (!file) return false;
  // The result pointer is optional; the call still tells whether the handle is an open file.
  if (size_out) *size_out = file->GetSize();
  return true;
}

bool SetEndOfFile_entry(uint32_t handle) {
  XamState* state = CurrentState();
  OpenFileRef file = state ? ResolveFile(*state, handle) : OpenFileRef{};
  // The test on `file` comes first because the arrow operator on an empty reference would go
  // through a null pointer.
  return file && file->SetEndOfFile().has_value();
}

bool FlushFileBuffers_entry() { return true; }

bool DeleteFileA_entry(uint32_t path_address) {
  XamState* state = CurrentState();
  if (state == nullptr) return false;
  const std::string path = GuestPath(*state, path_address);
  if (!state->kernel.file_system->DeleteEntry(path)) {
    ORB_LOG(XamLog(), Level::kDebug, "orbshim_DeleteFileA: FAILED '{}'", path);
    return false;
  }
  return true;
}

bool CloseHandle_entry(uint32_t handle) {
  // Refuses 0 and the value a failed CreateFileA returns before asking the table, so a title that
  // closes a failed open doesn't fill the error log.
  if (handle == 0 || handle == kInvalidHandle) return false;
  XamState* state = CurrentState();
  if (state == nullptr) return false;
  // The handle's type is not checked, so this closes search handles from FindFirstFileA as well as
  // files.
  if (!state->object_table->CloseHandle(handle)) {
    ORB_LOG(XamLog(), Level::kError, "orbshim_CloseHandle: unknown handle {:#x}", handle);
    return false;
  }
  return true;
}

// A search is an open directory whose file object remembers the pattern and the place reached. The
// returned handle is all that FindNextFileA needs to continue.
uint32_t FindFirstFileA_entry(uint32_t pattern_address, FindDataPtr find_data) {
  XamState* state = CurrentState();
  if (state == nullptr) return kInvalidHandle;
  const std::string pattern = GuestPath(*state, pattern_address);
  // For "game:\data\*.bin" the directory opened is "game:\data" and the pattern set on it is
  // "*.bin".
  const std::string directory = string::utf8_find_base_path(pattern, '\\');
  const std::string name = string::utf8_find_name_from_path(pattern, '\\');
  auto opened = state->kernel.file_system->OpenFile(directory, FileOpenRequest{CreateDisposition::kOpen, 0, 1, 0});
  if (!opened) {
    ORB_LOG(XamLog(), Level::kInfo, "orbshim_FindFirstFileA: dir not found '{}'", directory);
    return kInvalidHandle;
  }
  auto handle = state->object_table->CreateFileHandle(std::move(*opened));
  if (!handle) return kInvalidHandle;
  std::optional<EntryInfo> entry;
  // The reference lives just for this statement, so its pin is gone before the handle may be
  // closed below. The pattern has to be set before the first FindNext.
  if (OpenFileRef file = ResolveFile(*state, *handle)) {
    file->SetFindPattern(name);
    entry = file->FindNext();
  }
  if (!entry || !GuestRangeUsable(find_data, sizeof(X_WIN32_FIND_DATAA))) {
    if (!entry) ORB_LOG(XamLog(), Level::kInfo, "orbshim_FindFirstFileA: no matches for '{}' in '{}'", name, directory);
    // The title is about to get the invalid handle and could not close this one, so the failed
    // search closes it here.
    RunTeardownStep(SystemLog(), [&] { CloseHandleStep(*state->object_table, *handle); });
    return kInvalidHandle;
  }
  FillFindData(*find_data, *entry);
  ORB_LOG(XamLog(), Level::kTrace, "orbshim_FindFirstFileA: '{}' first match='{}' handle={:#x}", pattern, entry->name,
          *handle);
  return *handle;
}

bool FindNextFileA_entry(uint32_t handle, FindDataPtr find_data) {
  XamState* state = CurrentState();
  OpenFileRef file = state ? ResolveFile(*state, handle) : OpenFileRef{};
  // The output is checked before FindNext moves on; otherwise a bad pointer would use up an entry
  // the title never saw.
  if (!file || !GuestRangeUsable(find_data, sizeof(X_WIN32_FIND_DATAA))) return false;
  std::optional<EntryInfo> entry = file->FindNext();
  // The end of the matches returns false and leaves the title's record as it was.
  if (!entry) return false;
  FillFindData(*find_data, *entry);
  return true;
}

bool CreateDirectoryA_entry(uint32_t path_address) {
  XamState* state = CurrentState();
  if (state == nullptr) return false;
  // No handle is made for the result: the opened directory is dropped when the function returns.
  // kCreate asks for a new entry, so an existing one is an error and reaches the title as its last
  // error.
  auto created = state->kernel.file_system->OpenFile(GuestPath(*state, path_address),
                                                     FileOpenRequest{CreateDisposition::kCreate, 0, 1, 0});
  if (!created) {
    SetLastErrorFrom(*state, created.error());
    return false;
  }
  return true;
}

uint32_t GetFileAttributesA_entry(uint32_t path_address) {
  XamState* state = CurrentState();
  if (state == nullptr) return kInvalidSize;
  const std::string path = GuestPath(*state, path_address);
  auto info = state->kernel.file_system->GetEntryInfo(path);
  if (!info) {
    ORB_LOG(XamLog(), Level::kInfo, "orbshim_GetFileAttributesA: not found '{}'", path);
    // Attributes are returned by value, so failure needs this reserved value.
    return kInvalidSize;
  }
  ORB_LOG(XamLog(), Level::kTrace, "orbshim_GetFileAttributesA: '{}' -> attrs={:#x}", path, info->attributes);
  return info->attributes;
}

// The info level is ignored, since one record layout is filled in.
bool GetFileAttributesExA_entry(uint32_t path_address, uint32_t /*info_level*/,
                                memory::MappedPtr<X_WIN32_FILE_ATTRIBUTE_DATA> data) {
  XamState* state = CurrentState();
  if (state == nullptr) return false;
  const std::string path = GuestPath(*state, path_address);
  auto info = state->kernel.file_system->GetEntryInfo(path);
  if (!info) {
    ORB_LOG(XamLog(), Level::kInfo, "orbshim_GetFileAttributesExA: not found '{}'", path);
    SetLastErrorFrom(*state, info.error());
    return false;
  }
  // Checked after the lookup, so a missing file sets the last error even when the output pointer
  // is bad. An unusable pointer itself returns false without setting one.
  if (!GuestRangeUsable(data, sizeof(X_WIN32_FILE_ATTRIBUTE_DATA))) return false;
  data->attributes = info->attributes;
  data->creation_time = info->creation_time;
  data->last_access_time = info->last_access_time;
  data->last_write_time = info->last_write_time;
  data->size_high = static_cast<uint32_t>(info->size >> 32);
  data->size_low = static_cast<uint32_t>(info->size);
  return true;
}

// The 64-bit distance arrives as two words and is always signed as a whole: 0xFFFFFFFF and
// 0xFFFFFFF0 together mean -16. SetFilePointer instead reads a lone low word as signed.
bool SetFilePointerEx_entry(uint32_t handle, uint32_t distance_high, uint32_t distance_low, Be64Ptr new_position,
                            uint32_t move_method) {
  XamState* state = CurrentState();
  OpenFileRef file = state ? ResolveFile(*state, handle) : OpenFileRef{};
  if (!file || move_method > kMaxMoveMethod) return false;
  const int64_t distance = static_cast<int64_t>((uint64_t{distance_high} << 32) | distance_low);
  auto position = file->Seek(distance, static_cast<kernel::SeekOrigin>(move_method));
  if (!position) return false;
  // The new position goes out undivided, and a null pointer just means the title doesn't want it.
  if (new_position) *new_position = *position;
  return true;
}

bool SetFileTime_entry() { return true; }

int32_t CompareFileTime_entry(Be64Ptr a, Be64Ptr b) {
  // If either time can't be read, the answer is 0, the same as for equal times.
  if (!GuestRangeUsable(a, 8) || !GuestRangeUsable(b, 8)) return 0;
  const uint64_t first = *a, second = *b;
  // Compared rather than subtracted, because a 64-bit difference would not fit the 32-bit result
  // and could change sign.
  return first < second ? -1 : (first > second ? 1 : 0);
}

bool CopyFileA_entry(uint32_t source_address, uint32_t destination_address, uint32_t fail_if_exists) {
  XamState* state = CurrentState();
  if (state == nullptr) return false;
  kernel::IFileSystem& fs = *state->kernel.file_system;
  const std::string source_path = GuestPath(*state, source_address);
  const std::string destination_path = GuestPath(*state, destination_address);
  // The source is opened first, so a missing source fails before the destination is created or
  // emptied.
  auto source = fs.OpenFile(source_path, FileOpenRequest{CreateDisposition::kOpen, kernel::kAccessReadData, 0, 1});
  if (!source) {
    ORB_LOG(XamLog(), Level::kInfo, "orbshim_CopyFileA: failed to open source '{}'", source_path);
    return false;
  }
  // Opening the destination truncates it: a copy onto the source itself would empty it first.
  if (SameFile(fs, source_path, destination_path)) {
    ORB_LOG(XamLog(), Level::kInfo, "orbshim_CopyFileA: '{}' and '{}' are the same file", source_path,
            destination_path);
    ORB_LOG(XamLog(), Level::kTrace, "orbshim_CopyFileA: '{}' -> '{}' {}", source_path, destination_path, "FAILED");
    return false;
  }
  // kCreate makes the open itself fail when the destination exists, so no separate existence test
  // is needed. Otherwise an existing file is emptied and a missing one created.
  const CreateDisposition disposition = fail_if_exists != 0 ? CreateDisposition::kCreate : CreateDisposition::kOverwriteIf;
  auto destination =
      fs.OpenFile(destination_path, FileOpenRequest{disposition, kernel::kAccessWriteData, 0, 1});
  if (!destination) {
    ORB_LOG(XamLog(), Level::kInfo, "orbshim_CopyFileA: failed to open dest '{}'", destination_path);
    return false;
  }
  const bool ok = CopyContents(**source, **destination);
  ORB_LOG(XamLog(), Level::kTrace, "orbshim_CopyFileA: '{}' -> '{}' {}", source_path, destination_path,
          ok ? "OK" : "FAILED");
  return ok;
}

bool GetDiskFreeSpaceExA_entry(uint32_t path_address, Be64Ptr free_for_caller, Be64Ptr total, Be64Ptr total_free) {
  XamState* state = CurrentState();
  if (state == nullptr) return false;
  kernel::IFileSystem& fs = *state->kernel.file_system;
  const std::string path = GuestPath(*state, path_address);
  const kernel::DiskSpaceInfo space = fs.QueryDiskSpace(path);
  auto info = fs.GetEntryInfo(path);
  // Both answers are needed: the path must exist and the device must have reported usable figures.
  // No out value is written otherwise.
  if (!info || !space.valid) {
    ORB_LOG(XamLog(), Level::kInfo, "orbshim_GetDiskFreeSpaceExA: path not found '{}'", path);
    return false;
  }
  // Widened before multiplying, as the products soon pass 32 bits: 32 sectors of 512 bytes make a
  // 16,384-byte unit, and 1,000,000 such units are 16,384,000,000 bytes.
  const uint64_t unit = uint64_t{space.sectors_per_unit} * space.bytes_per_sector;
  const uint64_t free_bytes = uint64_t{space.free_units} * unit;
  const uint64_t total_bytes = uint64_t{space.total_units} * unit;
  if (free_for_caller) *free_for_caller = free_bytes;
  if (total) *total = total_bytes;
  // The same figure as for the caller: no per-user limit is applied.
  if (total_free) *total_free = free_bytes;
  ORB_LOG(XamLog(), Level::kTrace, "orbshim_GetDiskFreeSpaceExA: '{}' total={}MB free={}MB", path, total_bytes >> 20,
          free_bytes >> 20);
  return true;
}

ORB_XAM_EXPORT_FAMILY(FileShims) {
  ORB_XAM_SHIM_EXPORT(CreateFileA);
  ORB_XAM_SHIM_EXPORT(ReadFile);
  ORB_XAM_SHIM_EXPORT(WriteFile);
  ORB_XAM_SHIM_EXPORT(SetFilePointer);
  ORB_XAM_SHIM_EXPORT(GetFileSize);
  ORB_XAM_SHIM_EXPORT(GetFileSizeEx);
  ORB_XAM_SHIM_EXPORT(SetEndOfFile);
  ORB_XAM_SHIM_EXPORT(FlushFileBuffers);
  ORB_XAM_SHIM_EXPORT(DeleteFileA);
  ORB_XAM_SHIM_EXPORT(CloseHandle);
  ORB_XAM_SHIM_EXPORT(FindFirstFileA);
  ORB_XAM_SHIM_EXPORT(FindNextFileA);
  ORB_XAM_SHIM_EXPORT(CreateDirectoryA);
  ORB_XAM_SHIM_EXPORT(GetFileAttributesA);
  ORB_XAM_SHIM_EXPORT(GetFileAttributesExA);
  ORB_XAM_SHIM_EXPORT(SetFilePointerEx);
  ORB_XAM_SHIM_EXPORT(SetFileTime);
  ORB_XAM_SHIM_EXPORT(CompareFileTime);
  ORB_XAM_SHIM_EXPORT(CopyFileA);
  // Registered with the macro the other export families use, unlike the shim entries above it.
  ORB_XAM_EXPORT(GetDiskFreeSpaceExA);
}

}  // namespace orb::xam
