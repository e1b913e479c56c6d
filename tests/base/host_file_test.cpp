#include "base/host_file.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <process.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "base/string_util.h"
#include "testkit/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using orb::ErrorCode;

long CurrentPid() {
#if defined(_WIN32)
  return static_cast<long>(::_getpid());
#else
  return static_cast<long>(::getpid());
#endif
}
using orb::platform::IsTemporaryName;
using orb::platform::MakeTemporaryName;
using orb::platform::ReadHostFile;
using orb::platform::ResolveEntryCase;
using orb::platform::SweepStaleTemporaries;
using orb::platform::WriteHostFile;

class HostFileTest : public ::testing::Test {
 protected:

  void Put(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
    ASSERT_TRUE(out.good());
  }
  static std::string Slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static std::string AsString(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  orb::testkit::TempDir temp_{"orbbase-host-file"};
  const fs::path& dir_ = temp_.path();
};

TEST_F(HostFileTest, ReadsRanges) {
  const fs::path file = dir_ / "data.bin";
  Put(file, "0123456789");
  struct Case {
    uint64_t offset;
    uint64_t length;
    std::string expected;
  };
  const Case cases[] = {
      {0, 0, "0123456789"},  // the whole file
      {0, 4, "0123"},
      {3, 4, "3456"},
      {4, 0, "456789"},      // a length of 0 reads to the end
      {8, 100, "89"},        // past the end: what there is
      {10, 1, ""},
      {11, 0, ""},
      {~uint64_t{0}, 5, ""},
      {2, ~uint64_t{0}, "23456789"},
  };
  for (const auto& c : cases) {
    const auto got = ReadHostFile(file, c.offset, c.length);
    ASSERT_TRUE(got.has_value()) << c.offset << "+" << c.length << ": " << got.error().message;
    EXPECT_EQ(AsString(*got), c.expected) << c.offset << "+" << c.length;
  }

  const fs::path empty = dir_ / "empty";
  Put(empty, "");
  const auto none = ReadHostFile(empty);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(HostFileTest, ReadReportsMissingFilesAndOtherFailures) {
  const auto missing = ReadHostFile(dir_ / "nope.bin");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorCode::kNotFound);

  Put(dir_ / "file", "x");
  const auto through_file = ReadHostFile(dir_ / "file" / "child");
  ASSERT_FALSE(through_file.has_value());
  EXPECT_EQ(through_file.error().kind(), ErrorCode::kNotFound);

  const auto directory = ReadHostFile(dir_);
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().kind(), ErrorCode::kIo);
  EXPECT_NE(directory.error().message.find(dir_.string()), std::string::npos) << directory.error().message;
}

TEST_F(HostFileTest, WriteCreatesAndReplaces) {
  const fs::path file = dir_ / "settings.toml";
  ASSERT_TRUE(WriteHostFile(file, std::string_view("first version, rather long")).has_value());
  EXPECT_EQ(Slurp(file), "first version, rather long");
  const std::vector<uint8_t> bytes = {'n', 0, 'w'};
  ASSERT_TRUE(WriteHostFile(file, bytes).has_value());
  EXPECT_EQ(Slurp(file), std::string("n\0w", 3));  // shorter: nothing of the old tail is left
  ASSERT_TRUE(WriteHostFile(file, std::string_view()).has_value());
  EXPECT_EQ(fs::file_size(file), 0u);
  EXPECT_EQ(Entries(), std::vector<std::string>{"settings.toml"});
}

TEST_F(HostFileTest, WriteKeepsPermissions) {
  const fs::path file = dir_ / "script.sh";
  Put(file, "old");
#if defined(_WIN32)
  // The one permission a Windows file has: read-only.
  fs::permissions(file, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  ASSERT_EQ(fs::status(file).permissions() & fs::perms::owner_write, fs::perms::none);
  ASSERT_TRUE(WriteHostFile(file, std::string_view("new")).has_value());
  EXPECT_EQ(Slurp(file), "new");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::owner_write, fs::perms::none);
  fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
  EXPECT_EQ(Entries(), std::vector<std::string>{"script.sh"});
#else
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read);
  ASSERT_TRUE(WriteHostFile(file, std::string_view("new")).has_value());
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_all | fs::perms::group_read);
#endif
}

