// The Win32-style file shims as a title calls them: through both export names, on real files of
// the title's game: device.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/file_system.h"
#include "testkit/host_links.h"
#include "testkit/title_fixture.h"

namespace orb::testkit {
namespace {

namespace fs = std::filesystem;

// INVALID_HANDLE_VALUE, INVALID_FILE_SIZE, INVALID_SET_FILE_POINTER and INVALID_FILE_ATTRIBUTES.
constexpr uint64_t kInvalidValue = 0xFFFFFFFF;
constexpr uint32_t kGenericRead = 0x80000000;
constexpr uint32_t kGenericWrite = 0x40000000;
// Both generic rights, 0xC0000000, are the access Open asks for when a test names none.
constexpr uint32_t kReadWrite = kGenericRead | kGenericWrite;

// Creates missing parent directories and replaces any earlier content. Binary mode keeps each byte
// as given, and the stream closes on return, so the title can open the finished file straight
// after the call.
void WriteHostFile(const fs::path& path, std::string_view data) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A missing file reads as an empty string, exactly as an empty file does, so a test that cares
// about absence has to ask fs::exists.
std::string ReadHostFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Restarts the title with a host directory as its game directory, so a test can prepare or inspect
// a file through game() and reach the same file as "game:\..." through the shims. The helpers put
// strings in guest memory and wrap the most frequent calls.
class FileShimTest : public TitleFixture {
 protected:
  void SetUp() override {
    TitleFixture::SetUp();
    // The directory is made before RestartTitle runs with options that name it.
    fs::create_directories(game());
    refhost::TitleOptions options = DefaultOptions();
    options.game_directory = game();
    RestartTitle(options);
  }

