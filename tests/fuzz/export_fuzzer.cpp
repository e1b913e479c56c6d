#include "fuzz/export_fuzzer.h"

#include <algorithm>
#include <array>
#include <exception>
#include <random>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "base/endian.h"
#include "base/thread_stop.h"
#include "refhost/guest_call.h"
#include "refhost/guest_memory.h"
#include "refhost/headless_ui.h"
#include "refhost/thread_registry.h"
#include "testkit/title_fixture.h"
#include "testkit/title_harness.h"
#include "tools/orbxam-host/script_fault_guard.h"
#include "tools/orbxam-host/script_watchdog.h"

namespace orb::fuzz {
namespace {

using refhost::GuestMemory;

// The guest space and the guard region above it: a fault anywhere in it is a guest fault.
constexpr uint64_t kGuardedBytes = GuestMemory::kGuestSpace + GuestMemory::kGuardSize;
constexpr size_t kBlockCount = 6;
constexpr size_t kHandlePool = 16;
// A call is hostile with this chance in 1000: its registers may then point into uncommitted
// memory or anywhere at all. Other calls pass only values that stay inside committed blocks as
// pointers (their memory may still hold wild words).
constexpr uint32_t kHostilePerMille = 150;

uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

struct Block {
  uint32_t address = 0;
  uint32_t size = 0;
};

class Random {
 public:
  explicit Random(uint64_t seed) : engine_(Mix(seed)) {}
  uint64_t Next() { return engine_(); }
  uint32_t Below(uint32_t bound) { return bound == 0 ? 0 : static_cast<uint32_t>(Next() % bound); }
  bool Chance(uint32_t per_mille) { return Below(1000) < per_mille; }

 private:
  std::mt19937_64 engine_;
};

class CallStream {
 public:
  CallStream(refhost::GuestMemory& memory, std::vector<uint32_t> functions)
      : memory_(memory), functions_(std::move(functions)) {}

  // Keeps every block committed (an export may have freed one: XamFree of a random pointer is
  // a title's right) and lays out fresh ones with an uncommitted page between neighbours.
  void EnsureBlocks(Random& random) {
    for (Block& block : blocks_) {
      if (block.address != 0 && memory_.IsRangeCommitted(block.address, block.size)) continue;
      const uint32_t size = 0x40u << random.Below(9);  // 64 bytes .. 16 KiB
      // A spacer allocated first and freed after leaves a hole before the block.
      const uint32_t spacer = memory_.Allocate(GuestMemory::kPageSize, GuestMemory::kPageSize, 0);
      block.address = memory_.Allocate(size, GuestMemory::kPageSize, 0);
      block.size = block.address != 0 ? size : 0;
      if (spacer != 0) memory_.Free(spacer, 0);
    }
  }

  // Writes random words into one block (and the stack words of the ninth and tenth arguments
  // are written by the call itself).
  void Refill(Random& random, const Block& block) {
    if (block.address == 0) return;
    memory_.WithCommitted(block.address, block.size, [&](uint8_t* host) {
      for (uint32_t offset = 0; offset + 4 <= block.size; offset += 4) {
        const uint32_t pick = random.Below(100);
        uint32_t word = 0;
        if (pick < 25) {
          word = 0;
        } else if (pick < 35) {
          word = static_cast<uint32_t>(random.Next());
        } else {
          word = static_cast<uint32_t>(Value(random, /*hostile=*/random.Chance(30)));
        }
        StoreBe<uint32_t>(host + offset, word);
      }
    });
  }

  // One value: a hostile one points outside committed memory or is huge; the others are what
  // a title passes (0, counts and flags, handles, pointers into its blocks).
  uint64_t Value(Random& random, bool hostile) {
    if (hostile) {
      static constexpr std::array<uint64_t, 8> kHuge = {0xFFFFFFFFull, 0xFFFFFFF0ull, 0x80000000ull, 0x7FFFFFFFull,
                                                        0xFFFFFFFFFFFFFFFFull, 0x100000000ull, 0xFFFF0000ull,
                                                        0xFFFFFFFCull};
      const uint32_t pick = random.Below(100);
      if (pick < 30) return kHuge[random.Below(kHuge.size())];
      if (pick < 80) return NearBlock(random);
      if (pick < 95) return static_cast<uint32_t>(random.Next());
      return random.Next();
    }
    const uint32_t pick = random.Below(100);
    // Small numbers are what counts, flags and indexes look like, but as pointers they fault
    // (the low 64 KiB are never committed): few of them keep the faults to a few per cent.
    if (pick < 24) return 0;
    if (pick < 27) return random.Below(33);
    if (pick < 29) return random.Below(0x10000);
    // Words with a meaning somewhere: pending status, common results, sizes, masks.
    static constexpr std::array<uint32_t, 12> kTelling = {997,   0x57,   0x7A,  0x3E5, 1,          0xFF,
                                                          0x100, 0x1000, 0x134, 0x148, 0x80000000, 0xFFFF};
    if (pick < 31) return kTelling[random.Below(kTelling.size())];
    if (pick < 37 && !handles_.empty()) return handles_[random.Below(static_cast<uint32_t>(handles_.size()))];
    // The host hands out handles upward from its first one: low ones are likely live.
    if (pick < 40) return 0xF8000004u + 4 * random.Below(64);
    return InsideBlock(random);
  }