TEST_F(HostFileTest, FailedReplaceLeavesTargetAndNoTemporaryFile) {
  // A non-empty directory cannot be replaced by a file.
  const fs::path target = dir_ / "save";
  fs::create_directory(target);
  Put(target / "inner", "keep me");
  const auto result = WriteHostFile(target, std::string_view("data"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorCode::kIo);
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(Slurp(target / "inner"), "keep me");
  EXPECT_EQ(Entries(), std::vector<std::string>{"save"});

  const auto no_dir = WriteHostFile(dir_ / "missing" / "file", std::string_view("data"));
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_EQ(no_dir.error().kind(), ErrorCode::kIo);
}

TEST_F(HostFileTest, FailedWriteKeepsOldContentWhole) {
  const fs::path file = dir_ / "profile.bin";
  const std::string old_content(1000, 'o');
  Put(file, old_content);
  const std::vector<uint8_t> new_content(64 * 1024, 'n');
#if defined(_WIN32)
  // A reader that holds the file open without sharing its removal (as the C library opens
  // files): the file cannot be replaced meanwhile.
  auto reader = std::make_unique<std::ifstream>(file, std::ios::binary);
  ASSERT_TRUE(reader->is_open());
  const auto result = WriteHostFile(file, new_content);
  reader.reset();
#else
  // Cap the file size so that writing the new content fails half way, as a full disk would.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit capped = saved;
  capped.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &capped), 0);
  const auto result = WriteHostFile(file, new_content);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
#endif

  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorCode::kIo);
  EXPECT_EQ(Slurp(file), old_content);
  EXPECT_EQ(Entries(), std::vector<std::string>{"profile.bin"});
}

