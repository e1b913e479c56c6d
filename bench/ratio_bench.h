#pragma once
// Benchmarks as ratios a noisy, shared machine cannot skew much: each row times a case and its
// floor (the same work done the plainest way) side by side in one process, repetition after
// repetition in random order, and reports the median of the per-repetition ratios. Setup and
// teardown stay outside the timed part: every measure function times its own work with the
// steady clock and returns the seconds (no paused timers).
//
// Every program prints one line per row:
//   RATIO<TAB><row name><TAB><median ratio><TAB><aim>
// with an aim of the form "<=1.3" (the case's time over the floor's) or ">=0.6" (the case's
// throughput over the floor's: the floor's time over the case's). Details go to stderr.
//
// Options: --list (the row names), --row=NAME (that row only), --reps=N (repetitions, at
// least 10).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace orb::bench {

// Seconds since `start`.
inline double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Times `work` (called once) and returns the seconds.
template <class F>
double Time(F&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return SecondsSince(start);
}

// Keeps a value the compiler would otherwise drop.
template <class T>
inline void Keep(const T& value) {
  asm volatile("" : : "r,m"(value) : "memory");
}

struct Row {
  std::string name;
  std::string aim;                  // "<=X" or ">=X"
  std::function<double()> measure;  // the case: seconds of one batch
  std::function<double()> floor;    // the floor: seconds of the same batch done plainly
  int repetitions = 21;
};

class RatioBench {
 public:
  void Add(Row row) { rows_.push_back(std::move(row)); }

  int Main(int argc, char** argv) {
    std::string only;
    int reps = 0;
    for (int i = 1; i < argc; ++i) {
      const std::string_view arg = argv[i];
      if (arg == "--list") {
        for (const Row& row : rows_) std::printf("%s\n", row.name.c_str());
        return 0;
      }
      if (arg.starts_with("--row=")) {
        only = std::string(arg.substr(6));
      } else if (arg.starts_with("--reps=")) {
        reps = std::atoi(std::string(arg.substr(7)).c_str());
      } else {
        std::fprintf(stderr, "usage: %s [--list] [--row=NAME] [--reps=N]\n", argv[0]);
        return 2;
      }
    }
    bool ran = false;
    for (Row& row : rows_) {
      if (!only.empty() && row.name != only) continue;
      ran = true;
      if (!Run(row, reps > 0 ? std::max(reps, 10) : row.repetitions)) return 1;
    }
    if (!ran) {
      std::fprintf(stderr, "no row named '%s'\n", only.c_str());
      return 2;
    }
    return 0;
  }

 private:
  static double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  }

  static bool Run(Row& row, int reps) {
    // One untimed round of each warms caches, page tables and lazily made state.
    if (row.measure() < 0 || row.floor() < 0) {
      std::printf("RATIO\t%s\tfailed\t%s\n", row.name.c_str(), row.aim.c_str());
      return false;
    }
    const bool throughput = row.aim.starts_with(">=");
    std::mt19937 coin(std::random_device{}());
    std::vector<double> ratios, cases, floors;
    for (int r = 0; r < reps; ++r) {
      double c = 0, f = 0;
      if (coin() & 1) {
        c = row.measure();
        f = row.floor();
      } else {
        f = row.floor();
        c = row.measure();
      }
      if (c < 0 || f <= 0) {
        std::printf("RATIO\t%s\tfailed\t%s\n", row.name.c_str(), row.aim.c_str());
        return false;
      }
      cases.push_back(c);
      floors.push_back(f);
      ratios.push_back(throughput ? f / c : c / f);
    }
    std::fprintf(stderr, "%s: %d repetitions, median case %.3f ms, median floor %.3f ms\n", row.name.c_str(), reps,
                 Median(cases) * 1e3, Median(floors) * 1e3);
    std::printf("RATIO\t%s\t%.3f\t%s\n", row.name.c_str(), Median(ratios), row.aim.c_str());
    std::fflush(stdout);
    return true;
  }

  std::vector<Row> rows_;
};

}  // namespace orb::bench
