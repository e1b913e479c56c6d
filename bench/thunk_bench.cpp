// A trivial export through its thunk against its entry called directly.
#include <benchmark/benchmark.h>

#include "module/thunk.h"
#include "refhost/guest_memory.h"
#include "refhost/module_loader.h"

namespace orb::xam {
uint32_t XamPartyGetUserList_entry();
void XamNuiGetDeviceStatus_entry(memory::MappedPtr<uint8_t> status);
}  // namespace orb::xam

namespace {

orb::refhost::GuestMemory& Memory() {
  static orb::refhost::GuestMemory memory;
  return memory;
}

void BM_EntryDirect(benchmark::State& state) {
  for (auto _ : state) {
    uint32_t r = orb::xam::XamPartyGetUserList_entry();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_EntryDirect);

void BM_ThunkFromExportTable(benchmark::State& state) {
  auto module = orb::refhost::LoadedModule::Open(ORBXAM_MODULE_PATH);
  if (!module) {
    state.SkipWithError(module.error().message.c_str());
    return;
  }
  auto* exports = static_cast<orb::xam::IXAMExports*>((*module)->CreateInterface("orb::xam::IXAMExports", 1));
  orb::xam::GuestThunk thunk = nullptr;
  for (const auto& entry : exports->GetExports()) {
    if (entry.view() == "__imp__XamPartyGetUserList") thunk = entry.thunk;
  }
  uint8_t stop = 0;
  orb::xam::GuestContext context{};
  context.stop_flag = &stop;
  uint8_t* membase = Memory().membase();
  for (auto _ : state) {
    thunk(&context, membase);
    benchmark::DoNotOptimize(context.r3);
  }
}
BENCHMARK(BM_ThunkFromExportTable);

void BM_PointerEntryDirect(benchmark::State& state) {
  const uint32_t block = Memory().Allocate(24, 32, 1);
  uint8_t* membase = Memory().membase();
  for (auto _ : state) {
    orb::xam::XamNuiGetDeviceStatus_entry(orb::memory::MappedPtr<uint8_t>::FromGuest(membase, block));
    benchmark::ClobberMemory();
  }
  Memory().Free(block, 0);
}
BENCHMARK(BM_PointerEntryDirect);

void BM_PointerThunk(benchmark::State& state) {
  const uint32_t block = Memory().Allocate(24, 32, 1);
  uint8_t stop = 0;
  orb::xam::GuestContext context{};
  context.stop_flag = &stop;
  context.r3 = block;
  uint8_t* membase = Memory().membase();
  for (auto _ : state) {
    orb::xam::Thunk<"__imp__XamNuiGetDeviceStatus", &orb::xam::XamNuiGetDeviceStatus_entry>(&context, membase);
    benchmark::ClobberMemory();
  }
  Memory().Free(block, 0);
}
BENCHMARK(BM_PointerThunk);

}  // namespace

BENCHMARK_MAIN();
