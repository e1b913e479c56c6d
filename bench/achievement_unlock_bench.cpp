// Unlock with its save (the whole unlock file rewritten atomically) against one atomic
// WriteHostFile of the same bytes: what the manager adds to the file write an unlock costs.
// Run: build/default/bench/achievement_unlock_bench
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/host_file.h"
#include "testkit/temp_dir.h"
#include "users/achievement_manager.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kTitle = 0x4F524258;

// A manager with one definition and its unlock save in a fresh directory.
struct Setup {
  orb::testkit::TempDir dir{"orbxam-bench"};
  orb::xam::AchievementManager manager;
  fs::path save;

  Setup() {
    fs::create_directories(dir.path() / "achievements");
    manager.OpenUnlockSave(dir.path(), kTitle);
    save = manager.GetUnlockSavePath();
    orb::xam::AchievementDefinition d;
    d.id = 1;
    d.label = "First";
    (void)manager.AddDefinition(std::move(d));
  }
};

void BM_UnlockWithSave(benchmark::State& state) {
  Setup setup;
  for (auto _ : state) {
    state.PauseTiming();
    setup.manager.SetUnlockSavePath(setup.save);  // forget the unlock, in memory only
    state.ResumeTiming();
    benchmark::DoNotOptimize(setup.manager.Unlock(1, false));
  }
}
BENCHMARK(BM_UnlockWithSave)->Unit(benchmark::kMicrosecond);

void BM_WriteHostFileOfTheSameBytes(benchmark::State& state) {
  Setup setup;
  setup.manager.Unlock(1, false);
  auto bytes = orb::platform::ReadHostFile(setup.save);
  if (!bytes) {
    state.SkipWithError(bytes.error().message.c_str());
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    state.ResumeTiming();
    benchmark::DoNotOptimize(orb::platform::WriteHostFile(setup.save, *bytes));
  }
}
BENCHMARK(BM_WriteHostFileOfTheSameBytes)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
