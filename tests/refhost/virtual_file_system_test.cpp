// The virtual file system on real host directories: mounts and links, path resolution,
// case-insensitive lookup, every open disposition, file data, listings, entry facts,
// deletes and renames, disk space and concurrent use.
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "base/string_util.h"
#include "testkit/host_links.h"
#include "testkit/host_times.h"
#include "testkit/wine.h"
#include "vfs_test_util.h"

namespace orb::vfs_test {
namespace {

using kernel::EntryInfo;
using kernel::SeekOrigin;
using refhost::FileErrorKind;

// --- mounts and links -------------------------------------------------------

using VfsMountTest = VfsFixture;

// The fixture has already mounted kDevice, so the first row collides with that mount. Each refusal
// must come back as an error of the right kind and must leave the mount table as it was.
TEST_F(VfsMountTest, MountRefusals) {
  WriteHostText(temp_.path() / "plain.bin", "x");
  struct Case {
    std::string device;
    fs::path host;
    ErrorCode kind;
  };
  // The first row also drops the final backslash, so devices are compared in normal form and not
  // as raw strings. The others fail in turn on a host path that does not exist, a host path that
  // is a plain file, a device path without its leading backslash, and a ".." inside the device
  // path.
  const Case cases[] = {
      {"\\DEVICE\\content\\1", temp_.path(), ErrorCode::kAlreadyExists},  // same device, other case
      {"\\Device\\Content\\2\\", temp_.path() / "missing", ErrorCode::kNotFound},
      {"\\Device\\Content\\2\\", temp_.path() / "plain.bin", ErrorCode::kInvalidArgument},  // no package flag
      {"Device\\Content\\2\\", temp_.path(), ErrorCode::kInvalidArgument},
      {"\\Device\\..\\2\\", temp_.path(), ErrorCode::kInvalidArgument},
  };
  for (const Case& c : cases) {
    auto mounted = vfs_.MountDirectory(c.device, c.host);
    ASSERT_FALSE(mounted) << c.device;
    EXPECT_EQ(mounted.error().kind(), c.kind) << c.device << ": " << mounted.error().message;
  }
  // Only the mount from SetUp is left: no refused call may leave a half-made entry behind.
  EXPECT_EQ(vfs_.ListMounts().size(), 1u);
}

// The second device is given with forward slashes and no final separator, yet is listed with
// backslashes and a final one. Callers of ListMounts can therefore rely on the normal form,
// whatever spelling the mount was made with.
TEST_F(VfsMountTest, ListMountsIsSortedAndUnmountForgets) {
  fs::create_directories(temp_.path() / "b");
  ASSERT_TRUE(vfs_.MountDirectory("/Device/Harddisk0/Partition1", temp_.path() / "b"));
  const auto mounts = vfs_.ListMounts();
  ASSERT_EQ(mounts.size(), 2u);
  EXPECT_EQ(mounts[0].device_path, "\\Device\\Content\\1\\");
  EXPECT_EQ(mounts[0].host_path, root_);
  EXPECT_EQ(mounts[0].source, kernel::MountSource::kDirectory);
  EXPECT_FALSE(mounts[0].read_only);
  EXPECT_EQ(mounts[1].device_path, "\\Device\\Harddisk0\\Partition1\\");

  // Unmount finds the device ignoring case. The second call uses the exact listed spelling, so its
  // kNotFound can only come from the mount being gone and not from a spelling that failed to
  // match.
  ASSERT_TRUE(vfs_.Unmount("\\device\\harddisk0\\partition1\\"));
  EXPECT_EQ(vfs_.ListMounts().size(), 1u);
  auto again = vfs_.Unmount("\\Device\\Harddisk0\\Partition1\\");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorCode::kNotFound);
}

// Link names follow the same rule as devices: one link for all spellings of a name. A duplicate is
// refused even when its target differs, so an existing link is never silently pointed elsewhere.
TEST_F(VfsMountTest, LinksCompareIgnoringCase) {
  EXPECT_EQ(vfs_.ResolveLink("SAVE:"), "\\Device\\Content\\1\\");
  auto duplicate = vfs_.CreateLink("Save:", "\\Device\\Content\\2\\");
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().kind(), ErrorCode::kAlreadyExists);
  // A link name needs its colon at the end and nowhere else, and holds no backslash. "save" lacks
  // the colon, "sa:ve:" has one too many and "a\b:" would read as two path parts.
  for (const char* bad : {"save", "sa:ve:", "a\\b:"}) {
    auto made = vfs_.CreateLink(bad, kDevice);
    ASSERT_FALSE(made) << bad;
    EXPECT_EQ(made.error().kind(), ErrorCode::kInvalidArgument);
  }
  // A target is kept in normal form.
  ASSERT_TRUE(vfs_.CreateLink("cache:", "/Device/Cache"));
  // Nothing is mounted at this device: creating and resolving a link needs no mount behind its
  // target.
  EXPECT_EQ(vfs_.ResolveLink("cache:"), "\\Device\\Cache\\");

  // Removed under one spelling, the link is gone under the others too. Resolving then gives no
  // value, while removing it a second time is an error.
  ASSERT_TRUE(vfs_.RemoveLink("SAVE:"));
  EXPECT_EQ(vfs_.ResolveLink("save:"), std::nullopt);
  auto gone = vfs_.RemoveLink("save:");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), ErrorCode::kNotFound);
}

// A link stores a device path and not the mount behind it, so the device is looked up afresh at
// each call. That is why the link survives the unmount and reaches the new host directory without
// being made again.
TEST_F(VfsMountTest, LinkToAnUnmountedDeviceResolvesToNothingUntilMountedAgain) {
  WriteHostText(root_ / "a.txt", "first");
  auto open = MustOpen("save:\\a.txt", Request(CreateDisposition::kOpen, kernel::kAccessGenericRead));
  ASSERT_TRUE(open);

  ASSERT_TRUE(vfs_.Unmount(kDevice));
  // ResolveLink still answers because it reads the link table alone. The calls after it need a
  // mount and fail with the status of a missing path, not that of a missing file; QueryDiskSpace
  // has no status and clears its valid flag instead.
  EXPECT_EQ(vfs_.ResolveLink("save:"), "\\Device\\Content\\1\\");
  EXPECT_EQ(StatusOf(vfs_.OpenFile("save:\\a.txt", Request(CreateDisposition::kOpen, 0))), 0xC000003Au);
  EXPECT_EQ(StatusOf(vfs_.GetEntryInfo("save:\\a.txt")), 0xC000003Au);
  EXPECT_FALSE(vfs_.QueryDiskSpace("save:\\").valid);
  // The file opened before keeps working.
  EXPECT_EQ(ReadAll(*open), "first");

  fs::create_directories(temp_.path() / "other");
  WriteHostText(temp_.path() / "other" / "a.txt", "second");
  // The same device now stands for another host directory. Both trees hold an "a.txt" with
  // different text, so the content read below tells which of them was reached.
  ASSERT_TRUE(vfs_.MountDirectory(kDevice, temp_.path() / "other"));
  auto reopened = MustOpen("save:\\a.txt", Request(CreateDisposition::kOpen, kernel::kAccessGenericRead));
  ASSERT_TRUE(reopened);
  EXPECT_EQ(ReadAll(*reopened), "second");
}

