// XamInputGetState as a title calls it every frame (its thunk from the export table, a guest
// XINPUT_STATE to fill, a scripted pad behind it) against the floor: the same pad state read
// straight from the scripted input system through its interface.
//
// The floor leaves out everything the module adds around its one input-system call: the
// thunk's two stop-flag checks and register reads, finding the running title's state, the log
// counter's read, the user and flag checks, the guest range check and the big-endian stores
// into guest memory. Both cases pay the scripted system's own lock.
//
// Manual timing: repetitions of both cases in random order, each a fixed number of calls timed
// with the steady clock; the ratio of a repetition is floor time / export time (1.0: the module
// costs nothing over the floor) and the median of the repetitions is reported. Allocations on
// the calling thread are counted through the replaced global operator new during every timed
// loop of the export: there must be none.
//
// Run: build/default/bench/input_bench [repetitions] [calls per case]
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "refhost/scripted_input.h"
#include "testkit/temp_dir.h"
#include "testkit/title_harness.h"

namespace {

thread_local uint64_t t_allocations = 0;

}  // namespace

void* operator new(std::size_t size) {
  ++t_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  ++t_allocations;
  const std::size_t align = static_cast<std::size_t>(alignment);
  if (void* p = std::aligned_alloc(align, (size + align - 1) / align * align)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t alignment) { return operator new(size, alignment); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;

void* volatile g_escape = nullptr;

// The count must see an allocation, or a zero proves nothing.
bool CountingWorks() {
  const uint64_t before = t_allocations;
  auto* block = new std::array<char, 256>();
  g_escape = block;
  delete static_cast<std::array<char, 256>*>(g_escape);
  return t_allocations == before + 1;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(10, std::atoi(argv[1])) : 15;
  const int calls = argc > 2 ? std::max(1000, std::atoi(argv[2])) : 200000;
  if (!CountingWorks()) {
    std::fprintf(stderr, "input_bench: the allocation count does not see allocations\n");
    return 2;
  }

  orb::testkit::TempDir dir("orbxam-input-bench");
  std::filesystem::create_directories(dir.path() / "content");
  orb::refhost::ScriptedInputSystem scripted;
  orb::refhost::TitleOptions options;
  options.content_root = dir.path() / "content";
  options.input = &scripted;
  auto harness = orb::testkit::TitleHarness::Start(options, /*capture_log=*/false);
  if (!harness) {
    std::fprintf(stderr, "input_bench: no title: %s\n", harness.error().message.c_str());
    return 2;
  }
  orb::testkit::TitleHarness& title = **harness;
  scripted.Connect(0, {.sub_type = 1});
  scripted.SetPadState(0, {42, {0x1010, 10, 20, -100, 100, 3000, -3000}});

  // Looked up once, as a host binds an import slot.
  const orb::xam::GuestThunk thunk = title.module().FindExport("__imp__XamInputGetState");
  if (thunk == nullptr) {
    std::fprintf(stderr, "input_bench: XamInputGetState is not exported\n");
    return 2;
  }
  uint8_t* membase = title.host().memory.membase();
  const uint32_t state_address = title.host().memory.Allocate(16, 32, 1);
  orb::xam::GuestContext& context = title.thread().context();
  orb::input::IInputSystem& input = scripted;

  uint64_t sink = 0;
  uint64_t allocations = 0;
  auto run_export = [&] {
    const uint64_t before = t_allocations;
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) {
      context.r3 = 0;
      context.r4 = 0;
      context.r5 = state_address;
      thunk(&context, membase);
      sink += context.r3;
    }
    const auto elapsed = Clock::now() - start;
    allocations += t_allocations - before;
    return std::chrono::duration<double, std::nano>(elapsed).count();
  };
  auto run_floor = [&] {
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i) {
      const orb::Expected<orb::input::HostPadState> state = input.GetState(0);
      sink += state->packet_number;
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  };

  run_export();  // warm up (and use up the title's five log lines)
  run_floor();
  allocations = 0;
  if (title.host().memory.membase()[state_address] != 0) sink += 1;

  std::mt19937 random(std::random_device{}());
  std::vector<double> ratios;
  std::vector<double> export_ns;
  std::vector<double> floor_ns;
  for (int r = 0; r < repetitions; ++r) {
    std::array<int, 2> order = {0, 1};
    std::shuffle(order.begin(), order.end(), random);
    double exported = 0;
    double floor = 0;
    for (int which : order) {
      if (which == 0) {
        exported = run_export();
      } else {
        floor = run_floor();
      }
    }
    ratios.push_back(floor / exported);
    export_ns.push_back(exported / calls);
    floor_ns.push_back(floor / calls);
  }
  const double ratio = Median(ratios);
  std::printf("XamInputGetState through its thunk: %.1f ns per call (median of %d x %d calls)\n", Median(export_ns),
              repetitions, calls);
  std::printf("direct GetState of the scripted system: %.1f ns per call\n", Median(floor_ns));
  std::printf("allocations in the timed export loops: %llu\n", static_cast<unsigned long long>(allocations));
  std::printf("RATIO\tXamInputGetState thunk vs direct scripted pad read\t%.3f\t>=0.5\n", ratio);
  std::fprintf(stderr, "(checksum %llu)\n", static_cast<unsigned long long>(sink));
  return allocations == 0 ? 0 : 1;
}
