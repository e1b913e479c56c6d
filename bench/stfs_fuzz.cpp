// Long fuzz run of the STFS package reader: random damage to written packages for a given
// time. Not component of ctest.
//
//   stfs_fuzz [SECONDS] [SEED]     (defaults: 60 seconds, seed from the clock)
#include "testkit/stfs_fuzz.h"
#include "testkit/temp_dir.h"

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::strtod(argv[1], nullptr) : 60.0;
  const uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 0)
                                 : static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  if (!(seconds > 0)) {
    std::fprintf(stderr, "usage: %s [SECONDS] [SEED]\n", argv[0]);
    return 2;
  }
  orb::testkit::StfsFuzzResult result;
  {
    const orb::testkit::TempDir work("orbxam-stfs-fuzz");
    result = orb::testkit::RunStfsFuzz(seed, std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000)),
                                       UINT64_MAX, work.path());
  }
  std::printf("seed %llu: %llu packages, %llu accepted, %llu extracted, %zu failures\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(result.iterations),
              static_cast<unsigned long long>(result.opened), static_cast<unsigned long long>(result.extracted),
              result.failures.size());
  for (const std::string& failure : result.failures) std::printf("FAIL %s\n", failure.c_str());
  return result.failures.empty() ? 0 : 1;
}