// ResolvePath works on the text of the path and the tables of mounts and links: none of the
// entries named here exist on the host. The device part comes out in the mount's spelling, the
// rest in the caller's.
TEST_F(VfsMountTest, ResolvesPathsToTheirDeviceForm) {
  fs::create_directories(temp_.path() / "nested");
  ASSERT_TRUE(vfs_.MountDirectory("\\Device\\Content\\1\\Nested\\", temp_.path() / "nested"));
  ASSERT_TRUE(vfs_.CreateLink("sub:", "\\Device\\Content\\1\\dir\\"));
  // Repeated and forward slashes fold into one backslash, "." is dropped and ".." removes the part
  // before it: "a\.\b\..\c" becomes "a\c". In the last row "save:\nested\f" first becomes
  // "\Device\Content\1\nested\f", which both devices match; the longer one is taken, and with it
  // the spelling "Nested".
  const std::pair<const char*, const char*> cases[] = {
      {"save:\\a\\b.txt", "\\Device\\Content\\1\\a\\b.txt"},
      {"SAVE:/a//b.txt", "\\Device\\Content\\1\\a\\b.txt"},
      {"save:", "\\Device\\Content\\1\\"},
      {"save:\\", "\\Device\\Content\\1\\"},
      {"save:\\a\\.\\b\\..\\c", "\\Device\\Content\\1\\a\\c"},
      {"\\device\\content\\1\\x", "\\Device\\Content\\1\\x"},
      {"sub:\\f", "\\Device\\Content\\1\\dir\\f"},
      {"save:\\nested\\f", "\\Device\\Content\\1\\Nested\\f"},  // the deeper device wins
  };
  for (const auto& [path, device] : cases) {
    auto resolved = vfs_.ResolvePath(path);
    ASSERT_TRUE(resolved) << path << ": " << resolved.error().message;
    EXPECT_EQ(*resolved, device) << path;
  }
  auto host = vfs_.GetHostPath("save:\\nested\\f");
  ASSERT_TRUE(host);
  // Only the directory goes through fs::canonical, which fails on a path that does not exist, as
  // "f" does not. It is needed because the temporary directory may itself be reached through a
  // symbolic link.
  EXPECT_EQ(*host, fs::canonical(temp_.path() / "nested") / "f");
  // A link whose target is a directory below a device's root confines ".." to that target.
  EXPECT_EQ(StatusOf(vfs_.ResolvePath("sub:\\..\\x")), 0xC0000022u);
  // An unknown link, a device that is not mounted, and a path that covers only the beginning of a
  // mounted device path. All three give the status of a missing path, which FileErrorKind turns
  // into kNotFound.
  for (const char* nowhere : {"nolink:\\x", "\\Device\\Content\\2\\x", "\\Device\\Content\\x"}) {
    auto resolved = vfs_.ResolvePath(nowhere);
    ASSERT_FALSE(resolved) << nowhere;
    EXPECT_EQ(Status(resolved.error()), 0xC000003Au) << nowhere;
    EXPECT_EQ(FileErrorKind(resolved.error()), ErrorCode::kNotFound);
  }
}

// Code that compares a file's path with its link target relies on this prefix, so GetPath must
// answer in device form and never with the link name.
TEST_F(VfsMountTest, FilePathsStartWithTheirLinkTarget) {
  fs::create_directories(root_ / "Saves");
  WriteHostText(root_ / "Saves" / "slot0.dat", "data");
  const std::string target = *vfs_.ResolveLink("save:");
  auto file = MustOpen("Save:/saves/SLOT0.DAT", Request(CreateDisposition::kOpen, kernel::kAccessGenericRead));
  ASSERT_TRUE(file);
  // Below the device the path keeps the guest's spelling, "saves\SLOT0.DAT", although the host
  // entries are "Saves" and "slot0.dat". The host's spelling is what GetEntryInfo reports as the
  // name.
  EXPECT_EQ(file->GetPath(), "\\Device\\Content\\1\\saves\\SLOT0.DAT");
  EXPECT_TRUE(string::utf8_starts_with_case(file->GetPath(), target));
  // A bare link opens the root directory of its mount. The path then equals the target exactly,
  // final backslash included.
  auto root = MustOpen("save:", Request(CreateDisposition::kOpen, 0, 1));
  ASSERT_TRUE(root);
  EXPECT_EQ(root->GetPath(), target);
  EXPECT_TRUE(root->IsDirectory());
}

// --- letter case ------------------------------------------------------------

using VfsCaseTest = VfsFixture;

// On a host that tells case apart, a plain lookup would miss these entries or create a second one
// beside them. The test therefore checks the names the host lists after each step, and not just
// that the open succeeds.
TEST_F(VfsCaseTest, ExistingEntriesAreFoundAndReusedIgnoringCase) {
  fs::create_directories(root_ / "Saves");
  WriteHostText(root_ / "Saves" / "Slot0.DAT", "slot");

  auto read = MustOpen("save:\\SAVES\\slot0.dat", Request(CreateDisposition::kOpen, kernel::kAccessGenericRead));
  ASSERT_TRUE(read);
  EXPECT_EQ(ReadAll(*read), "slot");
  auto info = read->GetEntryInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "Slot0.DAT");  // the entry's own spelling

  // A new file goes into the existing directory, under the guest's spelling.
  auto created = MustOpen("save:\\saves\\New.Bin", Request(CreateDisposition::kCreate, kReadWrite));
  ASSERT_TRUE(created);
  EXPECT_TRUE(fs::is_regular_file(root_ / "Saves" / "New.Bin"));
  // The parent directory was named "saves" by the guest but is "Saves" on the host; creating the
  // file must not have made a directory of the guest's spelling.
  EXPECT_FALSE(HostNames(root_).contains("saves"));

  // Opening with another spelling writes the existing file instead of making a second one.
  auto rewrite = MustOpen("save:\\SAVES\\SLOT0.dat", Request(CreateDisposition::kOverwriteIf, kReadWrite));
  ASSERT_TRUE(rewrite);
  // kOverwriteIf has emptied the file before this write. Had the old "slot" stayed, writing three
  // bytes over it would leave "newt" and not "new".
  ASSERT_TRUE(rewrite->Write(Bytes("new"), kernel::kCurrentPosition, 0));
  EXPECT_EQ(ReadHostText(root_ / "Saves" / "Slot0.DAT"), "new");

  // The exact set proves that the three opens of two files left two entries, each under the
  // spelling it was created with.
  EXPECT_EQ(HostNames(root_ / "Saves"), (std::set<std::string>{"New.Bin", "Slot0.DAT"}));

  // A directory of another spelling exists already.
  EXPECT_EQ(StatusOf(vfs_.OpenFile("save:\\SAVES", Request(CreateDisposition::kCreate, 0, 1))), 0xC0000035u);
  auto made = MustOpen("save:\\Saves\\Sub", Request(CreateDisposition::kCreate, 0, 1));
  ASSERT_TRUE(made);
  EXPECT_TRUE(fs::is_directory(root_ / "Saves" / "Sub"));
}

// --- dispositions -----------------------------------------------------------

using VfsOpenTest = VfsFixture;