  fs::path game() const { return work_dir() / "game"; }
  // Allocates one byte more than the text for the terminating zero, so "hello world" takes 12
  // bytes. The helper never frees the block.
  uint32_t Text(std::string_view text) {
    const uint32_t address = Alloc(static_cast<uint32_t>(text.size()) + 1);
    WriteString(address, text);
    return address;
  }
  // Fills the seven CreateFileA arguments with no sharing, no security attributes and no template
  // file. A failed open is returned as kInvalidValue and not asserted, because several tests
  // expect it. The prefix picks which of the two export names is called.
  uint64_t Open(std::string_view path, uint32_t disposition, uint32_t access = kReadWrite,
                std::string_view prefix = "orbshim_") {
    return Call(std::string(prefix) + "CreateFileA", Text(path), access, 0, 0, disposition, 0x80, 0);
  }
  // Rewinds through one export name and reads through the other, so it also checks that both act
  // on one file position. It returns at most 4096 bytes, cut to the count the shim wrote, and
  // leaves the position after the last byte read.
  std::string ReadAll(uint64_t handle) {
    const uint32_t buffer = Alloc(4096), count = Alloc(4);
    EXPECT_EQ(Call("__imp__SetFilePointer", handle, 0, 0, 0), 0u);
    EXPECT_EQ(Call("orbshim_ReadFile", handle, buffer, 4096, count, 0), 1u);
    return std::string(reinterpret_cast<const char*>(Host(buffer)), Read32(count));
  }
  // Compared before and after a failing call, this shows whether the call left a handle behind.
  size_t Handles() { return host().objects.GetHandleCount(); }
};

// Win32 creation dispositions, on a missing and on an existing file.
TEST_F(FileShimTest, CreationDispositionsOpenCreateAndTruncateAsWin32Does) {
  struct Case {
    uint32_t disposition;
    // When set, the file holds "old" before the open, so content_after shows whether the open kept
    // or emptied it.
    bool exists;
    bool opens;
    const char* content_after;  // nullptr: the file stays missing
  };
  // Values 1 to 5 are Win32's create new, create always, open existing, open always and truncate
  // existing. 0 and 7 lie outside that range and are expected to act like 3. For example {2, true,
  // true, ""} opens the existing file and empties it, while {1, true, false, "old"} fails and must
  // leave the content alone.
  const Case cases[] = {
      {1, false, true, ""},   {1, true, false, "old"}, {2, true, true, ""},        {2, false, true, ""},
      {3, false, false, nullptr}, {3, true, true, "old"}, {4, false, true, ""},  {4, true, true, "old"},
      {5, true, true, ""},    {5, false, false, nullptr}, {0, true, true, "old"}, {7, true, true, "old"},
      {7, false, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "disposition " << c.disposition << (c.exists ? " existing" : " missing"));
    const fs::path file = game() / "disp.bin";
    // All cases share one file name, so whatever the previous case left is removed first. Removing
    // a missing file is not an error.
    fs::remove(file);
    if (c.exists) WriteHostFile(file, "old");
    const uint64_t handle = Open("game:\\disp.bin", c.disposition);
    EXPECT_EQ(handle != kInvalidValue, c.opens);
    // The handle is closed before the host reads the file and before the next case removes it,
    // since an open handle can block both on Windows.
    if (handle != kInvalidValue) {
      EXPECT_EQ(Call("__imp__CloseHandle", handle), 1u);
    }
    // A null pointer and "" mean different things here: no file at all, against a file that was
    // created or truncated to zero bytes.
    if (c.content_after == nullptr) {
      EXPECT_FALSE(fs::exists(file));
    } else {
      EXPECT_EQ(ReadHostFile(file), c.content_after);
    }
  }
  // Status 0xc0000034 is the NT code for a name that was not found, which the cases with 3, 5 and
  // 7 on a missing file lead to.
  EXPECT_TRUE(LogContains("[xam] debug: orbshim_CreateFileA: FAILED path='game:\\disp.bin' status=0xc0000034"));
}

TEST_F(FileShimTest, BothNamesShareHandlesReadsWritesAndPositions) {
  const uint64_t handle = Open("game:\\notes.txt", 2, kReadWrite, "__imp__");
  ASSERT_NE(handle, kInvalidValue);
  // The open went through the __imp__ name, yet the log line carries the orbshim_ name.
  EXPECT_TRUE(LogContains(fmt::format("orbshim_CreateFileA: 'game:\\notes.txt' -> handle={:#x}", handle)));
  const uint32_t data = Text("hello world"), count = Alloc(4);
  EXPECT_EQ(Call("orbshim_WriteFile", handle, data, 11, count, 0), 1u);
  EXPECT_EQ(Read32(count), 11u);
  // ReadAll leaves the position at 11, the end of the file, and the next read relies on that.
  EXPECT_EQ(ReadAll(handle), "hello world");
  // At the end: success with no bytes.
  const uint32_t buffer = Alloc(16);
  // The filler makes the zero below meaningful: it can only be there if the shim wrote it.
  Write32(count, 0xCCCCCCCC);
  EXPECT_EQ(Call("__imp__ReadFile", handle, buffer, 16, count, 0), 1u);
  EXPECT_EQ(Read32(count), 0u);
  // Offset 6 is the "w" of "hello world", so the five bytes read next are "world".
  EXPECT_EQ(Call("orbshim_SetFilePointer", handle, 6, 0, 0), 6u);
  EXPECT_EQ(Call("__imp__ReadFile", handle, buffer, 5, count, 0), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Host(buffer)), 5), "world");
  EXPECT_EQ(Call("orbshim_FlushFileBuffers", handle), 1u);
  // Null pointers for all three times are accepted and the call still succeeds.
  EXPECT_EQ(Call("__imp__SetFileTime", handle, 0, 0, 0), 1u);
  // SetEndOfFile cuts at the current position, so moving to 5 first shortens the 11 bytes to
  // "hello".
  EXPECT_EQ(Call("orbshim_SetFilePointer", handle, 5, 0, 0), 5u);
  EXPECT_EQ(Call("__imp__SetEndOfFile", handle), 1u);
  EXPECT_EQ(Call("orbshim_GetFileSize", handle, 0), 5u);
  EXPECT_EQ(Call("orbshim_CloseHandle", handle), 1u);
  EXPECT_EQ(ReadHostFile(game() / "notes.txt"), "hello");
}

