// Many guest threads enumerating, completing and querying XOVERLAPPEDs at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "refhost/guest_call.h"
#include "services/enumerator.h"
#include "testkit/title_fixture.h"

namespace orb::testkit {
namespace {

// Eight host threads, each adopted as a guest thread with its own buffers, event and XOVERLAPPED,
// drain one shared enumerator and then complete and query requests of their own. Workers only bump
// atomic counters, and the main thread judges the totals after joining them. A per-item counter
// reveals items handed out twice or not at all.
class OverlappedStressTest : public TitleFixture {};

TEST_F(OverlappedStressTest, ConcurrentEnumerationAndCompletionStayConsistent) {
  // 4000 is not a multiple of 3: 1333 full calls hand out 3999 items, so the enumeration also has
  // to deliver a final short batch of one.
  constexpr uint32_t kItems = 4000;
  constexpr uint32_t kItemSize = 8;
  constexpr uint32_t kPerCall = 3;
  constexpr int kThreads = 8;
  // Every thread runs until the shared list is exhausted and at least a second has passed,
  // within a generous bound for loaded machines.
  const auto start = std::chrono::steady_clock::now();
  const auto min_end = start + std::chrono::milliseconds(1000);
  const auto hard_end = start + std::chrono::seconds(30);

  // One list shared by every thread: each item must be handed out exactly once.
  xam::StaticItemList list(kPerCall, kItemSize);
  for (uint32_t i = 0; i < kItems; ++i) {
    uint8_t* item = list.Append();
    // Stored in host byte order and read back the same way by the workers, so no byte swap is
    // involved.
    std::memcpy(item, &i, sizeof(i));
  }
  xam::EnumeratorObject object(kPerCall, kItemSize,
                               [list](uint32_t, uint8_t* buffer, uint32_t* n) mutable { return list.Write(buffer, n); });
  uint32_t shared = 0;
  ASSERT_EQ(xam::CreateEnumerator(&shared, xam::EnumeratorInit{}, std::move(object), 0, nullptr), 0u);

  std::vector<std::atomic<int>> seen(kItems);
  std::atomic<int> failures{0};
  std::atomic<uint64_t> completions{0};

  auto worker = [&](int index) {
    // Guest calls here need a context of their own, since the fixture's thread belongs to the main
    // test thread. The release at the end of the worker has to run on this same thread.
    refhost::GuestThread& self = host().threads.AdoptCurrentThread(fmt::format("stress {}", index));
    auto call = [&](std::string_view name, std::initializer_list<uint64_t> args) {
      auto r = refhost::CallExport(module(), host().memory.membase(), self.context(), name,
                                   std::span<const uint64_t>(args.begin(), args.size()));
      if (!r) failures++;
      return r ? static_cast<uint32_t>(*r) : 0u;
    };
    const uint32_t buffer = host().memory.Allocate(kPerCall * kItemSize, 32, 1);
    const uint32_t ov = host().memory.Allocate(32, 32, 1);
    const uint32_t length = host().memory.Allocate(4, 32, 1);
    auto event = host().objects.CreateEvent(true, false);
    uint8_t* membase = host().memory.membase();
    auto word = [&](uint32_t address) { return LoadBe<uint32_t>(membase + address); };
    auto set_word = [&](uint32_t address, uint32_t v) { StoreBe<uint32_t>(membase + address, v); };
    set_word(ov + 0x0C, *event);
    bool exhausted = false;
    for (uint64_t round = 0;; ++round) {
      const auto now = std::chrono::steady_clock::now();
      if ((exhausted && now >= min_end) || now >= hard_end) break;
      uint32_t status;
      uint32_t count = 0;
      // Even rounds enumerate synchronously and odd rounds through the XOVERLAPPED, so both paths
      // compete for the same list.
      if (!exhausted && (round & 1) == 0) {
        status = call("__imp__XamEnumerate", {shared, 0, buffer, kPerCall * kItemSize, length, 0});
        count = status == 0 ? word(length) : 0;
      } else if (!exhausted) {
        if (call("__imp__XamEnumerate", {shared, 0, buffer, kPerCall * kItemSize, 0, ov}) != 997) failures++;
        status = call("__imp__XamGetOverlappedResult", {ov, length, 1});
        // The overlapped path reports the end as 1627 with the reason in the extended error. The
        // low 16 bits of 0x80070012 are 0x12, or 18, the status the synchronous path returns
        // directly, so both paths share the check below.
        if (status == 1627) status = word(ov + 0x18) == 0x80070012 ? 18 : status;
        count = status == 0 ? word(length) : 0;
      } else {
        // The list is done: keep completing and querying XOVERLAPPEDs of our own.
        set_word(ov, 997);
        // Values derived from the round expose a stale or foreign completion: round 2000 must come
        // back as result 2000 with length 6000.
        call("__imp__XMsgCompleteIORequest", {ov, static_cast<uint32_t>(round), 0, static_cast<uint32_t>(round * 3)});
        if (call("__imp__XamGetOverlappedResult", {ov, length, 1}) != static_cast<uint32_t>(round)) failures++;
        if (word(length) != static_cast<uint32_t>(round * 3)) failures++;
        completions++;
        continue;
      }
      if (status == 18) {
        exhausted = true;
        continue;
      }
      // Success with no items would be an error too, as the end has its own status. The upper
      // limit also keeps the copy loop inside the 24-byte buffer.
      if (status != 0 || count == 0 || count > kPerCall) {
        failures++;
        continue;
      }
      for (uint32_t i = 0; i < count; ++i) {
        uint32_t item;
        std::memcpy(&item, membase + buffer + i * kItemSize, sizeof(item));
        // The range test comes first so that a corrupt item never indexes seen. The increment
        // yields the old count, so anything but 0 means the item was already handed out.
        if (item >= kItems || seen[item]++ != 0) failures++;
      }
    }
    host().threads.ReleaseCurrentThread();
  };

  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back(worker, i);
  for (auto& t : threads) t.join();

  EXPECT_EQ(failures.load(), 0);
  int handed_out = 0;
  for (auto& s : seen) handed_out += s.load() == 1;
  EXPECT_EQ(handed_out, static_cast<int>(kItems)) << "every item exactly once";
  // Guards against a run that hit the 30-second bound before any thread reached the completion
  // phase.
  EXPECT_GT(completions.load(), 0u);
}

}  // namespace
}  // namespace orb::testkit