// Each row runs one disposition against a file that is present or missing, then compares the
// status, the handle and the host file. The guest asks for "F.BIN" throughout while a present file
// is called "f.bin", so each row tests the lookup ignoring case as well.
TEST_F(VfsOpenTest, EveryDispositionOnPresentAndMissingFiles) {
  struct Case {
    CreateDisposition disposition;
    bool exists;
    uint32_t status;                // 0 for success
    std::optional<std::string> after;  // the host file afterwards; none when it must not exist
  };
  // A present file is refused by kCreate, kept by kOpen and kOpenIf, and emptied by kOverwrite and
  // kOverwriteIf. A missing one is refused by kOpen and kOverwrite and created empty by the other
  // three. The two refusals carry different statuses, 0xC0000035 for a name in use and 0xC0000034
  // for a missing one.
  const Case cases[] = {
      {CreateDisposition::kOpen, true, 0, "old"},
      {CreateDisposition::kOpen, false, 0xC0000034, std::nullopt},
      {CreateDisposition::kCreate, true, 0xC0000035, "old"},
      {CreateDisposition::kCreate, false, 0, ""},
      {CreateDisposition::kOpenIf, true, 0, "old"},
      {CreateDisposition::kOpenIf, false, 0, ""},
      {CreateDisposition::kOverwrite, true, 0, ""},
      {CreateDisposition::kOverwrite, false, 0xC0000034, std::nullopt},
      {CreateDisposition::kOverwriteIf, true, 0, ""},
      {CreateDisposition::kOverwriteIf, false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "disposition " << static_cast<int>(c.disposition) << " exists " << c.exists);
    // A present file keeps its spelling; a created one takes the guest's.
    const fs::path host = root_ / (c.exists ? "f.bin" : "F.BIN");
    // Both spellings are removed because they are two separate files on a host that tells case
    // apart, and the round before may have left either one.
    fs::remove(root_ / "f.bin");
    fs::remove(root_ / "F.BIN");
    if (c.exists) WriteHostText(host, "old");
    auto file = vfs_.OpenFile("save:\\F.BIN", Request(c.disposition, kReadWrite, 0, 1));
    EXPECT_EQ(StatusOf(file), c.status) << (file ? "" : file.error().message);
    if (file) {
      // A row that expects success must carry a value in "after", since it is read here without a
      // check. The handle's size must agree with it: 3 for a kept "old", 0 for a file created or
      // emptied.
      EXPECT_EQ((*file)->GetSize(), c.after->size());
      EXPECT_FALSE((*file)->IsDirectory());
      EXPECT_EQ((*file)->GetAccess(), kReadWrite);
    }
    ASSERT_EQ(fs::exists(host), c.after.has_value());
    // The other spelling must not appear: "F.BIN" beside a present "f.bin" would mean that the
    // open made a second file.
    EXPECT_FALSE(HostNames(root_).contains(c.exists ? "F.BIN" : "f.bin"));
    if (c.after) {
      EXPECT_EQ(ReadHostText(host), *c.after);
    }
    // A missing directory on the way is a missing path, whatever the disposition.
    EXPECT_EQ(StatusOf(vfs_.OpenFile("save:\\nodir\\f.bin", Request(c.disposition, kReadWrite))), 0xC000003Au);
  }
  // The creating dispositions make the last name of a path only, never the directories leading to
  // it.
  EXPECT_FALSE(fs::exists(root_ / "nodir"));
}

// The directory and file flags of a request state what the caller expects to find. This covers a
// wrong expectation, flags that contradict each other or the disposition, and requests without
// either flag.
TEST_F(VfsOpenTest, FileAndDirectoryFlags) {
  fs::create_directories(root_ / "dir");
  WriteHostText(root_ / "file.txt", "x");
  struct Case {
    const char* path;
    FileOpenRequest request;
    uint32_t status;
  };
  // The last two arguments of Request are the directory flag and the file flag. A directory opened
  // as a file, or overwritten, gives 0xC00000BA; a file opened as a directory gives 0xC0000103.
  // Overwriting with the directory flag, disposition values 0 and 6, and both flags at once are
  // invalid requests, 0xC000000D. The root behaves like a directory that is already there, so
  // kCreate on it collides.
  const Case cases[] = {
      {"save:\\dir", Request(CreateDisposition::kOpen, kernel::kAccessGenericRead, 0, 1), 0xC00000BA},
      {"save:\\dir", Request(CreateDisposition::kOverwriteIf, kReadWrite), 0xC00000BA},
      {"save:\\dir", Request(CreateDisposition::kCreate, 0, 1), 0xC0000035},
      {"save:\\file.txt", Request(CreateDisposition::kOpen, 0, 1), 0xC0000103},
      {"save:\\file.txt\\inner", Request(CreateDisposition::kOpenIf, kReadWrite), 0xC000003A},
      {"save:\\new", Request(CreateDisposition::kOverwriteIf, 0, 1), 0xC000000D},
      {"save:\\new", Request(static_cast<CreateDisposition>(0), 0), 0xC000000D},
      {"save:\\new", Request(static_cast<CreateDisposition>(6), 0), 0xC000000D},
      {"save:\\new", Request(CreateDisposition::kOpen, 0, 1, 1), 0xC000000D},
      {"save:\\", Request(CreateDisposition::kOpen, 0, 0, 1), 0xC00000BA},
      {"save:\\", Request(CreateDisposition::kCreate, 0, 1), 0xC0000035},
  };
  for (const Case& c : cases) {
    auto file = vfs_.OpenFile(c.path, c.request);
    EXPECT_EQ(StatusOf(file), c.status) << c.path << " disposition " << static_cast<int>(c.request.disposition);
  }
  // The invalid requests all named "new"; they must be refused before anything is created on the
  // host.
  EXPECT_FALSE(fs::exists(root_ / "new"));

  // Neither flag: either kind opens.
  auto dir = MustOpen("save:\\DIR", Request(CreateDisposition::kOpen, 0));
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->IsDirectory());
  EXPECT_EQ(dir->GetSize(), 0u);
  // One byte is enough as a buffer for both calls: a directory handle refuses data transfers
  // whatever their size or offset, with a status of its own and not as a lack of access.
  uint8_t byte = 0;
  EXPECT_EQ(StatusOf(dir->Read(std::span(&byte, 1), 0, 0, true)), 0xC0000010u);
  EXPECT_EQ(StatusOf(dir->Write(std::span<const uint8_t>(&byte, 1), 0, 0)), 0xC0000010u);

  // kOpenIf with the directory flag makes a directory when missing and opens it when present.
  for (int round = 0; round < 2; ++round) {
    // The first round creates the directory and the second finds it, and both must return an open
    // handle.
    auto made = MustOpen("save:\\made", Request(CreateDisposition::kOpenIf, 0, 1));
    ASSERT_TRUE(made);
    EXPECT_TRUE(made->IsDirectory());
  }
  EXPECT_TRUE(fs::is_directory(root_ / "made"));
}

TEST_F(VfsOpenTest, HostFilesThatAreNeitherFilesNorDirectoriesAreRefused) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows file systems hold no FIFOs";
#else
  // Opening a FIFO for reading normally blocks until a writer appears, and there is none here. The
  // kind of the entry must thus be found out without a blocking open, or the test would hang.
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(StatusOf(vfs_.OpenFile("save:\\pipe", Request(CreateDisposition::kOpen, kernel::kAccessGenericRead))),
            0xC0000022u);