TEST_F(FileShimTest, UnknownHandlesFailAndClearTheCountOutputs) {
  const uint32_t buffer = Alloc(16), count = Alloc(4), size_high = Alloc(4), size64 = Alloc(8);
  // The count is filled with a pattern before each failing call, so that reading 0 afterwards
  // proves the shim cleared it.
  Write32(count, 0xCCCCCCCC);
  EXPECT_EQ(Call("orbshim_ReadFile", 0x1234, buffer, 16, count, 0), 0u);
  EXPECT_EQ(Read32(count), 0u);
  EXPECT_TRUE(LogContains("[xam] error: orbshim_ReadFile: invalid handle 0x1234"));
  Write32(count, 0xCCCCCCCC);
  EXPECT_EQ(Call("__imp__WriteFile", 0x1234, buffer, 16, count, 0), 0u);
  EXPECT_EQ(Read32(count), 0u);
  // The failure value depends on the function: SetFilePointer and GetFileSize return 0xFFFFFFFF,
  // while the calls with a yes-or-no result return 0.
  EXPECT_EQ(Call("orbshim_SetFilePointer", 0x1234, 0, 0, 0), kInvalidValue);
  EXPECT_EQ(Call("orbshim_GetFileSize", 0x1234, size_high), kInvalidValue);
  EXPECT_EQ(Call("orbshim_GetFileSizeEx", 0x1234, size64), 0u);
  EXPECT_EQ(Call("orbshim_SetEndOfFile", 0x1234), 0u);
  EXPECT_EQ(Call("orbshim_SetFilePointerEx", 0x1234, 0, 0, size64, 0), 0u);
  // An event is not a file.
  auto event = host().objects.CreateEvent(true, false);
  ASSERT_TRUE(event);
  // This handle does exist, so finding it in the table is not enough; the shim also has to check
  // the kind of object behind it.
  EXPECT_EQ(Call("orbshim_GetFileSize", *event, size_high), kInvalidValue);
}

TEST_F(FileShimTest, CloseHandleOfZeroAndAllOnesFailsQuietly) {
  // Drops the lines captured so far, so that the emptiness check below sees just the two closes
  // that follow.
  host().logger.ClearCaptured();
  EXPECT_EQ(Call("orbshim_CloseHandle", 0), 0u);
  EXPECT_EQ(Call("__imp__CloseHandle", 0xFFFFFFFF), 0u);
  // This check has to come before the close of 0x4321, which does log an error line and would make
  // the list non-empty.
  EXPECT_TRUE(LogLines("orbshim_CloseHandle: ").empty());
  EXPECT_EQ(Call("orbshim_CloseHandle", 0x4321), 0u);
  EXPECT_TRUE(LogContains("[xam] error: orbshim_CloseHandle: unknown handle 0x4321"));
  const uint64_t handle = Open("game:\\c.bin", 2);
  EXPECT_EQ(Call("orbshim_CloseHandle", handle), 1u);
  // The first close removed the handle, so closing the same value again fails like an unknown one.
  EXPECT_EQ(Call("orbshim_CloseHandle", handle), 0u);
}

