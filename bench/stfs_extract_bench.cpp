// Extraction of a 256 MiB STFS package (every block's hash checked) against copying the
// package file with a plain read/write loop. Prints the throughput ratio at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "refhost/stfs/stfs_package.h"
#include "testkit/stfs_writer.h"
#include "testkit/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kMiB = 1 << 20;

struct Fixture {
  orb::testkit::TempDir dir{"orbxam-bench"};
  fs::path package;
  uint64_t payload = 0;
  uint64_t package_size = 0;

  Fixture() {
    package = dir / "package.bin";
    orb::testkit::StfsPlan plan;
    plan.magic = "PIRS";
    for (int i = 0; i < 4; ++i) {
      plan.files.push_back(
          {"data/component" + std::to_string(i) + ".bin", orb::testkit::StfsTestBytes(64 * kMiB - 4096, i)});
    }
    for (int i = 0; i < 64; ++i) {
      plan.files.push_back({"small/f" + std::to_string(i) + ".bin", orb::testkit::StfsTestBytes(4096 - 100, 100 + i)});
    }
    for (const auto& f : plan.files) payload += f.data.size();
    orb::testkit::BuildStfs(plan).WriteTo(package);
    package_size = fs::file_size(package);
  }
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void BM_ExtractPackage(benchmark::State& state) {
  Fixture& f = Shared();
  auto package = orb::refhost::stfs::OpenPackage(f.package);
  if (!package) {
    state.SkipWithError(package.error().message.c_str());
    return;
  }
  const fs::path out = f.dir / "out";
  for (auto _ : state) {
    auto done = package->ExtractTo(out);
    if (!done) {
      state.SkipWithError(done.error().message.c_str());
      break;
    }
    state.PauseTiming();
    fs::remove_all(out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.payload));
}

void BM_PlainCopy(benchmark::State& state) {
  Fixture& f = Shared();
  const fs::path out = f.dir / "copy.bin";
  std::vector<char> buffer(kMiB);
  for (auto _ : state) {
    int in = ::open(f.package.c_str(), O_RDONLY);
    int to = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (;;) {
      ssize_t got = ::read(in, buffer.data(), buffer.size());
      if (got <= 0) break;
      for (ssize_t put = 0; put < got;) {
        ssize_t n = ::write(to, buffer.data() + put, static_cast<size_t>(got - put));
        if (n <= 0) std::abort();
        put += n;
      }
    }
    ::close(in);
    ::close(to);
    state.PauseTiming();
    fs::remove(out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.package_size));
}

BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ExtractPackage)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Console output plus the ratio of the two throughputs.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto it = run.counters.find("bytes_per_second");
      if (run.run_type == Run::RT_Iteration && it != run.counters.end()) {
        rates_[run.run_name.function_name] = it->second.value;
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (rates_.contains("BM_ExtractPackage") && rates_.contains("BM_PlainCopy")) {
      std::printf("extraction / plain copy throughput: %.1f / %.1f MiB/s = %.2f\n", rates_["BM_ExtractPackage"] / kMiB,
                  rates_["BM_PlainCopy"] / kMiB, rates_["BM_ExtractPackage"] / rates_["BM_PlainCopy"]);
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Shared();  // build the package before any timing
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