#endif
}

// Whatever stands where a directory is needed, the answer must be that the path is missing. The
// test gathers such obstacles in "ways", as far as the host can make them, and runs every kind of
// call through each one.
TEST_F(VfsOpenTest, WhatIsNoDirectoryOnTheWayLeavesThePathNotFound) {
  WriteHostText(root_ / "f.bin", "x");
  WriteHostText(root_ / "Dir" / "inner.bin", "inner");
  std::vector<std::string> ways = {"f.bin", "F.BIN"};
#if !defined(_WIN32)
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  ways.insert(ways.end(), {"pipe", "PIPE"});
#endif
  // An empty string means that links can be made here; on other hosts this part is left out and
  // the remaining ways are still tested.
  if (testkit::SymlinksUnavailableIn(root_).empty()) {
    // The targets are relative, so the host resolves them from the directory holding the link,
    // here root_. The last argument says whether the target is a directory.
    ASSERT_FALSE(testkit::MakeSymlink("f.bin", root_ / "filelink", false));
    ASSERT_FALSE(testkit::MakeSymlink("Dir", root_ / "dirlink", true));
    ways.insert(ways.end(), {"filelink", "FileLink"});
    // A link to a directory on the way is followed, whatever the spelling.
    for (const char* path : {"save:\\dirlink\\inner.bin", "save:\\DIRLINK\\INNER.BIN"}) {
      auto file = MustOpen(path, Request(CreateDisposition::kOpen, kernel::kAccessGenericRead));
      ASSERT_TRUE(file) << path;
      EXPECT_EQ(ReadAll(*file), "inner") << path;
    }
  }
  // The last name is "x" below the obstacle, so the obstacle is on the way and not the target.
  // Listing a file directly gives 0xC0000103 instead, as FindEntriesWithPatterns checks. The two
  // creating calls must fail with the same status as the reads.
  for (const std::string& way : ways) {
    const std::string path = "save:\\" + way + "\\x";
    SCOPED_TRACE(path);
    EXPECT_EQ(StatusOf(vfs_.OpenFile(path, Request(CreateDisposition::kOpen, kernel::kAccessGenericRead))),
              0xC000003Au);
    EXPECT_EQ(StatusOf(vfs_.OpenFile(path, Request(CreateDisposition::kCreate, kReadWrite))), 0xC000003Au);
    EXPECT_EQ(StatusOf(vfs_.OpenFile(path, Request(CreateDisposition::kCreate, 0, 1))), 0xC000003Au);
    EXPECT_EQ(StatusOf(vfs_.GetEntryInfo(path)), 0xC000003Au);
    EXPECT_EQ(StatusOf(vfs_.FindEntries(path, "*")), 0xC000003Au);
  }
  EXPECT_EQ(ReadHostText(root_ / "f.bin"), "x");
}

// --- file data --------------------------------------------------------------

using VfsDataTest = VfsFixture;

// A handle keeps one position, which Read, Write and Seek share and ReadAt and WriteAt neither use
// nor move. The steps build on each other: the position and content one block leaves are the
// starting point of the next.
TEST_F(VfsDataTest, ReadWriteSeekAndSetEnd) {
  auto file = MustOpen("save:\\data.bin", Request(CreateDisposition::kCreate, kReadWrite));
  ASSERT_TRUE(file);
  auto wrote = file->Write(Bytes("hello world"), kernel::kCurrentPosition, 0);
  ASSERT_TRUE(wrote);
  EXPECT_EQ(*wrote, 11u);
  EXPECT_EQ(file->Seek(0, SeekOrigin::kCurrent), 11u);  // the position followed the write

  // Positional calls leave the position alone.
  ASSERT_TRUE(file->WriteAt(Bytes("W"), 6));
  uint8_t buf[32] = {};
  // "hello world" has its "w" at offset 6, where WriteAt just put a "W"; five bytes from there
  // read "World".
  auto got = file->ReadAt(std::span(buf, 5), 6);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *got), "World");
  EXPECT_EQ(file->Seek(0, SeekOrigin::kCurrent), 11u);

  // Kernel-style reads at an offset or at the position; the position ends after the bytes.
  ASSERT_EQ(file->Seek(0, SeekOrigin::kBegin), 0u);
  auto first = file->Read(std::span(buf, 5), kernel::kCurrentPosition, 0, true);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *first), "hello");
  // The request is for 32 bytes, but only 5 are left after offset 6 of 11. A short read succeeds,
  // and the position moves to 6 + 5 = 11 and not to 6 + 32.
  auto at = file->Read(std::span(buf, 32), 6, 0, true);
  ASSERT_TRUE(at);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *at), "World");
  EXPECT_EQ(file->Seek(0, SeekOrigin::kCurrent), 11u);

  // At the end: 0 bytes (Win32) or STATUS_END_OF_FILE (kernel), the position unchanged.
  auto end_ok = file->Read(std::span(buf, 4), kernel::kCurrentPosition, 0, true);
  ASSERT_TRUE(end_ok);
  EXPECT_EQ(*end_ok, 0u);
  // The last argument picks between the two answers: true gives success with 0 bytes, false an
  // error. ReadAt has no such argument and answers with 0 bytes.
  EXPECT_EQ(StatusOf(file->Read(std::span(buf, 4), kernel::kCurrentPosition, 0, false)), 0xC0000011u);
  EXPECT_EQ(StatusOf(file->Read(std::span(buf, 4), 100, 0, false)), 0xC0000011u);
  auto past = file->ReadAt(std::span(buf, 4), 100);
  ASSERT_TRUE(past);
  EXPECT_EQ(*past, 0u);

  // Seeks: from the end, before the start (refused, position kept), past the end.
  EXPECT_EQ(file->Seek(-5, SeekOrigin::kEnd), 6u);
  // The position is 6, so moving back by 7 would give -1. The next line adds INT64_MIN to the
  // size, which is far below zero as well, and the third names an origin outside the enum. The
  // position must still be 6 after all three refusals.
  EXPECT_EQ(StatusOf(file->Seek(-7, SeekOrigin::kCurrent)), 0xC000000Du);
  EXPECT_EQ(StatusOf(file->Seek(INT64_MIN, SeekOrigin::kEnd)), 0xC000000Du);
  EXPECT_EQ(StatusOf(file->Seek(1, static_cast<SeekOrigin>(3))), 0xC000000Du);
  EXPECT_EQ(file->Seek(0, SeekOrigin::kCurrent), 6u);
  // Seeking past the end is allowed and does not change the file by itself. The write that follows
  // lands at 20, so the size becomes 21 and the gap from 11 to 19 is filled with 9 zero bytes.
  EXPECT_EQ(file->Seek(20, SeekOrigin::kBegin), 20u);
  ASSERT_TRUE(file->Write(Bytes("!"), kernel::kCurrentPosition, 0));
  EXPECT_EQ(file->GetSize(), 21u);
  EXPECT_EQ(ReadHostText(root_ / "data.bin"), std::string("hello World") + std::string(9, '\0') + "!");

  // The end moves to the position, shorter or longer.
  ASSERT_TRUE(file->Seek(5, SeekOrigin::kBegin));
  ASSERT_TRUE(file->SetEndOfFile());
  EXPECT_EQ(file->GetSize(), 5u);
  // The file was just cut to 5 bytes, so moving the end to 8 adds 3 bytes. They must be zeros and
  // not the " Wo" that stood there before the cut.
  ASSERT_TRUE(file->Seek(8, SeekOrigin::kBegin));
  ASSERT_TRUE(file->SetEndOfFile());
  EXPECT_EQ(ReadHostText(root_ / "data.bin"), std::string("hello") + std::string(3, '\0'));
  EXPECT_TRUE(file->Flush());

  // Neither number is taken for kCurrentPosition: a negative offset without a special meaning is
  // an invalid argument for both calls.
  EXPECT_EQ(StatusOf(file->Read(std::span(buf, 1), -2, 0, true)), 0xC000000Du);
  EXPECT_EQ(StatusOf(file->Write(Bytes("x"), -5, 0)), 0xC000000Du);
}