  // A guest routine a task may start (its address is no memory: a pointer there faults).
  uint32_t Function(Random& random) {
    return functions_.empty() ? 0 : functions_[random.Below(static_cast<uint32_t>(functions_.size()))];
  }

  // Handles an export gave back through an out-pointer: the word at each pointer argument.
  void Harvest(std::span<const uint64_t> args) {
    for (const uint64_t arg : args) {
      const auto address = static_cast<uint32_t>(arg);
      uint32_t word = 0;
      if (!memory_.WithCommitted(address, 4, [&](const uint8_t* host) { word = LoadBe<uint32_t>(host); })) continue;
      if (word >= 0xF8000004u && word % 4 == 0) Remember(word);
    }
  }

  void Remember(uint64_t r3) {
    const auto value = static_cast<uint32_t>(r3);
    if (value == 0 || value < 0x100) return;
    if (handles_.size() < kHandlePool) {
      handles_.push_back(value);
    } else {
      handles_[next_handle_++ % kHandlePool] = value;
    }
  }

  std::span<Block> blocks() { return blocks_; }

 private:
  uint32_t InsideBlock(Random& random) {
    const Block& block = blocks_[random.Below(kBlockCount)];
    if (block.address == 0) return 0;
    uint32_t offset = random.Below(block.size);
    if (!random.Chance(100)) offset &= ~3u;  // mostly word-aligned
    if (random.Chance(300)) offset = 0;      // often the block's start
    return block.address + offset;
  }

  // Just below a block or just past its committed end: the first touch beyond faults.
  uint32_t NearBlock(Random& random) {
    const Block& block = blocks_[random.Below(kBlockCount)];
    if (block.address == 0) return 0;
    const uint32_t rounded = (block.size + GuestMemory::kPageSize - 1) & ~(GuestMemory::kPageSize - 1);
    switch (random.Below(3)) {
      case 0: return block.address - 1 - random.Below(64);
      case 1: return block.address + rounded + random.Below(64);
      default: return block.address + rounded - 1 - random.Below(16);  // straddles the end
    }
  }

