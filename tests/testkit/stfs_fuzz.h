#pragma once
// Random damage to written packages, fed to the package reader. Shared by the bounded test
// and the long-running fuzz program.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace orb::testkit {

struct StfsFuzzResult {
  uint64_t iterations = 0;
  uint64_t opened = 0;                // damaged packages the reader still accepted
  uint64_t extracted = 0;             // ... and extracted completely
  std::vector<std::string> failures;  // broken invariants, with the seed and iteration
};

// Damages packages for up to `duration` (and at most `max_iterations`) in `work`, which
// must be an empty directory. Invariants checked on every package: the reader returns
// (no crash, no hang: every call ends), an accepted package's files read the same through
// ReadFile and extraction, a failed extraction leaves no trace, and nothing is ever
// written outside the extraction directory.
StfsFuzzResult RunStfsFuzz(uint64_t seed, std::chrono::milliseconds duration, uint64_t max_iterations,
                           const std::filesystem::path& work);

}  // namespace orb::testkit