// The access asked for at the open stays with the handle, and each call checks it again. The four
// handles are open on the same file at once, each with other rights.
TEST_F(VfsDataTest, AccessIsCheckedAtEachCall) {
  WriteHostText(root_ / "f.bin", "0123456789");
  uint8_t buf[4];
  auto reader = MustOpen("save:\\f.bin", Request(CreateDisposition::kOpen, kernel::kAccessReadData));
  ASSERT_TRUE(reader);
  EXPECT_EQ(StatusOf(reader->Write(Bytes("x"), 0, 0)), 0xC0000022u);
  EXPECT_EQ(StatusOf(reader->WriteAt(Bytes("x"), 0)), 0xC0000022u);
  EXPECT_EQ(StatusOf(reader->SetEndOfFile()), 0xC0000022u);

  auto writer = MustOpen("save:\\f.bin", Request(CreateDisposition::kOpen, kernel::kAccessGenericWrite));
  ASSERT_TRUE(writer);
  EXPECT_EQ(StatusOf(writer->Read(std::span(buf, 4), 0, 0, true)), 0xC0000022u);
  EXPECT_EQ(StatusOf(writer->ReadAt(std::span(buf, 4), 0)), 0xC0000022u);

  // A request for no access still opens the file: its size can be asked for, its data cannot be
  // read.
  auto inspect = MustOpen("save:\\f.bin", Request(CreateDisposition::kOpen, 0));
  ASSERT_TRUE(inspect);
  EXPECT_EQ(inspect->GetSize(), 10u);
  EXPECT_EQ(StatusOf(inspect->ReadAt(std::span(buf, 4), 0)), 0xC0000022u);

  // Append access alone: every write lands at the end, whatever offset it names.
  auto appender = MustOpen("save:\\f.bin", Request(CreateDisposition::kOpen, kernel::kAccessAppendData));
  ASSERT_TRUE(appender);
  // The file holds 10 bytes, so "AB" lands at 10 despite offset 0, and "CD" at 12 despite offset
  // 3. WriteAt obeys the rule too, as otherwise append access could be used to change existing
  // data. Moving the end is refused for the same reason.
  ASSERT_TRUE(appender->Write(Bytes("AB"), 0, 0));
  ASSERT_TRUE(appender->WriteAt(Bytes("CD"), 3));
  EXPECT_EQ(StatusOf(appender->SetEndOfFile()), 0xC0000022u);
  EXPECT_EQ(ReadHostText(root_ / "f.bin"), "0123456789ABCD");
}

TEST_F(VfsDataTest, KernelTransfersSetTheirEvent) {
  std::vector<uint32_t> signalled;
  std::mutex mutex;
  // The callback refers to locals of this test while vfs_ lives longer, so transfers that name an
  // event must end before the test body does. The lock keeps the list whole whichever thread the
  // signal comes from.
  vfs_.SetEventSignaler([&](uint32_t handle) {
    std::lock_guard lock(mutex);
    signalled.push_back(handle);
  });
  auto file = MustOpen("save:\\e.bin", Request(CreateDisposition::kCreate, kReadWrite));
  ASSERT_TRUE(file);
  uint8_t buf[4];
  ASSERT_TRUE(file->Write(Bytes("abcd"), 0, 0x1234));
  ASSERT_TRUE(file->Read(std::span(buf, 4), 0, 0x5678, true));
  EXPECT_FALSE(file->Read(std::span(buf, 4), 100, 0x9ABC, false));  // a failed transfer has ended too
  ASSERT_TRUE(file->Read(std::span(buf, 4), 0, 0, true));           // no event
  // The order matches the order of the transfers, one signal for each. The read with handle 0 adds
  // nothing, since 0 means that no event was given.
  EXPECT_EQ(signalled, (std::vector<uint32_t>{0x1234, 0x5678, 0x9ABC}));
}

// A write at the current position has to take its offset and advance the position as one step. If
// two threads got the same offset, one record would overwrite the other and the file would end up
// short.
TEST_F(VfsDataTest, ConcurrentWritesAtThePositionDoNotOverlap) {
  auto file = MustOpen("save:\\log.bin", Request(CreateDisposition::kCreate, kReadWrite));
  ASSERT_TRUE(file);
  // Together the threads write 4 * 200 * 16 = 12800 bytes, the size checked after they have ended.
  constexpr int kThreads = 4, kRecords = 200, kSize = 16;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread fills its records with its own letter, 'a' to 'd', so a record mixed from two
      // threads can be recognised. The thread number is captured by value because the loop goes on
      // changing it.
      const std::string record(kSize, static_cast<char>('a' + t));
      for (int i = 0; i < kRecords; ++i) (void)file->Write(Bytes(record), kernel::kCurrentPosition, 0);
    });
  }
  for (auto& thread : threads) thread.join();
  const std::string all = ReadHostText(root_ / "log.bin");
  ASSERT_EQ(all.size(), size_t{kThreads * kRecords * kSize});
  int counts[kThreads] = {};
  // All records have the same size, so with no overlap each one starts at a multiple of 16,
  // whatever order the threads ran in.
  for (size_t at = 0; at < all.size(); at += kSize) {
    const std::string record = all.substr(at, kSize);
    ASSERT_EQ(record, std::string(kSize, record[0])) << "record at " << at << " is torn";
    // Subtracting 'a' turns the letter back into the number of its thread. The final count shows
    // that no thread lost a record.
    ++counts[record[0] - 'a'];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(counts[t], kRecords);
}

