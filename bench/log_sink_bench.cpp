// Sink swaps while many threads log: how long a writer's line and a swap take, and that no
// line reaches a sink after the SetSink that replaced it returned. Not part of ctest.
//
//   log_sink_bench [--benchmark_filter=...]     (taskset -c 0,1 for a 2-core picture)
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "base/log.h"

namespace {

using orb::log::Level;
using orb::log::LogCategory;

LogCategory& Category() {
  static LogCategory category("bench.log", "benchmark lines");
  category.set_state(0);
  return category;
}

// One line through a trivial sink, from 1..N threads at once.
void BM_LogLine(benchmark::State& state) {
  static std::atomic<uint64_t> lines{0};
  if (state.thread_index() == 0) {
    orb::log::SetSink([](const LogCategory&, Level, std::string_view) { lines.fetch_add(1, std::memory_order_relaxed); });
  }
  for (auto _ : state) ORB_LOG(Category(), Level::kInfo, "line {}", 1);
  if (state.thread_index() == 0) orb::log::SetSink(nullptr);
}
BENCHMARK(BM_LogLine)->ThreadRange(1, 8)->UseRealTime();

// SetSink while `writers` threads log without pause into sinks that yield inside: every swap
// must come back, and a retired sink must never see a line.
void BM_SwapUnderLoad(benchmark::State& state) {
  struct Slot {
    std::atomic<bool> retired{false};
  };
  const int writers = static_cast<int>(state.range(0));
  std::atomic<uint64_t> late{0};
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<Slot>> slots;
  const auto install = [&] {
    slots.push_back(std::make_unique<Slot>());
    Slot* slot = slots.back().get();
    orb::log::SetSink([slot, &late](const LogCategory&, Level, std::string_view) {
      std::this_thread::yield();
      if (slot->retired.load()) late.fetch_add(1);
    });
    return slot;
  };
  Slot* current = install();
  std::vector<std::thread> threads;
  for (int t = 0; t < writers; ++t) {
    threads.emplace_back([&, t] {
      while (!stop.load(std::memory_order_relaxed)) ORB_LOG(Category(), Level::kInfo, "writer {}", t);
    });
  }
  for (auto _ : state) {
    Slot* previous = current;
    current = install();
    previous->retired = true;
  }
  stop = true;
  for (auto& thread : threads) thread.join();
  orb::log::SetSink(nullptr);
  state.counters["late_lines"] = static_cast<double>(late.load());
  if (late.load() != 0) state.SkipWithError("a retired sink was called after SetSink returned");
}
BENCHMARK(BM_SwapUnderLoad)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
