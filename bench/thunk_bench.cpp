// The thunk's own cost: a fixed-answer export through its thunk (taken from the export table
// once, as a title's import slot is) against a minimal hand-written thunk, and a pointer-taking
// export through its thunk against its entry called directly.
#include <atomic>
#include <cstdlib>

#include "bench/bench_title.h"
#include "bench/ratio_bench.h"
#include "module/result_codes.h"
#include "module/thunk.h"
#include "testkit/temp_dir.h"

namespace orb::xam {
uint32_t XamPartyGetUserList_entry();
void XamNuiGetDeviceStatus_entry(memory::MappedPtr<uint8_t> status);
}  // namespace orb::xam

namespace {

using orb::xam::GuestContext;
using orb::xam::GuestThunk;

constexpr int kCalls = 200'000;  // a batch well inside one scheduler time slice
constexpr uint32_t kPartyAnswer = orb::xam::X_ONLINE_E_PARTY_NOT_IN_PARTY;  // what XamPartyGetUserList answers

bool StopRequested(uint8_t* flag) {
  return (std::atomic_ref<uint8_t>(*flag).load(std::memory_order_acquire) & 1) != 0;
}

// What a thunk must do at the least: read the stop flag's address once (a thread keeps its
// flag) and test it for null (a thread may have none), test the flag, test the trace level
// (every call is traced with its arguments and result while the module's category is at
// trace), give the answer (the entry is inlined into its thunk as in the table's), write r3,
// test the flag again. It leaves out the traced path itself and the exception handler (which is
// in the unwinding tables and costs the normal path nothing).
[[gnu::noinline]] void MinimalThunk(GuestContext* context, uint8_t*) {
  uint8_t* const flag = context->stop_flag;
  if (flag == nullptr) [[unlikely]] {
    context->r3 = kPartyAnswer;
    return;
  }
  if (StopRequested(flag)) std::abort();
  if (orb::xam::XamLog().IsEnabled(orb::log::Level::kTrace)) [[unlikely]] std::abort();
  context->r3 = kPartyAnswer;
  if (StopRequested(flag)) std::abort();
}

// Called through a pointer the compiler cannot see through, as the table's thunks are.
template <class F>
F Opaque(F f) {
  asm volatile("" : "+r"(f));
  return f;
}

double CallThunk(GuestThunk thunk, GuestContext& context, uint8_t* membase) {
  return orb::bench::Time([&] {
    for (int i = 0; i < kCalls; ++i) {
      thunk(&context, membase);
      orb::bench::Keep(context.r3);
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  orb::testkit::TempDir root{"orbxam-bench"};
  auto title = orb::bench::StartTitle(root.path());
  const GuestThunk fixed = orb::bench::Export(*title, "__imp__XamPartyGetUserList");
  const GuestThunk pointer = orb::bench::Export(*title, "__imp__XamNuiGetDeviceStatus");
  uint8_t* membase = title->host().memory.membase();
  const uint32_t block = title->host().memory.Allocate(24, 32, 1);
  if (orb::xam::XamPartyGetUserList_entry() != kPartyAnswer) {
    std::fprintf(stderr, "the fixed answer changed\n");
    return 1;
  }
  uint8_t stop = 0;
  GuestContext fixed_context{};
  fixed_context.stop_flag = &stop;
  GuestContext pointer_context{};
  pointer_context.stop_flag = &stop;

  orb::bench::RatioBench bench;
  bench.Add({"thunk vs minimal thunk", "<=1.1",
             [&] { return CallThunk(fixed, fixed_context, membase); },
             [&] { return CallThunk(Opaque(&MinimalThunk), fixed_context, membase); },
             101});
  // The floor makes the mapped pointer and calls the entry: it leaves out the thunk (the stop
  // flag, the register read, the trace-level test).
  bench.Add({"pointer export vs direct", "<=1.3",
             [&] {
               return orb::bench::Time([&] {
                 for (int i = 0; i < kCalls; ++i) {
                   pointer_context.r3 = block;
                   pointer(&pointer_context, membase);
                   orb::bench::Keep(membase[block]);
                 }
               });
             },
             [&] {
               auto* entry = Opaque(&orb::xam::XamNuiGetDeviceStatus_entry);
               return orb::bench::Time([&] {
                 for (int i = 0; i < kCalls; ++i) {
                   uint32_t address = block;
                   orb::bench::Keep(address);
                   entry(orb::memory::MappedPtr<uint8_t>::FromGuest(membase, address));
                   orb::bench::Keep(membase[block]);
                 }
               });
             },
             101});
  return bench.Main(argc, argv);
}