// One thread keeps mounting and unmounting a device while this one opens a file through a link to
// it. Each open must see one state or the other: a working file, or the status of a missing path.
TEST_F(VfsDataTest, OpensRaceWithMountChanges) {
  fs::create_directories(temp_.path() / "churn");
  WriteHostText(temp_.path() / "churn" / "f", "x");
  ASSERT_TRUE(vfs_.CreateLink("churn:", "\\Device\\Churn\\"));
  std::atomic<bool> done{false};
  std::thread mounter([&] {
    for (int i = 0; i < 200; ++i) {
      (void)vfs_.MountDirectory("\\Device\\Churn\\", temp_.path() / "churn");
      (void)vfs_.Unmount("\\Device\\Churn\\");
    }
    // The flag ends the loop below, which runs for as long as the mounts keep changing. It is
    // atomic because both threads use it without a lock.
    done = true;
  });
  int opened = 0;
  while (!done) {
    auto file = vfs_.OpenFile("churn:\\f", Request(CreateDisposition::kOpen, kernel::kAccessGenericRead));
    if (file) {
      ++opened;
      // The device may be unmounted between the open and this read, and the handle must still
      // deliver the data.
      EXPECT_EQ(ReadAll(**file), "x");
    } else {
      // An EXPECT and not an ASSERT: a failed ASSERT would return while the thread is still
      // joinable, and destroying such a std::thread ends the whole process.
      EXPECT_EQ(Status(file.error()), 0xC000003Au) << file.error().message;
    }
  }
  mounter.join();
  (void)opened;  // how many opens won the race varies
}

// --- listings ---------------------------------------------------------------

using VfsFindTest = VfsFixture;

// A set makes the comparisons independent of the listing order. It also merges equal names, so
// tests that care about the number of entries check the size of the listing itself.
std::set<std::string> Names(const std::vector<EntryInfo>& entries) {
  std::set<std::string> out;
  for (const EntryInfo& e : entries) out.insert(e.name);
  return out;
}

TEST_F(VfsFindTest, FindEntriesWithPatterns) {
  for (const char* name : {"a.txt", "B.TXT", "noext", "readme.md", "ab"}) WriteHostText(root_ / "dir" / name, name);
  fs::create_directories(root_ / "dir" / "Sub.d");
  using Set = std::set<std::string>;
  const std::pair<const char*, Set> cases[] = {
      {"*", {"a.txt", "B.TXT", "noext", "readme.md", "ab", "Sub.d"}},
      {"", {"a.txt", "B.TXT", "noext", "readme.md", "ab", "Sub.d"}},
      {"*.*", {"a.txt", "B.TXT", "noext", "readme.md", "ab", "Sub.d"}},
      {"*.TXT", {"a.txt", "B.TXT"}},
      {"A*", {"a.txt", "ab"}},
      {"??", {"ab"}},
      {"?", {}},
      {"sub.?", {"Sub.d"}},
  };
  for (const auto& [pattern, expected] : cases) {
    auto found = vfs_.FindEntries("save:\\DIR", pattern);
    ASSERT_TRUE(found) << pattern << ": " << found.error().message;
    EXPECT_EQ(Names(*found), expected) << "pattern '" << pattern << "'";
  }
  auto found = vfs_.FindEntries("save:\\dir", "sub.d");
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  // The comparison is exact: a directory carries this attribute and no other, and its size is
  // reported as 0.
  EXPECT_EQ((*found)[0].attributes, kernel::kFileAttributeDirectory);
  EXPECT_EQ((*found)[0].size, 0u);

  auto missing = vfs_.FindEntries("save:\\nodir", "*");
  ASSERT_FALSE(missing);
  // The directory to list is the last name of the path, so its absence gives the status of a
  // missing name and not of a missing path.
  EXPECT_EQ(Status(missing.error()), 0xC0000034u);
  EXPECT_EQ(FileErrorKind(missing.error()), ErrorCode::kNotFound);
  EXPECT_EQ(StatusOf(vfs_.FindEntries("save:\\dir\\a.txt", "*")), 0xC0000103u);
}

// Eight "?" take names of exactly eight characters: "4f52425" has seven and "ABCDEF0123" ten, so
// both are left out.
TEST_F(VfsFindTest, DiscListingPatternTakesEightCharacterNames) {
  const fs::path base = root_ / "Content" / "0000000000000000";
  for (const char* name : {"4F524258", "4f52425", "ABCDEF0123", "12345678"}) fs::create_directories(base / name);
  // A second link to the device that "save:" already names; one device can have several links.
  ASSERT_TRUE(vfs_.CreateLink("game:", kDevice));
  auto found = vfs_.FindEntries("game:\\Content\\0000000000000000", "????????");
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(Names(*found), (std::set<std::string>{"4F524258", "12345678"}));
}

// A directory handle carries its own pattern and its place in the listing, so FindNext needs no
// arguments. Setting a pattern starts the listing over.
TEST_F(VfsFindTest, DirectoryHandlesListWithAPattern) {
  for (const char* name : {"one.sav", "two.sav", "three.cfg"}) WriteHostText(root_ / "saves" / name, "x");
  auto dir = MustOpen("save:\\saves", Request(CreateDisposition::kOpen, 0, 1));
  ASSERT_TRUE(dir);
  // Calls FindNext until it returns no entry, which leaves the handle at the end of its listing. A
  // new pattern has to be set before the next drain can find anything.
  const auto drain = [&] {
    std::set<std::string> names;
    while (auto entry = dir->FindNext()) names.insert(entry->name);
    return names;
  };
  dir->SetFindPattern("*.SAV");
  EXPECT_EQ(drain(), (std::set<std::string>{"one.sav", "two.sav"}));
  EXPECT_FALSE(dir->FindNext().has_value());  // stays over
  dir->SetFindPattern("t*");                 // restarts
  // "two.sav" was already returned under the first pattern and must come again.
  EXPECT_EQ(drain(), (std::set<std::string>{"two.sav", "three.cfg"}));
  dir->SetFindPattern("nothing*");
  EXPECT_FALSE(dir->FindNext().has_value());

  auto file = MustOpen("save:\\saves\\one.sav", Request(CreateDisposition::kOpen, 0));
  ASSERT_TRUE(file);
  // Setting a pattern on a file handle does no harm, but even "*" lists nothing, not even the file
  // itself.
  file->SetFindPattern("*");
  EXPECT_FALSE(file->FindNext().has_value());
}

// --- entry facts ------------------------------------------------------------

using VfsEntryTest = VfsFixture;