TEST_F(HostFileTest, ResolveEntryCaseFindsTheEntryOnDisk) {
  fs::create_directories(dir_ / "Media" / "Sub");
  Put(dir_ / "Media" / "Title.XEX", "");
  // Names are UTF-8 (a narrow path literal would be read in the host's code page on Windows).
  Put(dir_ / "Media" / orb::string::to_path("ÉCRAN.bin"), "");
#if !defined(_WIN32)
  // Two entries that differ only in case, plus one exact match of a third spelling (a file
  // system that ignores case holds only one of them).
  Put(dir_ / "Media" / "dup", "");
  Put(dir_ / "Media" / "DUP", "");
  Put(dir_ / "Media" / "Dup", "");
  Put(dir_ / "Media" / "Twin", "");
  Put(dir_ / "Media" / "tWIN", "");
#endif

  const fs::path media = dir_ / "Media";
  struct Case {
    fs::path directory;
    std::string name;
    fs::path expected;
  };
  const Case cases[] = {
      {dir_, "media", media},
      {dir_, "MEDIA", media},
      {media, "title.xex", media / "Title.XEX"},
      {media, "Title.XEX", media / "Title.XEX"},
      {media, "écran.BIN", media / orb::string::to_path("ÉCRAN.bin")},
      {media, "sub", media / "Sub"},
#if !defined(_WIN32)
      {media, "dup", media / "dup"},    // an exact match wins
      {media, "Dup", media / "Dup"},
      {media, "dUp", media / "DUP"},    // else the first in byte order
      {media, "twin", media / "Twin"},
#endif
      {media, "absent.bin", media / "absent.bin"},
      {dir_ / "nowhere", "x", dir_ / "nowhere" / "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResolveEntryCase(c.directory, c.name), c.expected) << c.directory << " " << c.name;
  }
}

TEST_F(HostFileTest, TemporaryNamesAreRecognisedInAnyCase) {
  struct Case {
    std::string name;
    bool temporary;
  };
  const Case cases[] = {
      {".orbxam-tmp.save.dat.12.0", true},
      {".orbxam-tmp.", true},
      {".ORBXAM-TMP.save.dat.12.0", true},  // the same entry on a disk that ignores case
      {".Orbxam-Tmp.x", true},
      {".orbxam-tmp", false},
      {"orbxam-tmp.save", false},
      {"save.orbxam-tmp.x", false},
      {"save.dat.tmp.12.0", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsTemporaryName(c.name), c.temporary) << c.name;
}

TEST_F(HostFileTest, MakeTemporaryNameIsFreshAndShortEnough) {
  const std::string first = MakeTemporaryName("SAVE01.header");
  const std::string second = MakeTemporaryName("SAVE01.header");
  EXPECT_NE(first, second);
  for (const std::string& name : {first, second}) {
    EXPECT_TRUE(IsTemporaryName(name)) << name;
    EXPECT_TRUE(name.starts_with(".orbxam-tmp.SAVE01.header.")) << name;
    EXPECT_NE(name.find(std::to_string(CurrentPid())), std::string::npos) << name;
  }
  // A long name is cut to fit one name component, never inside a UTF-8 character.
  std::string long_name;
  for (int i = 0; i < 200; ++i) long_name += "\xC3\xA9";  // é
  const std::string cut = MakeTemporaryName(long_name);
  EXPECT_LE(cut.size(), 255u);
  const std::string kept = cut.substr(12, cut.find('.', 12) - 12);
  EXPECT_FALSE(kept.empty());
  EXPECT_EQ(kept.size() % 2, 0u) << kept.size();
  EXPECT_EQ(kept, long_name.substr(0, kept.size()));
  // The file can really be made.
  ASSERT_TRUE(WriteHostFile(dir_ / orb::string::to_path(cut), std::string_view("x")).has_value());
}

TEST_F(HostFileTest, SweepRemovesOnlyTemporariesOfGoneProcesses) {
  // 999999999 is beyond any process id the kernel hands out: that process is gone.
  Put(dir_ / ".orbxam-tmp.save.dat.999999999.0", "stale file");
  fs::create_directories(dir_ / ".orbxam-tmp.SAVE01.999999999.1" / "inner");
  Put(dir_ / ".orbxam-tmp.SAVE01.999999999.1" / "inner" / "file", "stale tree");
  const fs::path outside = dir_ / "outside";
  fs::create_directory(outside);
  Put(outside / "keep", "not a temporary");
  // Ours, one without a readable pid, and ordinary entries stay.
  const std::string mine = MakeTemporaryName("mine");
  Put(dir_ / mine, "in use");
  Put(dir_ / ".orbxam-tmp.odd.pid.4", "unknown owner");
  Put(dir_ / ".orbxam-tmp.odd.999999999.txt", "not of the temporary form");
  Put(dir_ / "save.dat", "player data");
  std::vector<std::string> expected = {mine, ".orbxam-tmp.odd.pid.4", ".orbxam-tmp.odd.999999999.txt",
                                       "outside", "save.dat"};
#if defined(_WIN32)
  const size_t stale = 2;  // a link needs a privilege a test does not have there
#else
  // A stale link goes, what it points to stays.
  fs::create_directory_symlink(outside, dir_ / ".orbxam-tmp.link.999999999.2");
  // A running process's (pid 1) stays.
  Put(dir_ / ".orbxam-tmp.init.1.3", "in use elsewhere");
  expected.push_back(".orbxam-tmp.init.1.3");
  const size_t stale = 3;
#endif

  EXPECT_EQ(SweepStaleTemporaries(dir_), stale);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Entries(), expected);
  EXPECT_EQ(Slurp(outside / "keep"), "not a temporary");
  EXPECT_EQ(SweepStaleTemporaries(dir_), 0u);
  EXPECT_EQ(SweepStaleTemporaries(dir_ / "missing"), 0u);
}

}  // namespace
