// Enumerating 2,000 saved games with XamContentCreateEnumerator and XamEnumerate, against a
// plain directory walk that reads the same header files.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "base/endian.h"
#include "testkit/temp_dir.h"
#include "testkit/title_harness.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kSaves = 2000;
constexpr uint32_t kHeaderSize = 328;
constexpr uint32_t kContentDataSize = 308;
constexpr uint32_t kPerCall = 100;
constexpr uint32_t kTitleId = 0x4F524258;
constexpr uint64_t kXuid = 0xB13EBABEBABEBABEull;

// A content root holding kSaves saved games of the signed-in user, each with its header file.
class SaveTree {
 public:
  SaveTree() {
    const fs::path title = root_.path() / fmt::format("{:016X}", kXuid) / fmt::format("{:08X}", kTitleId);
    type_ = title / "00000001";
    headers_ = title / "Headers" / "00000001";
    fs::create_directories(type_);
    fs::create_directories(headers_);
    for (uint32_t i = 0; i < kSaves; ++i) {
      const std::string name = fmt::format("SAVE{:04}", i);
      fs::create_directory(type_ / name);
      uint8_t header[kHeaderSize] = {};
      header[3] = 1;  // device 1
      header[7] = 1;  // saved game
      for (size_t c = 0; c < name.size(); ++c) header[9 + c * 2] = static_cast<uint8_t>(name[c]);
      std::memcpy(header + 264, name.data(), name.size());
      std::ofstream(headers_ / (name + ".header"), std::ios::binary).write(reinterpret_cast<char*>(header), kHeaderSize);
    }
  }
  const fs::path& root() const { return root_.path(); }
  const fs::path& type_directory() const { return type_; }
  const fs::path& header_directory() const { return headers_; }

 private:
  orb::testkit::TempDir root_{"orbxam-bench"};
  fs::path type_, headers_;
};

SaveTree& Tree() {
  static SaveTree tree;
  return tree;
}

void BM_XamContentEnumerate(benchmark::State& state) {
  orb::refhost::TitleOptions options;
  options.content_root = Tree().root();
  auto started = orb::testkit::TitleHarness::Start(options, /*capture_log=*/false);
  if (!started) {
    state.SkipWithError(started.error().message.c_str());
    return;
  }
  orb::testkit::TitleHarness& title = **started;
  auto& memory = title.host().memory;
  const uint32_t buffer = memory.Allocate(kPerCall * kContentDataSize, 32, 1);
  const uint32_t size = memory.Allocate(4, 32, 1);
  const uint32_t handle_out = memory.Allocate(4, 32, 1);
  const uint32_t returned = memory.Allocate(4, 32, 1);
  auto call = [&](std::string_view name, std::span<const uint64_t> args) { return *title.Call(name, args); };
  auto word = [&](uint32_t address) { return orb::LoadBe<uint32_t>(memory.membase() + address); };
  uint64_t items = 0;
  for (auto _ : state) {
    const uint64_t create[] = {0, 0, 1, 0, kPerCall, size, handle_out};
    if (call("__imp__XamContentCreateEnumerator", create) != 0) {
      state.SkipWithError("no enumerator");
      break;
    }
    const uint32_t handle = word(handle_out);
    const uint64_t next[] = {handle, 0, buffer, kPerCall * kContentDataSize, returned, 0};
    uint32_t seen = 0;
    while (call("__imp__XamEnumerate", next) == 0) seen += word(returned);
    (void)title.host().objects.CloseHandle(handle);
    if (seen != kSaves) {
      state.SkipWithError("wrong item count");
      break;
    }
    items += seen;
  }
  state.SetItemsProcessed(static_cast<int64_t>(items));
}
BENCHMARK(BM_XamContentEnumerate)->Unit(benchmark::kMillisecond);

void BM_DirectoryWalk(benchmark::State& state) {
  const SaveTree& tree = Tree();
  uint64_t items = 0;
  for (auto _ : state) {
    std::vector<uint8_t> descriptors;
    for (const auto& entry : fs::directory_iterator(tree.type_directory())) {
      if (!entry.is_directory()) continue;
      const fs::path header = tree.header_directory() / (entry.path().filename().string() + ".header");
      uint8_t bytes[kHeaderSize];
      FILE* file = std::fopen(header.c_str(), "rb");
      if (file == nullptr) continue;
      const size_t n = std::fread(bytes, 1, kHeaderSize, file);
      std::fclose(file);
      if (n == kHeaderSize) descriptors.insert(descriptors.end(), bytes, bytes + kContentDataSize);
    }
    benchmark::DoNotOptimize(descriptors.data());
    items += descriptors.size() / kContentDataSize;
  }
  state.SetItemsProcessed(static_cast<int64_t>(items));
}
BENCHMARK(BM_DirectoryWalk)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
