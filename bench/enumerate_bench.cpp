// XamEnumerate handing out 1,000 items of 308 bytes, 16 per call (synchronously, and through an
// XOVERLAPPED completed by the dispatcher), against copying the same bytes with memcpy.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "testkit/title_harness.h"
#include "base/endian.h"
#include "services/enumerator.h"

namespace {

constexpr uint32_t kItems = 1000;
constexpr uint32_t kItemSize = 308;
constexpr uint32_t kPerCall = 16;

// A running title, or none (and the benchmark skipped) when it cannot start.
std::unique_ptr<orb::testkit::TitleHarness> StartTitle(benchmark::State& state) {
  orb::refhost::TitleOptions options;
  options.content_root = std::filesystem::temp_directory_path();
  auto started = orb::testkit::TitleHarness::Start(options, /*capture_log=*/false);
  if (!started) {
    state.SkipWithError(started.error().message.c_str());
    return nullptr;
  }
  return std::move(*started);
}

orb::xam::StaticItemList FilledList() {
  orb::xam::StaticItemList list(kPerCall, kItemSize);
  for (uint32_t i = 0; i < kItems; ++i) std::memset(list.Append(), static_cast<int>(i), kItemSize);
  return list;
}

// A fresh handle over a copy of the list (outside the timed part).
uint32_t NewHandle(benchmark::State& state, const orb::xam::StaticItemList& list) {
  state.PauseTiming();
  uint32_t handle = 0;
  orb::xam::EnumeratorObject object(kPerCall, kItemSize, [copy = list](uint32_t, uint8_t* b, uint32_t* n) mutable {
    return copy.Write(b, n);
  });
  orb::xam::CreateEnumerator(&handle, orb::xam::EnumeratorInit{}, std::move(object), 0, nullptr);
  state.ResumeTiming();
  return handle;
}

void BM_XamEnumerate(benchmark::State& state) {
  auto title_holder = StartTitle(state);
  if (!title_holder) return;
  orb::testkit::TitleHarness& title = *title_holder;
  auto& memory = title.host().memory;
  const uint32_t buffer = memory.Allocate(kPerCall * kItemSize, 32, 1);
  const uint32_t returned = memory.Allocate(4, 32, 1);
  const orb::xam::StaticItemList list = FilledList();
  for (auto _ : state) {
    const uint32_t handle = NewHandle(state, list);
    const uint64_t args[] = {handle, 0, buffer, kPerCall * kItemSize, returned, 0};
    while (*title.Call("__imp__XamEnumerate", args) == 0) {
    }
    state.PauseTiming();
    (void)title.host().objects.CloseHandle(handle);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kItems * kItemSize);
}
BENCHMARK(BM_XamEnumerate)->Unit(benchmark::kMicrosecond);

// The same listing through an XOVERLAPPED: each call is dispatched, run on a worker and completed
// (the completion writes its words into guest memory), then waited for.
void BM_XamEnumerateOverlapped(benchmark::State& state) {
  auto title_holder = StartTitle(state);
  if (!title_holder) return;
  orb::testkit::TitleHarness& title = *title_holder;
  auto& memory = title.host().memory;
  const uint32_t buffer = memory.Allocate(kPerCall * kItemSize, 32, 1);
  const uint32_t overlapped = memory.Allocate(32, 32, 1);
  const orb::xam::StaticItemList list = FilledList();
  const auto result_word = [&] { return orb::LoadBe32Atomic(memory.membase() + overlapped); };
  for (auto _ : state) {
    const uint32_t handle = NewHandle(state, list);
    const uint64_t args[] = {handle, 0, buffer, kPerCall * kItemSize, 0, overlapped};
    for (uint32_t calls = 0; calls <= kItems / kPerCall + 1; ++calls) {
      std::memset(memory.membase() + overlapped, 0, 32);
      if (*title.Call("__imp__XamEnumerate", args) != 997) break;
      title.host().overlapped.Drain();
      if (result_word() != 0) break;
    }
    state.PauseTiming();
    (void)title.host().objects.CloseHandle(handle);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kItems * kItemSize);
}
BENCHMARK(BM_XamEnumerateOverlapped)->Unit(benchmark::kMicrosecond);

void BM_Memcpy(benchmark::State& state) {
  std::vector<uint8_t> source(kItems * kItemSize, 1);
  std::vector<uint8_t> destination(kPerCall * kItemSize);
  for (auto _ : state) {
    for (uint32_t offset = 0; offset < source.size(); offset += kPerCall * kItemSize) {
      const size_t n = std::min<size_t>(kPerCall * kItemSize, source.size() - offset);
      std::memcpy(destination.data(), source.data() + offset, n);
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kItems * kItemSize);
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