// The same times must come back by three routes: a query by path, an open handle and a listing.
// They are then changed through SetEntryInfo and read back from the host.
TEST_F(VfsEntryTest, TimesAreHostTimesAsFileTimes) {
  WriteHostText(root_ / "t.bin", "12345");
  ASSERT_TRUE(testkit::SetHostTimes(root_ / "t.bin", {981173106, 700000000}));  // 2001-02-03 04:05:06.7 UTC
  // A file time counts steps of 100 ns from the start of 1601, which is 11644473600 seconds before
  // the Unix epoch. 981173106 + 11644473600 = 12625646706 seconds, or 126256467060000000 steps,
  // and the 0.7 seconds add 7000000 more. The fraction shows that nothing is rounded to whole
  // seconds on the way.
  constexpr uint64_t kExpected = 126256467067000000;

  auto info = vfs_.GetEntryInfo("save:\\T.BIN");
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->name, "t.bin");
  EXPECT_EQ(info->size, 5u);
  EXPECT_EQ(info->attributes, kernel::kFileAttributeNormal);
  EXPECT_EQ(info->last_write_time, kExpected);
  EXPECT_EQ(info->last_access_time, kExpected);
  // The test sets no creation time, so it can only check that some value is reported.
  EXPECT_NE(info->creation_time, 0u);

  auto file = MustOpen("save:\\t.bin", Request(CreateDisposition::kOpen, 0));
  ASSERT_TRUE(file);
  auto from_file = file->GetEntryInfo();
  ASSERT_TRUE(from_file);
  EXPECT_EQ(from_file->last_write_time, kExpected);
  EXPECT_EQ(from_file->size, 5u);

  auto listed = vfs_.FindEntries("save:", "t.bin");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].last_write_time, kExpected);

  // SetEntryInfo writes them back to the host.
  kernel::EntryUpdate update;
  // Ten million steps of 100 ns are one second: the host's seconds go from 981173106 to 981173107
  // and the fraction stays the same.
  update.last_write_time = kExpected + 10'000'000;  // one second later
  ASSERT_TRUE(vfs_.SetEntryInfo("save:\\t.bin", update));
  auto times = testkit::GetHostTimes(root_ / "t.bin");
  ASSERT_TRUE(times);
  EXPECT_EQ(times->last_write, (testkit::HostTime{981173107, 700000000}));
  // Absent fields stay. (Wine reads the start of a file when it opens it, which moves its
  // access time on a Linux disk.)
  if (!testkit::RunningUnderWine()) {
    EXPECT_EQ(times->last_access.seconds, 981173106);
  }

  kernel::EntryUpdate creation;
  creation.creation_time = kExpected;
  // This field could be set on its own. It is here to show that an update is refused as a whole:
  // when the creation time cannot be set, the write time must not change either.
  creation.last_write_time = 1;
  auto refused = vfs_.SetEntryInfo("save:\\t.bin", creation);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorCode::kNotSupported);
  times = testkit::GetHostTimes(root_ / "t.bin");
  ASSERT_TRUE(times);
  EXPECT_EQ(times->last_write.seconds, 981173107);  // nothing changed

  auto root = vfs_.GetEntryInfo("save:");
  ASSERT_TRUE(root);
  // The root of a mount has no name of its own, so its name is empty and not the link or device it
  // was reached by.
  EXPECT_EQ(root->name, "");
  EXPECT_EQ(root->attributes, kernel::kFileAttributeDirectory);
  EXPECT_EQ(StatusOf(vfs_.GetEntryInfo("save:\\missing")), 0xC0000034u);
  // A missing last name gives 0xC0000034, while a missing directory before it gives 0xC000003A,
  // the same split as for opens.
  EXPECT_EQ(StatusOf(vfs_.GetEntryInfo("save:\\missing\\x")), 0xC000003Au);
}

// The read-only attribute is stored as the host's write permission, so both directions are checked
// against the permissions of the host file and against what GetEntryInfo reports.
TEST_F(VfsEntryTest, Attributes) {
  WriteHostText(root_ / "f.bin", "x");
  kernel::EntryUpdate read_only;
  read_only.attributes = kernel::kFileAttributeReadOnly | kernel::kFileAttributeDirectory;  // only RO is kept
  ASSERT_TRUE(vfs_.SetEntryInfo("save:\\f.bin", read_only));
  EXPECT_EQ(fs::status(root_ / "f.bin").permissions() & fs::perms::owner_write, fs::perms::none);
  // The directory bit was asked for as well but must not come back: an update cannot turn a file
  // into a directory.
  EXPECT_EQ(vfs_.GetEntryInfo("save:\\f.bin")->attributes, kernel::kFileAttributeReadOnly);

  kernel::EntryUpdate normal;
  // Setting the normal attribute clears the others, so the host file becomes writable again.
  normal.attributes = kernel::kFileAttributeNormal;
  ASSERT_TRUE(vfs_.SetEntryInfo("save:\\f.bin", normal));
  EXPECT_NE(fs::status(root_ / "f.bin").permissions() & fs::perms::owner_write, fs::perms::none);
  EXPECT_EQ(vfs_.GetEntryInfo("save:\\f.bin")->attributes, kernel::kFileAttributeNormal);

  // Hidden and archive live in an extended attribute, where the host keeps them.
  kernel::EntryUpdate hidden;
  hidden.attributes = kernel::kFileAttributeHidden | kernel::kFileAttributeArchive;
  auto set = vfs_.SetEntryInfo("save:\\f.bin", hidden);
  // This part comes last because GTEST_SKIP leaves the test at once: the read-only checks above
  // have run by then. Only the status for an unsupported request skips; any other error fails on
  // the next line.
  if (!set && set.error().value == 0xC00000BB) GTEST_SKIP() << "no extended attributes here";
  ASSERT_TRUE(set) << set.error().message;
  EXPECT_EQ(vfs_.GetEntryInfo("save:\\f.bin")->attributes,
            kernel::kFileAttributeHidden | kernel::kFileAttributeArchive);
  ASSERT_TRUE(vfs_.SetEntryInfo("save:\\f.bin", normal));
  EXPECT_EQ(vfs_.GetEntryInfo("save:\\f.bin")->attributes, kernel::kFileAttributeNormal);
}

// --- deleting and renaming --------------------------------------------------

using VfsDeleteTest = VfsFixture;

// DeleteEntry removes a file or an empty directory, and DeleteTree a directory with all it holds.
// Both find their target ignoring case, and both refuse the root of a mount.
TEST_F(VfsDeleteTest, DeleteEntry) {
  WriteHostText(root_ / "File.txt", "x");
  fs::create_directories(root_ / "empty");
  WriteHostText(root_ / "full" / "inner.txt", "x");

  ASSERT_TRUE(vfs_.DeleteEntry("save:\\FILE.TXT"));
  EXPECT_FALSE(fs::exists(root_ / "File.txt"));
  ASSERT_TRUE(vfs_.DeleteEntry("save:\\Empty"));
  EXPECT_FALSE(fs::exists(root_ / "empty"));

  auto full = vfs_.DeleteEntry("save:\\full");
  ASSERT_FALSE(full);
  // The refusal has a status of its own, which FileErrorKind maps to kBusy, and the content of the
  // directory must be untouched.
  EXPECT_EQ(Status(full.error()), 0xC0000101u);
  EXPECT_EQ(FileErrorKind(full.error()), ErrorCode::kBusy);
  EXPECT_TRUE(fs::exists(root_ / "full" / "inner.txt"));

  // The file was deleted above under another spelling, so its own spelling no longer finds it
  // either.
  EXPECT_EQ(StatusOf(vfs_.DeleteEntry("save:\\File.txt")), 0xC0000034u);
  EXPECT_EQ(StatusOf(vfs_.DeleteEntry("save:\\nodir\\x")), 0xC000003Au);
  EXPECT_EQ(StatusOf(vfs_.DeleteEntry("save:\\")), 0xC0000022u);
  EXPECT_EQ(StatusOf(vfs_.DeleteTree("save:")), 0xC0000022u);
  EXPECT_TRUE(fs::is_directory(root_));

  auto removed = vfs_.DeleteTree("save:\\FULL");
  ASSERT_TRUE(removed);
  // The count includes the directory itself: "full" and "inner.txt" make 2.
  EXPECT_EQ(*removed, 2u);
  EXPECT_FALSE(fs::exists(root_ / "full"));
}