// A sparse file with a marker just above 4 GiB.
TEST_F(FileShimTest, OverlappedOffsetsAndPositionsAbove4GiB) {
  // The offset is 0x100000100. An implementation that kept only the low 32 bits would land at
  // 0x100, inside the gap, and read zeros.
  const uint64_t past_4g = (uint64_t{1} << 32) + 0x100;
  {
    // Seeking beyond the end before writing leaves a gap that reads as zeros. The enclosing block
    // closes the stream, so the marker is in the file before the title opens it.
    std::ofstream out(game() / "big.bin", std::ios::binary);
    out.seekp(static_cast<std::streamoff>(past_4g));
    out.write("MARK", 4);
  }
  const uint64_t handle = Open("game:\\big.bin", 3);
  ASSERT_NE(handle, kInvalidValue);
  // The 20 bytes are the 32-bit OVERLAPPED: status at +0, transferred count at +4, offset low at
  // +8, offset high at +12 and the event at +16.
  const uint32_t buffer = Alloc(16), count = Alloc(4), overlapped = Alloc(20);
  Write32(overlapped + 8, 0x100);
  Write32(overlapped + 12, 1);
  // A value other than zero, so that the 0 expected after the read must come from the shim.
  Write32(overlapped, 0x55);
  Write32(count, 0xCCCCCCCC);
  // Sixteen bytes are requested but only four exist past the offset. The short read still succeeds
  // and reports 4.
  EXPECT_EQ(Call("orbshim_ReadFile", handle, buffer, 16, count, overlapped), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Host(buffer)), 4), "MARK");
  EXPECT_EQ(Read32(overlapped), 0u);
  EXPECT_EQ(Read32(overlapped + 4), 4u);
  EXPECT_EQ(Read32(count), 0xCCCCCCCCu);  // the OVERLAPPED gets the count instead

  // A write through an OVERLAPPED at 2^32 + 0x102, then read back.
  const uint32_t patch = Text("XY");
  Write32(overlapped + 8, 0x102);
  EXPECT_EQ(Call("__imp__WriteFile", handle, patch, 2, count, overlapped), 1u);
  EXPECT_EQ(Read32(overlapped + 4), 2u);

  // Sizes: low word and high word; the 64-bit forms high word first.
  const uint32_t high = Alloc(4), size64 = Alloc(8), position = Alloc(8);
  // The marker's four bytes end the file at 0x100000104: 0x104 is returned and the 1 goes to the
  // high output.
  EXPECT_EQ(Call("orbshim_GetFileSize", handle, high), 0x104u);
  EXPECT_EQ(Read32(high), 1u);
  EXPECT_EQ(Call("__imp__GetFileSizeEx", handle, size64), 1u);
  EXPECT_EQ(Read64(size64), past_4g + 4);
  // The 64-bit distance takes two arguments, high word first, so 1 and 0x101 mean 0x100000101, the
  // second byte of the marker.
  EXPECT_EQ(Call("orbshim_SetFilePointerEx", handle, 1, 0x101, position, 0), 1u);
  EXPECT_EQ(Read64(position), past_4g + 1);
  const uint32_t two = Alloc(4);
  // The write at 0x102 turned "MARK" into "MAXY", so three bytes from 0x101 are "AXY". This proves
  // the OVERLAPPED offset was used for the write too.
  EXPECT_EQ(Call("__imp__ReadFile", handle, two, 3, count, 0), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Host(two)), 3), "AXY");
  // SetFilePointer with a high part: the low word back, the high word out.
  Write32(high, 1);
  EXPECT_EQ(Call("__imp__SetFilePointer", handle, 5, high, 0), 5u);
  EXPECT_EQ(Read32(high), 1u);
  EXPECT_EQ(Call("orbshim_CloseHandle", handle), 1u);
}

TEST_F(FileShimTest, SetFilePointerDistancesAndMethods) {
  WriteHostFile(game() / "hundred.bin", std::string(100, 'x'));
  const uint64_t handle = Open("game:\\hundred.bin", 3);
  ASSERT_NE(handle, kInvalidValue);
  const uint32_t high = Alloc(4), position = Alloc(8);
  // -16 without a high part is signed: 16 bytes before the end.
  EXPECT_EQ(Call("orbshim_SetFilePointer", handle, 0xFFFFFFF0u, 0, 2), 84u);
  // Method 1 counts from the current position, so this depends on the call before it: 84 + 4 = 88.
  EXPECT_EQ(Call("orbshim_SetFilePointer", handle, 4, 0, 1), 88u);
  // With a high part of 0 the low word is unsigned.
  Write32(high, 0);
  // 2^31 is far beyond the 100 bytes of the file. Moving there is allowed, and read as a signed
  // value the same word would have been a negative distance.
  EXPECT_EQ(Call("__imp__SetFilePointer", handle, 0x80000000u, high, 0), 0x80000000u);
  EXPECT_EQ(Read32(high), 0u);
  // A method above 2 does not move.
  EXPECT_EQ(Call("orbshim_SetFilePointer", handle, 1, 0, 3), kInvalidValue);
  EXPECT_EQ(Call("orbshim_SetFilePointerEx", handle, 0, 1, position, 3), 0u);
  // A distance of 0 from the current position just reads the position back. It is still
  // 0x80000000, so the two refused calls above moved nothing.
  EXPECT_EQ(Call("orbshim_SetFilePointerEx", handle, 0, 0, position, 1), 1u);
  EXPECT_EQ(Read64(position), 0x80000000u);
  // SetFilePointerEx's distance is signed 64-bit: -1 from the end.
  EXPECT_EQ(Call("__imp__SetFilePointerEx", handle, 0xFFFFFFFFu, 0xFFFFFFFFu, position, 2), 1u);
  // 100 - 1 = 99, with both words of all ones taken together as -1.
  EXPECT_EQ(Read64(position), 99u);
  // Before the start fails.
  EXPECT_EQ(Call("orbshim_SetFilePointer", handle, 0xFFFFFFF0u, 0, 0), kInvalidValue);
  EXPECT_EQ(Call("orbshim_CloseHandle", handle), 1u);
}

