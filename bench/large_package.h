#pragma once
// The 256 MiB package the extraction and install benchmarks read: four 64 MiB files (each a
// block short, so their chains end inside a hash group) and 64 small ones.
#include <string>

#include "testkit/stfs_writer.h"

namespace orb::bench {

inline testkit::StfsPlan LargePackagePlan() {
  constexpr size_t kMiB = 1 << 20;
  testkit::StfsPlan plan;
  for (int i = 0; i < 4; ++i) {
    plan.files.push_back({"data/component" + std::to_string(i) + ".bin", testkit::StfsTestBytes(64 * kMiB - 4096, i)});
  }
  for (int i = 0; i < 64; ++i) {
    plan.files.push_back({"small/f" + std::to_string(i) + ".bin", testkit::StfsTestBytes(4096 - 100, 100 + i)});
  }
  return plan;
}

}  // namespace orb::bench
