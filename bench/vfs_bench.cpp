// The virtual file system on a directory mount: opening and reading a small file three
// directories down (the path spelled in another letter case, as titles do), and listing a
// directory of 200 entries.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "refhost/virtual_file_system.h"
#include "testkit/title_fixture.h"

namespace {

namespace fs = std::filesystem;

void WriteText(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

struct Tree {
  orb::testkit::TempDir temp;
  orb::refhost::VirtualFileSystem vfs;

  Tree() {
    const fs::path root = temp.path() / "mount";
    WriteText(root / "Data" / "Levels" / "Area1" / "level.bin", std::string(4096, 'x'));
    for (int i = 0; i < 200; ++i) WriteText(root / "List" / fmt::format("entry{:03}.dat", i), "e");
    (void)vfs.MountDirectory("\\Device\\Content\\1\\", root);
    (void)vfs.CreateLink("game:", "\\Device\\Content\\1\\");
  }
};

void BM_OpenRead(benchmark::State& state) {
  Tree tree;
  orb::kernel::FileOpenRequest request;
  request.disposition = orb::kernel::CreateDisposition::kOpen;
  request.desired_access = orb::kernel::kAccessGenericRead;
  uint8_t buffer[4096];
  for (auto _ : state) {
    auto file = tree.vfs.OpenFile("game:\\data\\levels\\AREA1\\Level.bin", request);
    if (!file) {
      state.SkipWithError(file.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize((*file)->ReadAt(buffer, 0));
  }
}
BENCHMARK(BM_OpenRead);

void BM_FindEntries(benchmark::State& state) {
  Tree tree;
  for (auto _ : state) {
    auto listed = tree.vfs.FindEntries("game:\\list", "*.dat");
    if (!listed || listed->size() != 200) {
      state.SkipWithError("the listing is not complete");
      return;
    }
    benchmark::DoNotOptimize(listed->data());
  }
}
BENCHMARK(BM_FindEntries);

}  // namespace

BENCHMARK_MAIN();