TEST_F(FileShimTest, FindListsMatchesAndClosesItsHandleWhenNothingMatches) {
  WriteHostFile(game() / "dir" / "a.txt", "a");
  // The upper-case extension checks that the pattern "*.txt" matches without regard to case, while
  // c.dat and the directory must stay out of the result.
  WriteHostFile(game() / "dir" / "B.TXT", "bb");
  WriteHostFile(game() / "dir" / "c.dat", "c");
  fs::create_directories(game() / "dir" / "sub");
  const uint32_t data = Alloc(320);
  // The find data is 320 bytes. Filling it first makes each byte the shim clears distinguishable
  // from one it leaves untouched.
  std::memset(Host(data), 0xEE, 320);
  const uint64_t find = Call("__imp__FindFirstFileA", Text("game:\\dir\\*.txt"), data);
  ASSERT_NE(find, kInvalidValue);
  // The file name starts at offset 44 and the alternate name at 304. FindFirstFileA already
  // delivers the first match, so the list starts with it before FindNextFileA is called.
  std::vector<std::string> names{ReadString(data + 44)};
  EXPECT_EQ(Host(data)[300], 0u);  // bytes 36.. are cleared
  EXPECT_EQ(Read32(data + 36), 0u);
  EXPECT_EQ(Host(data)[304], 0u);
  while (Call("orbshim_FindNextFileA", find, data) == 1u) names.push_back(ReadString(data + 44));
  // Sorting frees the test from the order the search reports. Upper case comes before lower case
  // in byte order, hence "B.TXT" first.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"B.TXT", "a.txt"}));
  EXPECT_EQ(Call("orbshim_CloseHandle", find), 1u);

  const uint64_t dirs = Call("orbshim_FindFirstFileA", Text("game:\\dir\\s*"), data);
  ASSERT_NE(dirs, kInvalidValue);
  EXPECT_EQ(ReadString(data + 44), "sub");
  // 0x10 is the directory attribute: a search reports directories as well as files.
  EXPECT_NE(Read32(data) & 0x10u, 0u);
  EXPECT_EQ(Call("orbshim_CloseHandle", dirs), 1u);

  // Taken after both earlier searches were closed, so a handle left by either failing search below
  // would raise the count.
  const size_t before = Handles();
  EXPECT_EQ(Call("orbshim_FindFirstFileA", Text("game:\\dir\\*.none"), data), kInvalidValue);
  EXPECT_EQ(Handles(), before);
  EXPECT_TRUE(LogContains("[xam] info: orbshim_FindFirstFileA: no matches for '*.none' in 'game:\\dir'"));
  EXPECT_EQ(Call("orbshim_FindFirstFileA", Text("game:\\nodir\\*"), data), kInvalidValue);
  EXPECT_TRUE(LogContains("[xam] info: orbshim_FindFirstFileA: dir not found 'game:\\nodir'"));
  EXPECT_EQ(Handles(), before);
}

// A read-only device whose root lists one entry with a 300-byte name (no host disk holds one).
class LongNameDevice : public kernel::IFileDevice {
 public:
  // Empty, as no host directory stands behind this device.
  std::filesystem::path GetSourcePath() override { return {}; }
  // The empty path is the root directory, the long name is its one entry, and everything else is
  // not found.
  Expected<kernel::EntryInfo> GetEntryInfo(std::string_view path) override {
    if (path.empty()) return kernel::EntryInfo{"", kernel::kFileAttributeDirectory};
    if (path == Name()) return Entry();
    return MakeError(ErrorCode::kNotFound, "missing");
  }
  // The path can be ignored because the root is the only directory here.
  Expected<std::vector<kernel::EntryInfo>> ListEntries(std::string_view) override {
    return std::vector<kernel::EntryInfo>{Entry()};
  }
  // A search needs only the listing, so opening the entry is refused.
  Expected<std::unique_ptr<kernel::IDeviceFile>> OpenFile(std::string_view) override {
    return MakeError(ErrorCode::kNotSupported, "no data");
  }
  kernel::DiskSpaceInfo QueryDiskSpace() override { return {}; }
  static std::string Name() { return std::string(300, 'n'); }
  // The numbers all differ so that swapped fields would show: the test below finds 7 as the size,
  // 1 as the creation time and 3 as the last write time.
  static kernel::EntryInfo Entry() { return {Name(), kernel::kFileAttributeNormal, 7, 1, 2, 3}; }
};

