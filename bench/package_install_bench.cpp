// Installing a 256 MiB package with extraction (IContentManager::InstallPackage: header, staging
// directory, rename, header file, manifest) against the package reader's plain extraction of
// the same package. Prints the ratio of the two times at the end.
//
//   build/default/bench/package_install_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "host/content_manager.h"
#include "refhost/stfs/stfs_package.h"
#include "testkit/stfs_writer.h"
#include "testkit/temp_dir.h"
#include "testkit/title_harness.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kMiB = 1 << 20;
constexpr uint32_t kTitleId = 0x4F524258;

struct Fixture {
  orb::testkit::TempDir dir{"orbxam-bench"};
  fs::path package;
  uint64_t payload = 0;

  Fixture() {
    package = dir / "dlc.pkg";
    orb::testkit::StfsPlan plan;
    plan.title_id = kTitleId;
    plan.display_names = {u"Large map pack"};
    for (int i = 0; i < 4; ++i) {
      plan.files.push_back({"maps/part" + std::to_string(i) + ".bin", orb::testkit::StfsTestBytes(64 * kMiB - 4096, i)});
    }
    for (int i = 0; i < 64; ++i) {
      plan.files.push_back({"small/f" + std::to_string(i) + ".bin", orb::testkit::StfsTestBytes(4000, 100 + i)});
    }
    for (const auto& f : plan.files) payload += f.data.size();
    orb::testkit::BuildStfs(plan).WriteTo(package);
  }
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void BM_ReaderExtract(benchmark::State& state) {
  Fixture& f = Shared();
  auto package = orb::refhost::stfs::OpenPackage(f.package);
  if (!package) {
    state.SkipWithError(package.error().message.c_str());
    return;
  }
  const fs::path out = f.dir / "out";
  for (auto _ : state) {
    if (auto done = package->ExtractTo(out); !done) {
      state.SkipWithError(done.error().message.c_str());
      break;
    }
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.payload));
}

void BM_InstallExtracted(benchmark::State& state) {
  Fixture& f = Shared();
  const fs::path root = f.dir / "content";
  fs::create_directories(root);
  orb::refhost::TitleOptions options;
  options.content_root = root;
  auto started = orb::testkit::TitleHarness::Start(options, /*capture_log=*/false);
  if (!started) {
    state.SkipWithError(started.error().message.c_str());
    return;
  }
  orb::xam::IContentManager& manager = *(*started)->module().title_services()->GetContentManager();
  const orb::kernel::InstallOptions install{.match_running_title = true, .extract = true};
  for (auto _ : state) {
    auto done = manager.InstallPackage(f.package, &install);
    if (!done) {
      state.SkipWithError(done.error().message.c_str());
      break;
    }
    state.PauseTiming();
    fs::remove_all(root / "0000000000000000");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.payload));
}

BENCHMARK(BM_ReaderExtract)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_InstallExtracted)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration) times_[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (times_.contains("BM_InstallExtracted") && times_.contains("BM_ReaderExtract")) {
      std::printf("install / reader extraction time: %.0f / %.0f ms = %.3f\n", times_["BM_InstallExtracted"],
                  times_["BM_ReaderExtract"], times_["BM_InstallExtracted"] / times_["BM_ReaderExtract"]);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
