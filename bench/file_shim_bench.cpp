// ReadFile through the file shim (64 KiB reads walking a 64 MiB file that the host has cached,
// through the thunk a title's import slot is bound to) against pread of the same file in the
// same pieces into the same guest buffer: what the shim, the object table and the virtual
// file system add to a title's reads.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/endian.h"
#include "bench/bench_title.h"
#include "bench/ratio_bench.h"
#include "testkit/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kFileSize = 64ull << 20;
constexpr uint32_t kChunk = 64u << 10;
constexpr int kReads = 256;  // 16 MiB per timed batch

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

}  // namespace

int main(int argc, char** argv) {
  const GameFile game;
  orb::refhost::TitleOptions options;
  options.content_root = game.temp.path() / "content";
  options.game_directory = game.game;
  auto title = orb::bench::StartTitle(options);
  auto& memory = title->host().memory;
  uint8_t* membase = memory.membase();
  const std::string path = "game:\\big.bin";
  const uint32_t path_address = memory.Allocate(static_cast<uint32_t>(path.size()) + 1, 32, 1);
  std::memcpy(membase + path_address, path.c_str(), path.size() + 1);
  const uint32_t buffer = memory.Allocate(kChunk, 32, 1);
  const uint32_t count = memory.Allocate(4, 32, 1);
  const orb::xam::GuestThunk create_file = orb::bench::Export(*title, "orbshim_CreateFileA");
  const orb::xam::GuestThunk read_file = orb::bench::Export(*title, "orbshim_ReadFile");
  const orb::xam::GuestThunk set_pointer = orb::bench::Export(*title, "orbshim_SetFilePointer");
  const uint64_t handle = orb::bench::CallThunk(*title, create_file, path_address, 0x80000000u, 0, 0, 3);
  const int fd = ::open(game.file.c_str(), O_RDONLY | O_CLOEXEC);
  if (handle == 0xFFFFFFFF || fd < 0) {
    std::fprintf(stderr, "the file did not open\n");
    return 1;
  }
  uint64_t shim_offset = 0, pread_offset = 0;

  orb::bench::RatioBench bench;
  // The floor leaves out the thunk, the handle lookup, the file object's position and lock,
  // and the count written back.
  bench.Add({"ReadFile shim vs pread", "<=1.1",
             [&] {
               bool ok = true;
               const double seconds = orb::bench::Time([&] {
                 for (int i = 0; i < kReads; ++i) {
                   if (orb::bench::CallThunk(*title, read_file, handle, buffer, kChunk, count, 0) != 1) ok = false;
                   shim_offset += orb::LoadBe<uint32_t>(membase + count);
                   if (shim_offset >= kFileSize) {
                     orb::bench::CallThunk(*title, set_pointer, handle, 0, 0, 0);
                     shim_offset = 0;
                   }
                 }
               });
               return ok ? seconds : -1.0;
             },
             [&] {
               bool ok = true;
               const double seconds = orb::bench::Time([&] {
                 for (int i = 0; i < kReads; ++i) {
                   const ssize_t got = ::pread(fd, membase + buffer, kChunk, static_cast<off_t>(pread_offset));
                   if (got != kChunk) ok = false;
                   pread_offset += static_cast<uint64_t>(got);
                   if (pread_offset >= kFileSize) pread_offset = 0;
                 }
               });
               return ok ? seconds : -1.0;
             }});
  const int result = bench.Main(argc, argv);
  ::close(fd);
  return result;
}