TEST_F(FileShimTest, FindCutsALongNameTo259Bytes) {
  ASSERT_TRUE(host().vfs.MountDevice("\\Device\\Long\\", std::make_unique<LongNameDevice>()));
  // The link gives the device the drive-like name "long:" that the title uses in its path.
  ASSERT_TRUE(host().vfs.CreateLink("long:", "\\Device\\Long\\"));
  const uint32_t data = Alloc(320);
  std::memset(Host(data), 0xEE, 320);
  const uint64_t find = Call("orbshim_FindFirstFileA", Text("long:\\*"), data);
  ASSERT_NE(find, kInvalidValue);
  // The name field has 260 bytes, so 259 characters and the terminating zero fit and the other 41
  // characters are dropped.
  EXPECT_EQ(ReadString(data + 44), std::string(259, 'n'));
  EXPECT_EQ(Read32(data + 32), 7u);
  EXPECT_EQ(Read64(data + 4), 1u);
  EXPECT_EQ(Read64(data + 20), 3u);
  EXPECT_EQ(Host(data)[319], 0u);
  EXPECT_EQ(Call("orbshim_CloseHandle", find), 1u);
  (void)host().vfs.RemoveLink("long:");
  (void)host().vfs.Unmount("\\Device\\Long\\");
}

TEST_F(FileShimTest, AttributesOfFilesDirectoriesAndMissingPaths) {
  WriteHostFile(game() / "Saves" / "Slot.DAT", "12345");
  // The attributes and times depend on the host file, so the expected values come from the virtual
  // file system instead of being written out.
  const auto expected = host().vfs.GetEntryInfo("game:\\Saves\\Slot.DAT");
  ASSERT_TRUE(expected);
  // The guest's own case finds the file stored in another case.
  EXPECT_EQ(Call("orbshim_GetFileAttributesA", Text("game:\\saves\\slot.dat")), expected->attributes);
  EXPECT_NE(Call("__imp__GetFileAttributesA", Text("game:\\SAVES")) & 0x10u, 0u);
  EXPECT_EQ(Call("orbshim_GetFileAttributesA", Text("game:\\nothing")), kInvalidValue);
  EXPECT_TRUE(LogContains("[xam] info: orbshim_GetFileAttributesA: not found 'game:\\nothing'"));

  // Attributes (4 bytes), three times (8 each) and the size as high and low word (4 each) make 36
  // bytes.
  const uint32_t data = Alloc(36);
  // A marker that no call here produces, so finding it again after the successful call shows that
  // success leaves the last error alone.
  thread().SetLastError(0x77);
  EXPECT_EQ(Call("orbshim_GetFileAttributesExA", Text("GAME:\\Saves\\slot.dat"), 0, data), 1u);
  EXPECT_EQ(Read32(data), expected->attributes);
  EXPECT_EQ(Read64(data + 4), expected->creation_time);
  EXPECT_EQ(Read64(data + 12), expected->last_access_time);
  EXPECT_EQ(Read64(data + 20), expected->last_write_time);
  EXPECT_EQ(Read32(data + 28), 0u);
  EXPECT_EQ(Read32(data + 32), 5u);
  EXPECT_EQ(thread().GetLastError(), 0x77u);
  EXPECT_EQ(Call("__imp__GetFileAttributesExA", Text("game:\\nothing"), 0, data), 0u);
  EXPECT_EQ(thread().GetLastError(), 2u);  // ERROR_FILE_NOT_FOUND
  EXPECT_TRUE(LogContains("[xam] info: orbshim_GetFileAttributesExA: not found 'game:\\nothing'"));
}