  refhost::GuestMemory& memory_;
  std::vector<uint32_t> functions_;
  std::array<Block, kBlockCount> blocks_{};
  std::vector<uint32_t> handles_;
  size_t next_handle_ = 0;
};

// Exports that send to a guest-given address, and the argument that points at its sockaddr_in.
// The harness keeps them on loopback: a random address would reach real hosts.
struct Destination {
  std::string_view name;
  size_t argument;
};
constexpr Destination kDestinations[] = {
    {"__imp__NetDll_connect", 2}, {"__imp__NetDll_sendto", 5}, {"__imp__NetDll_WSASendTo", 6}};

void KeepOnLoopback(refhost::GuestMemory& memory, std::string_view name, std::span<const uint64_t> args) {
  for (const Destination& destination : kDestinations) {
    if (destination.name != name) continue;
    const auto address = static_cast<uint32_t>(args[destination.argument]);
    // Family AF_INET, then the port as drawn, then 127.0.0.1, all big-endian.
    static constexpr uint8_t kFamily[] = {0, 2};
    static constexpr uint8_t kLoopback[] = {127, 0, 0, 1};
    memory.WriteCommitted(address, kFamily, sizeof(kFamily));
    memory.WriteCommitted(address + 4, kLoopback, sizeof(kLoopback));
  }
}

}  // namespace

size_t ExportForCall(uint64_t seed, uint64_t index, size_t count) {
  if (count == 0) return 0;
  // A fresh permutation of the table per round of `count` calls.
  const uint64_t round = index / count;
  std::vector<size_t> order(count);
  for (size_t i = 0; i < count; ++i) order[i] = i;
  std::mt19937_64 engine(Mix(seed ^ Mix(round)));
  std::shuffle(order.begin(), order.end(), engine);
  return order[index % count];
}

SegmentResult RunSegment(const SegmentOptions& options) {
  SegmentResult result;
  result.next_call = options.first_call;
  orbhost::script::InstallGuestFaultHandler();

  // Everything the title refers to lives as long as the title (an abandoned one: until the
  // process ends).
  struct Title {
    testkit::TempDir temp;
    refhost::HeadlessUISystem ui;  // headless: dialogs answer at once instead of waiting
    std::unique_ptr<testkit::TitleHarness> harness;
  };
  auto owner = std::make_unique<Title>();
  refhost::TitleOptions title;
  title.content_root = owner->temp.path() / "content";
  title.game_directory = owner->temp.path() / "game";
  std::filesystem::create_directories(*title.game_directory);
  std::filesystem::create_directories(title.content_root);
  title.ui = &owner->ui;
  auto started = testkit::TitleHarness::Start(title, /*capture_log=*/false);
  if (!started) {
    result.error = started.error().message;
    return result;
  }
  owner->harness = std::move(*started);
  testkit::TitleHarness* const harness = owner->harness.get();
  refhost::ReferenceHost& host = harness->host();
  host.logger.SetEchoLevel(std::nullopt);

  // Guest routines a task may start: one returns at once, one waits to be told to stop.
  std::vector<uint32_t> functions;
  functions.push_back(host.threads.RegisterGuestFunction([](xam::GuestContext&, uint8_t*) { return 0u; }));
  functions.push_back(host.threads.RegisterGuestFunction([&host](xam::GuestContext&, uint8_t*) {
    refhost::GuestThread* self = host.threads.Current();
    if (self != nullptr) self->SleepUnlessStopped(std::chrono::milliseconds(50));
    return 1u;
  }));

  const auto exports = harness->module().exports()->GetExports();
  result.export_count = exports.size();
  CallStream stream(host.memory, std::move(functions));
  orbhost::script::CallWatchdog watchdog(options.call_limit);
  refhost::GuestThread& thread = harness->thread();
  uint8_t* const membase = host.memory.membase();

  for (uint64_t i = options.first_call; i < options.first_call + options.calls; ++i) {
    Random random(options.seed ^ Mix(i));
    stream.EnsureBlocks(random);
    // Most calls see one block rewritten; every block gets fresh words now and then.
    for (const Block& block : stream.blocks()) {
      if (random.Chance(150)) stream.Refill(random, block);
    }
    if (i == options.first_call) {
      for (const Block& block : stream.blocks()) stream.Refill(random, block);
    }
    const bool hostile = random.Chance(kHostilePerMille);
    std::array<uint64_t, refhost::kMaxGuestCallArguments> args{};
    for (uint64_t& arg : args) arg = stream.Value(random, hostile && random.Chance(250));

    const std::string name(exports[ExportForCall(options.seed, i, exports.size())].view());
    // A task's routine is mostly one that exists, so that tasks do start.
    if (name == "__imp__XamTaskSchedule" && random.Chance(700)) args[0] = stream.Function(random);
    KeepOnLoopback(host.memory, name, args);
    if (options.on_call != nullptr) options.on_call(i, name);

    xam::GuestContext& context = thread.context();
    std::optional<uint32_t> fault;
    watchdog.Arm(thread);
    const auto began = std::chrono::steady_clock::now();
    try {
      fault = orbhost::script::RunGuardingGuestMemory(membase, kGuardedBytes, [&] {
        auto r3 = refhost::CallExport(harness->module(), membase, context, name, args);
        if (r3) stream.Remember(*r3);
      });
      if (!fault) stream.Harvest(args);
      if (!fault) ++result.returned;
    } catch (const ThreadStop&) {
      ++result.stopped;
    } catch (const std::exception& error) {
      result.exceptions.push_back(fmt::format("call {} {}: {}", i, name, error.what()));
    } catch (...) {
      result.exceptions.push_back(fmt::format("call {} {}: an exception of unknown type", i, name));
    }
    watchdog.Disarm();
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    if (took > options.slow_limit) result.slow.push_back(SlowCall{i, name, took});
    result.next_call = i + 1;
    if (fault) {
      result.fault = GuestFault{i, name, *fault};
      // Nothing of the title is torn down: a lock the faulting export held may still be
      // taken. It stays reachable until the process ends, which the caller does at once.
      static Title* abandoned = nullptr;
      abandoned = owner.release();
      (void)abandoned;
      return result;
    }
  }
  return result;
}

}  // namespace orb::fuzz
