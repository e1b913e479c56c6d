#pragma once
// Drives the random-call stream of a seed through worker processes (orbxam_fuzz_worker): a
// worker runs calls until one faults on guest memory, and the next worker resumes after it.
// Whatever else ends a worker (a fault outside guest memory, a sanitizer report, an export
// that throws, a call that does not end when stopped) is a failure, reported with the command
// that reproduces it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/export_fuzzer.h"

namespace orb::fuzz {

// The worker's exit statuses.
inline constexpr int kWorkerDone = 0;
inline constexpr int kWorkerUsage = 2;
inline constexpr int kWorkerGuestFault = 3;
inline constexpr int kWorkerException = 4;
inline constexpr int kWorkerHang = 5;

struct CampaignOptions {
  std::filesystem::path worker;
  uint64_t seed = 1;
  uint64_t first_call = 0;
  uint64_t calls = 1000;
  std::chrono::milliseconds call_limit{2000};
  // A worker still running this long after it started is killed (a hang the worker could not
  // report itself).
  std::chrono::seconds worker_limit{120};
  // Where the workers' output files go; must exist.
  std::filesystem::path scratch;
};

struct CampaignReport {
  uint64_t calls_run = 0;
  uint64_t returned = 0;
  uint64_t stopped = 0;
  uint64_t workers = 0;
  size_t export_count = 0;
  size_t exports_called = 0;  // distinct exports the workers began a call of
  std::vector<GuestFault> guest_faults;
  std::vector<SlowCall> slow_calls;  // listed, not failures: worth a look
  std::vector<std::string> failures;

  // A summary line, then every failure and every slow call.
  std::string Describe() const;
};

CampaignReport RunCampaign(const CampaignOptions& options);

// The command line that runs calls [first, first + calls) of `seed` in one worker.
std::string WorkerCommand(const std::filesystem::path& worker, uint64_t seed, uint64_t first, uint64_t calls,
                          std::chrono::milliseconds call_limit);

}  // namespace orb::fuzz
