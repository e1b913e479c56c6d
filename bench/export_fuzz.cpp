// The random-call harness for as long as asked: campaigns of the random-call stream over the
// whole export table, seed after seed, until the time is up (checked between campaigns).
//
//   build/default/bench/export_fuzz [--seed N] [--duration SECONDS] [--calls N]
//                                   [--call-limit-ms N] [--worker PATH]
//
// Defaults: seed 1, 60 seconds, 5000 calls per seed, 2000 ms per call, the worker built beside
// the tests. --worker build/asan/tests/orbxam_fuzz_worker (or the tsan one) runs the calls
// under a sanitizer. Exit status 1 when any campaign failed; every failure names the worker
// command that reproduces it.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz/fuzz_campaign.h"
#include "testkit/title_fixture.h"

namespace {

bool Number(const char* text, uint64_t& value) {
  char* end = nullptr;
  value = std::strtoull(text, &end, 10);
  return end != text && *end == '\0';
}

int Usage() {
  std::fprintf(stderr,
               "usage: export_fuzz [--seed N] [--duration SECONDS] [--calls N] [--call-limit-ms N] [--worker PATH]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  orb::fuzz::CampaignOptions options;
  options.worker = ORBXAM_FUZZ_WORKER_PATH;
  options.calls = 5000;
  uint64_t duration_s = 60;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return Usage();
    const char* text = argv[++i];
    uint64_t value = 0;
    if (flag == "--worker") {
      options.worker = text;
      continue;
    }
    if (!Number(text, value)) return Usage();
    if (flag == "--seed") {
      options.seed = value;
    } else if (flag == "--duration") {
      duration_s = value;
    } else if (flag == "--calls") {
      options.calls = value;
    } else if (flag == "--call-limit-ms") {
      options.call_limit = std::chrono::milliseconds(value);
    } else {
      return Usage();
    }
  }
  orb::testkit::TempDir scratch;
  options.scratch = scratch.path();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(duration_s);
  bool failed = false;
  uint64_t campaigns = 0;
  do {
    const auto began = std::chrono::steady_clock::now();
    const orb::fuzz::CampaignReport report = orb::fuzz::RunCampaign(options);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    std::printf("seed %llu (%lld ms): %s", static_cast<unsigned long long>(options.seed),
                static_cast<long long>(ms.count()), report.Describe().c_str());
    std::fflush(stdout);
    failed = failed || !report.failures.empty();
    ++options.seed;
    ++campaigns;
  } while (std::chrono::steady_clock::now() < deadline);
  std::printf("%llu campaigns, %s\n", static_cast<unsigned long long>(campaigns), failed ? "FAILED" : "clean");
  return failed ? 1 : 0;
}