// The steps depend on each other: "a.txt" takes the place of "b.txt", becomes "Moved.TXT" and then
// "MOVED.txt", and ends up as "dir/in.txt". Its text "a" identifies it along the way.
TEST_F(VfsDeleteTest, RenameEntry) {
  WriteHostText(root_ / "a.txt", "a");
  WriteHostText(root_ / "b.txt", "b");
  fs::create_directories(root_ / "dir");

  // "B.TXT" matches the existing "b.txt", so without the replace flag the name counts as taken.
  EXPECT_EQ(StatusOf(vfs_.RenameEntry("save:\\a.txt", "save:\\B.TXT", false)), 0xC0000035u);
  ASSERT_TRUE(vfs_.RenameEntry("save:\\a.txt", "save:\\B.TXT", true));
  EXPECT_FALSE(fs::exists(root_ / "a.txt"));
  EXPECT_EQ(ReadHostText(root_ / "b.txt"), "a");  // the existing entry's spelling was replaced

  // A rename to another spelling of the same name changes the spelling.
  ASSERT_TRUE(vfs_.RenameEntry("save:\\b.txt", "save:\\Moved.TXT", false));
  // The new name matches the entry being renamed. With the replace flag off this must still
  // succeed, since an entry does not collide with itself.
  ASSERT_TRUE(vfs_.RenameEntry("save:\\moved.txt", "save:\\MOVED.txt", false));
  // The probe runs in the parent of the mounted directory, so its files cannot show up in the
  // names listed here.
  if (HostRenamesCase(temp_.path())) {
    EXPECT_TRUE(HostNames(root_).contains("MOVED.txt"));
    EXPECT_FALSE(HostNames(root_).contains("Moved.TXT"));
  } else {
    std::cerr << "this host keeps the spelling on a rename to another case: spelling not checked\n";
  }

  // Into a directory, found ignoring case.
  ASSERT_TRUE(vfs_.RenameEntry("save:\\moved.txt", "save:\\DIR\\in.txt", false));
  EXPECT_EQ(ReadHostText(root_ / "dir" / "in.txt"), "a");

  WriteHostText(root_ / "c.txt", "c");
  EXPECT_EQ(StatusOf(vfs_.RenameEntry("save:\\c.txt", "save:\\dir", true)), 0xC0000022u);  // never replaces a dir
  // A missing source gives the status of a missing name, while a missing directory on the target
  // side gives that of a missing path. The root can be neither moved nor renamed.
  EXPECT_EQ(StatusOf(vfs_.RenameEntry("save:\\none", "save:\\x", false)), 0xC0000034u);
  EXPECT_EQ(StatusOf(vfs_.RenameEntry("save:\\c.txt", "save:\\nodir\\x", false)), 0xC000003Au);
  EXPECT_EQ(StatusOf(vfs_.RenameEntry("save:\\", "save:\\x", false)), 0xC0000022u);

  fs::create_directories(temp_.path() / "two");
  ASSERT_TRUE(vfs_.MountDirectory("\\Device\\Content\\2\\", temp_.path() / "two"));
  // A rename stays within one mount. It is refused across two even though both host directories
  // lie in the same temporary tree, where the host could do it, and the source stays in place.
  EXPECT_EQ(StatusOf(vfs_.RenameEntry("save:\\c.txt", "\\Device\\Content\\2\\c.txt", false)), 0xC00000D4u);
  EXPECT_TRUE(fs::exists(root_ / "c.txt"));
}

TEST_F(VfsDeleteTest, DiskSpaceOfTheMountsVolume) {
  // The path only serves to find the mount; the entries below it need not exist.
  const kernel::DiskSpaceInfo info = vfs_.QueryDiskSpace("save:\\missing\\is\\fine");
  ASSERT_TRUE(info.valid);
  EXPECT_GT(info.total_units, 0u);
  EXPECT_LE(info.free_units, info.total_units);
  EXPECT_GT(info.sectors_per_unit, 0u);
  EXPECT_GT(info.bytes_per_sector, 0u);
  const fs::space_info host = fs::space(root_);
  const uint64_t unit = uint64_t{info.sectors_per_unit} * info.bytes_per_sector;
  // Units are turned back into bytes, widened to 64 bits before multiplying so that the product
  // cannot wrap at 32. Only the total is compared with the host, as the free space can change
  // between the two queries.
  EXPECT_EQ(uint64_t{info.total_units} * unit, host.capacity);

  EXPECT_FALSE(vfs_.QueryDiskSpace("nolink:\\x").valid);
  // A ".." that climbs above the root of the mount resolves to nothing, so no volume is reported
  // for it.
  EXPECT_FALSE(vfs_.QueryDiskSpace("save:\\..\\x").valid);
}

// --- layers -----------------------------------------------------------------

using VfsLayerTest = VfsFixture;

// A mount can put layers in front of its base directory. Lookups and listings see the layers
// first, while new files go to the base and requests to change a layer's file are refused.
TEST_F(VfsLayerTest, LayersAreLookedUpFirstAndNeverWritten) {
  const fs::path base = temp_.path() / "base", layer = temp_.path() / "layer";
  WriteHostText(base / "a.txt", "base a");
  WriteHostText(base / "b.txt", "base b");
  // Differs from the base file "a.txt" in case as well as content, so hiding one with the other
  // has to work ignoring case.
  WriteHostText(layer / "A.TXT", "layer a");
  WriteHostText(layer / "only.txt", "layer only");
  kernel::MountRequest request;
  request.device_path = "\\Device\\Layered\\";
  request.host_path = base;
  request.is_directory = true;
  request.layers = {layer};
  ASSERT_TRUE(vfs_.Mount(request));
  ASSERT_TRUE(vfs_.CreateLink("lay:", "\\Device\\Layered\\"));

  auto a = MustOpen("lay:\\a.txt", Request(CreateDisposition::kOpen, kernel::kAccessGenericRead));
  ASSERT_TRUE(a);
  EXPECT_EQ(ReadAll(*a), "layer a");
  auto listed = vfs_.FindEntries("lay:", "*");
  ASSERT_TRUE(listed);
  // The two spellings of "a.txt" count as one entry, listed under the layer's name "A.TXT"; the
  // base's "a.txt" must not appear beside it.
  EXPECT_EQ(Names(*listed), (std::set<std::string>{"A.TXT", "only.txt", "b.txt"}));

  // The file exists only in the layer. Opening it for writing is refused as a lack of access,
  // while kCreate on the next line reports the name as taken, because a layer's entry counts as
  // present.
  EXPECT_EQ(StatusOf(vfs_.OpenFile("lay:\\only.txt", Request(CreateDisposition::kOpen, kReadWrite))), 0xC0000022u);
  EXPECT_EQ(StatusOf(vfs_.OpenFile("lay:\\only.txt", Request(CreateDisposition::kCreate, kReadWrite))), 0xC0000035u);
  EXPECT_EQ(StatusOf(vfs_.DeleteEntry("lay:\\only.txt")), 0xC0000022u);
  auto created = MustOpen("lay:\\new.txt", Request(CreateDisposition::kCreate, kReadWrite));
  ASSERT_TRUE(created);
  EXPECT_TRUE(fs::exists(base / "new.txt"));
  // Checks both sides of the rule: the new file is in the base and has not been written to the
  // layer as well.
  EXPECT_FALSE(fs::exists(layer / "new.txt"));
  EXPECT_EQ(ReadHostText(layer / "only.txt"), "layer only");
}

}  // namespace
}  // namespace orb::vfs_test