TEST_F(FileShimTest, OnlyCreateDirectoryAndAttributesSetTheLastError) {
  thread().SetLastError(0x77);
  EXPECT_EQ(Open("game:\\missing.bin", 3), kInvalidValue);
  EXPECT_EQ(Call("orbshim_DeleteFileA", Text("game:\\missing.bin")), 0u);
  EXPECT_EQ(Call("orbshim_GetFileAttributesA", Text("game:\\missing.bin")), kInvalidValue);
  // Three failing calls in a row have left the marker in place: open, delete and plain attribute
  // queries report failure only through their results.
  EXPECT_EQ(thread().GetLastError(), 0x77u);

  EXPECT_EQ(Call("orbshim_CreateDirectoryA", Text("game:\\NewDir"), 0), 1u);
  EXPECT_TRUE(fs::is_directory(game() / "NewDir"));  // created in the guest's own case
  EXPECT_EQ(thread().GetLastError(), 0x77u);
  // The name differs from NewDir only in case, so it counts as the same directory and creation
  // fails.
  EXPECT_EQ(Call("__imp__CreateDirectoryA", Text("game:\\newdir"), 0), 0u);
  EXPECT_EQ(thread().GetLastError(), 183u);  // ERROR_ALREADY_EXISTS
}

TEST_F(FileShimTest, DeleteFileRemovesAFileAndLogsAMissingOne) {
  WriteHostFile(game() / "Gone.txt", "x");
  // The guest's spelling differs in case from the stored Gone.txt, and the file is still found and
  // removed.
  EXPECT_EQ(Call("__imp__DeleteFileA", Text("game:\\gone.TXT")), 1u);
  EXPECT_FALSE(fs::exists(game() / "Gone.txt"));
  EXPECT_EQ(Call("orbshim_DeleteFileA", Text("game:\\gone.txt")), 0u);
  EXPECT_TRUE(LogContains("[xam] debug: orbshim_DeleteFileA: FAILED 'game:\\gone.txt'"));
}

TEST_F(FileShimTest, CopyFileCopiesInChunksHonoursFailIfExistsAndCopiesEmptyFiles) {
  std::string big(150000, '\0');
  // i * 7 runs through all 256 byte values, zeros and line ends included, so a copy that stopped
  // at a zero or translated line ends would differ. The 150000 bytes also exceed a 64 KiB buffer.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  WriteHostFile(game() / "big.bin", big);
  EXPECT_EQ(Call("orbshim_CopyFileA", Text("game:\\big.bin"), Text("game:\\copy.bin"), 0), 1u);
  EXPECT_EQ(ReadHostFile(game() / "copy.bin"), big);

  WriteHostFile(game() / "empty.bin", "");
  // The last argument is fail-if-exists. It is set here, but the destination does not exist yet,
  // so the copy succeeds.
  EXPECT_EQ(Call("__imp__CopyFileA", Text("game:\\empty.bin"), Text("game:\\empty2.bin"), 1), 1u);
  EXPECT_TRUE(fs::exists(game() / "empty2.bin"));
  EXPECT_EQ(fs::file_size(game() / "empty2.bin"), 0u);
  EXPECT_TRUE(LogContains("orbshim_CopyFileA: 'game:\\empty.bin' -> 'game:\\empty2.bin' OK"));

  // Fail-if-exists leaves the destination alone; without it the destination is replaced.
  WriteHostFile(game() / "small.bin", "small");
  EXPECT_EQ(Call("orbshim_CopyFileA", Text("game:\\small.bin"), Text("game:\\copy.bin"), 1), 0u);
  EXPECT_TRUE(LogContains("[xam] info: orbshim_CopyFileA: failed to open dest 'game:\\copy.bin'"));
  EXPECT_EQ(ReadHostFile(game() / "copy.bin"), big);
  EXPECT_EQ(Call("orbshim_CopyFileA", Text("game:\\small.bin"), Text("game:\\copy.bin"), 0), 1u);
  // Comparing the whole content shows that nothing of the 150000 earlier bytes remains behind the
  // five new ones.
  EXPECT_EQ(ReadHostFile(game() / "copy.bin"), "small");

  EXPECT_EQ(Call("orbshim_CopyFileA", Text("game:\\none.bin"), Text("game:\\x.bin"), 0), 0u);
  EXPECT_TRUE(LogContains("[xam] info: orbshim_CopyFileA: failed to open source 'game:\\none.bin'"));
  // A missing source must fail without creating an empty destination.
  EXPECT_FALSE(fs::exists(game() / "x.bin"));
}

