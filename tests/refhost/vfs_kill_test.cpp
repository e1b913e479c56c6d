// A writer killed at any moment while it rewrites saves through a content item leaves each
// save either as it was or as it was rewritten: never cut short, empty, mixed or missing.
//
// The writer is a forked process that rewrites three saves in a loop (CREATE_ALWAYS, several
// writes, close) and is killed with SIGKILL at a random moment; 32 kills by default. For a
// longer run set ORBXAM_VFS_KILLS, for example:
//   ORBXAM_VFS_KILLS=2000 build/default/tests/orbhost_tests --gtest_filter='VfsKillTest.*'
#include <gtest/gtest.h>

#if defined(_WIN32)

TEST(VfsKillTest, EverySaveIsOldOrNewAfterAKill) { GTEST_SKIP() << "needs fork"; }

#else

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "base/host_file.h"
#include "vfs_test_util.h"

namespace orb::vfs_test {
namespace {

constexpr int kSaves = 3;
constexpr size_t kChunk = 8192;
constexpr int kChunks = 6;  // a save is written in this many pieces

// A save of generation `generation`: a header line naming it, then bytes that depend on it.
std::string SaveContent(uint32_t generation) {
  std::string text = fmt::format("generation {:08}\n", generation);
  text.resize(kChunk * kChunks, static_cast<char>('a' + generation % 26));
  return text;
}

// The generation a save holds, none when it is no whole save of any generation.
std::optional<uint32_t> GenerationOf(const std::string& content) {
  uint32_t generation = 0;
  if (content.size() != kChunk * kChunks || std::sscanf(content.c_str(), "generation %8u\n", &generation) != 1) {
    return std::nullopt;
  }
  if (content != SaveContent(generation)) return std::nullopt;
  return generation;
}

std::string SaveName(int i) { return fmt::format("slot{}.sav", i); }

// The writer: rewrites the saves until it is killed, one byte to `progress` after each save.
[[noreturn]] void RunWriter(const fs::path& item, int progress, uint32_t first_generation) {
  refhost::VirtualFileSystem vfs;
  kernel::MountRequest request;
  request.device_path = "\\Device\\Content\\1\\";
  request.host_path = item;
  request.is_directory = true;
  request.content_item = true;
  if (!vfs.Mount(request) || !vfs.CreateLink("save:", request.device_path)) ::_exit(2);
  for (uint32_t generation = first_generation;; ++generation) {
    const std::string content = SaveContent(generation);
    for (int i = 0; i < kSaves; ++i) {
      auto file = vfs.OpenFile("save:\\" + SaveName(i), Request(CreateDisposition::kOverwriteIf, kReadWrite));
      if (!file) ::_exit(3);
      for (int c = 0; c < kChunks; ++c) {
        if (!(*file)->Write(Bytes(content).subspan(c * kChunk, kChunk), kernel::kCurrentPosition, 0)) ::_exit(4);
      }
      file->reset();
      const char tick = 1;
      if (::write(progress, &tick, 1) != 1) ::_exit(5);
    }
  }
}

TEST(VfsKillTest, EverySaveIsOldOrNewAfterAKill) {
  testkit::TempDir temp;
  const fs::path item = temp.path() / "item";
  for (int i = 0; i < kSaves; ++i) WriteHostText(item / SaveName(i), SaveContent(0));
  int rounds = 32;
  if (const char* text = std::getenv("ORBXAM_VFS_KILLS")) rounds = std::max(1, std::atoi(text));
  std::mt19937 random(std::random_device{}());
  uint32_t generation = 1;
  int interrupted = 0;  // kills that met a save half written (its shadow left behind)
  for (int round = 0; round < rounds; ++round) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      RunWriter(item, pipe_fds[1], generation);
    }
    ::close(pipe_fds[1]);
    // Wait for a random number of saves to be done, then kill at a random moment of the next.
    const int wait_for = std::uniform_int_distribution<int>(0, 2 * kSaves)(random);
    int done = 0;
    char tick;
    while (done < wait_for && ::read(pipe_fds[0], &tick, 1) == 1) ++done;
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random));
    while (std::chrono::steady_clock::now() < until) {
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    while (::read(pipe_fds[0], &tick, 1) == 1) ++done;
    ::close(pipe_fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own with " << WEXITSTATUS(status);
    generation += static_cast<uint32_t>(done / kSaves) + 1;

    for (int i = 0; i < kSaves; ++i) {
      const fs::path save = item / SaveName(i);
      ASSERT_TRUE(fs::exists(save)) << SaveName(i) << " is missing after kill " << round;
      const std::string content = ReadHostText(save);
      EXPECT_TRUE(GenerationOf(content).has_value())
          << SaveName(i) << " is torn after kill " << round << " (" << content.size() << " bytes)";
    }
    size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(item)) {
      (void)entry;
      ++entries;
    }
    if (entries > kSaves) ++interrupted;
    if (HasFailure()) break;
    if (round % 2 == 1) platform::SweepStaleTemporaries(item);  // the writer is gone: its shadows are stale
  }
  EXPECT_GT(interrupted, 0) << "no kill met a save half written";
  // Shadows a kill left behind are the host's: guests never see them.
  refhost::VirtualFileSystem vfs;
  ASSERT_TRUE(vfs.MountDirectory(kDevice, item));
  auto listed = vfs.FindEntries(kDevice, "*");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), static_cast<size_t>(kSaves));
  RecordProperty("kills_during_a_save", interrupted);
}

}  // namespace
}  // namespace orb::vfs_test

#endif  // !_WIN32
