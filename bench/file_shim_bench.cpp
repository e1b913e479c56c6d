// ReadFile through the file shim (64 KiB reads walking a 64 MiB file that the host has cached)
// against pread on the same file with the same buffer size: the cost the shim, the object table
// and the virtual file system add to a title's reads.
//
//   build/default/bench/file_shim_bench --benchmark_min_time=2
//
// Compare the bytes_per_second of the two; the shim should keep at least 0.9 of pread's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/endian.h"
#include "testkit/temp_dir.h"
#include "testkit/title_harness.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kFileSize = 64ull << 20;
constexpr uint32_t kChunk = 64u << 10;

struct GameFile {
  orb::testkit::TempDir temp{"orbxam-bench"};
  fs::path game = temp.path() / "game";
  fs::path file = game / "Big.bin";

  GameFile() {
    fs::create_directories(game);
    fs::create_directories(temp.path() / "content");
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31);
    std::ofstream out(file, std::ios::binary);
    for (uint64_t written = 0; written < kFileSize; written += block.size()) out.write(block.data(), block.size());
  }
};

GameFile& File() {
  static GameFile file;
  return file;
}

// Reads the whole file once so that both sides read from the host's cache.
void WarmCache() {
  std::ifstream in(File().file, std::ios::binary);
  std::vector<char> block(1 << 20);
  while (in.read(block.data(), block.size())) {
  }
}

void BM_ReadFileShim(benchmark::State& state) {
  orb::refhost::TitleOptions options;
  options.content_root = File().temp.path() / "content";
  options.game_directory = File().game;
  auto started = orb::testkit::TitleHarness::Start(options, /*capture_log=*/false);
  if (!started) {
    state.SkipWithError(started.error().message.c_str());
    return;
  }
  orb::testkit::TitleHarness& title = **started;
  auto& memory = title.host().memory;
  const std::string path = "game:\\big.bin";
  const uint32_t path_address = memory.Allocate(static_cast<uint32_t>(path.size()) + 1, 32, 1);
  std::memcpy(memory.membase() + path_address, path.c_str(), path.size() + 1);
  const uint32_t buffer = memory.Allocate(kChunk, 32, 1);
  const uint32_t count = memory.Allocate(4, 32, 1);
  const uint64_t open_args[] = {path_address, 0x80000000u, 0, 0, 3};
  const uint64_t handle = *title.Call("orbshim_CreateFileA", open_args);
  if (handle == 0xFFFFFFFF) {
    state.SkipWithError("the file did not open");
    return;
  }
  WarmCache();
  // The title's import slot is bound to the thunk: the benchmark calls it the same way.
  const orb::xam::GuestThunk read_file = title.module().FindExport("orbshim_ReadFile");
  orb::xam::GuestContext& context = title.thread().context();
  uint8_t* membase = memory.membase();
  const uint64_t rewind_args[] = {handle, 0, 0, 0};
  uint64_t bytes = 0;
  for (auto _ : state) {
    context.r3 = handle;
    context.r4 = buffer;
    context.r5 = kChunk;
    context.r6 = count;
    context.r7 = 0;
    read_file(&context, membase);
    if (context.r3 != 1) {
      state.SkipWithError("ReadFile failed");
      break;
    }
    const uint32_t got = orb::LoadBe<uint32_t>(membase + count);
    bytes += got;
    if (got < kChunk) (void)title.Call("orbshim_SetFilePointer", rewind_args);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  const uint64_t close_args[] = {handle};
  (void)title.Call("orbshim_CloseHandle", close_args);
}
BENCHMARK(BM_ReadFileShim);

void BM_Pread(benchmark::State& state) {
  const int fd = ::open(File().file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    state.SkipWithError("the file did not open");
    return;
  }
  WarmCache();
  std::vector<uint8_t> buffer(kChunk);
  uint64_t offset = 0, bytes = 0;
  for (auto _ : state) {
    const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (got < 0) {
      state.SkipWithError("pread failed");
      break;
    }
    bytes += static_cast<uint64_t>(got);
    offset = static_cast<uint64_t>(got) < kChunk ? 0 : offset + static_cast<uint64_t>(got);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  ::close(fd);
}
BENCHMARK(BM_Pread);

}  // namespace

BENCHMARK_MAIN();