// A copy onto the source itself, named the same way, in another case, through another link or
// through a host link, is refused and leaves the file as it was.
TEST_F(FileShimTest, CopyFileOntoItselfIsRefusedAndLeavesTheFileIntact) {
  WriteHostFile(game() / "Save.dat", "precious");
  // A host without symbolic links gets a hard link: another name of the same file as well.
  if (!MakeSymlink(game() / "Save.dat", game() / "alias.dat")) fs::create_hard_link(game() / "Save.dat", game() / "alias.dat");
  // A second link to the game device reaches the same file under a different root, so comparing
  // the path strings would not reveal that they match.
  ASSERT_TRUE(host().vfs.CreateLink("other:", "\\Device\\Game\\"));
  for (const char* destination : {"game:\\Save.dat", "game:\\SAVE.DAT", "other:\\save.dat", "game:\\alias.dat"}) {
    SCOPED_TRACE(destination);
    EXPECT_EQ(Call("orbshim_CopyFileA", Text("game:\\Save.dat"), Text(destination), 0), 0u);
    // Checked after each attempt, because opening the destination for replacement would already
    // have emptied the source.
    EXPECT_EQ(ReadHostFile(game() / "Save.dat"), "precious");
  }
  EXPECT_TRUE(LogContains("orbshim_CopyFileA: 'game:\\Save.dat' and 'game:\\SAVE.DAT' are the same file"));
  (void)host().vfs.RemoveLink("other:");
}

TEST_F(FileShimTest, CompareFileTimeComparesUnsignedAndSignExtends) {
  struct Case {
    // The result is compared as a full 64-bit register value, so -1 has to arrive as 64 one bits
    // and not as 0xFFFFFFFF.
    uint64_t a, b, expected;
  };
  const Case cases[] = {
      {5, 5, 0},
      {4, 5, 0xFFFFFFFFFFFFFFFFull},
      {6, 5, 1},
      {0x0000000100000000ull, 0x00000000FFFFFFFFull, 1},  // the high word decides
      {0x8000000000000000ull, 1, 1},                      // unsigned
  };
  const uint32_t a = Alloc(8), b = Alloc(8);
  for (const Case& c : cases) {
    Write64(a, c.a);
    Write64(b, c.b);
    EXPECT_EQ(Call("orbshim_CompareFileTime", a, b), c.expected) << std::hex << c.a << " vs " << c.b;
    EXPECT_EQ(Call("__imp__CompareFileTime", a, b), c.expected);
  }
}

TEST_F(FileShimTest, DiskFreeSpaceIsWrittenHighWordFirstAndFailsForAMissingPath) {
  const kernel::DiskSpaceInfo space = host().vfs.QueryDiskSpace("game:\\");
  ASSERT_TRUE(space.valid);
  // Widening the first factor makes the product 64-bit, so large allocation units cannot overflow
  // it.
  const uint64_t unit = uint64_t{space.sectors_per_unit} * space.bytes_per_sector;
  const uint32_t free_caller = Alloc(8), total = Alloc(8), total_free = Alloc(8);
  EXPECT_EQ(Call("__imp__GetDiskFreeSpaceExA", Text("game:\\"), free_caller, total, total_free), 1u);
  EXPECT_EQ(Read64(total), space.total_units * unit);
  // Free space moves while other programs write; the caller's and the total free agree.
  EXPECT_EQ(Read64(free_caller), Read64(total_free));
  EXPECT_LE(Read64(free_caller), Read64(total));
  EXPECT_GT(Read64(total), 0u);
  // Absent outputs are skipped.
  EXPECT_EQ(Call("__imp__GetDiskFreeSpaceExA", Text("game:\\"), 0, 0, 0), 1u);
  // The path has to exist even though its device does; naming a mounted drive is not enough.
  EXPECT_EQ(Call("__imp__GetDiskFreeSpaceExA", Text("game:\\no\\such"), free_caller, total, total_free), 0u);
  EXPECT_TRUE(LogContains("[xam] info: orbshim_GetDiskFreeSpaceExA: path not found 'game:\\no\\such'"));
}

}  // namespace
}  // namespace orb::testkit
