// Asynchronous requests and guest memory: outputs that are not committed are refused before
// dispatch, and memory the title frees while a request is pending costs the completion (or the
// output), never the host.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "content/content_fixture.h"
#include "testkit/console_codes.h"
#include "testkit/sync.h"
#include "refhost/guest_call.h"
#include "services/enumerator.h"

namespace orb::testkit {
namespace {

class AsyncGuestMemoryTest : public ContentFixture {
 protected:
  // An enumerator of `items` 8-byte items handed out two at a time.
  uint32_t NewEnumerator(uint32_t items) {
    xam::StaticItemList list(2, 8);
    for (uint32_t i = 0; i < items; ++i) std::memcpy(list.Append(), &i, sizeof(i));
    xam::EnumeratorObject object(2, 8, [list](uint32_t, uint8_t* buffer, uint32_t* n) mutable {
      return list.Write(buffer, n);
    });
    uint32_t handle = 0;
    EXPECT_EQ(xam::CreateEnumerator(&handle, xam::EnumeratorInit{}, std::move(object), 0, nullptr), 0u);
    return handle;
  }
  // Guest memory that was handed out and freed again: in range, but no longer committed.
  uint32_t FreedBlock(uint32_t size) {
    const uint32_t block = host().memory.Allocate(size, 32, 1);
    host().memory.Free(block, 0);
    EXPECT_FALSE(host().memory.IsRangeCommitted(block, size));
    return block;
  }
  // Holds both dispatcher workers until the returned latch is counted down.
  std::unique_ptr<Latch> HoldWorkers() {
    auto release = std::make_unique<Latch>(1);
    Latch holding(2);
    for (int i = 0; i < 2; ++i) {
      host().overlapped.Dispatch(
          NewOverlapped(),
          [&holding, gate = release.get()] {
            holding.count_down();
            gate->wait();
            return kernel::CompletionRecord{};
          },
          nullptr, nullptr);
    }
    holding.wait();
    return release;
  }
};

TEST_F(AsyncGuestMemoryTest, UncommittedOutputsAreRefusedBeforeDispatch) {
  const uint32_t handle = NewEnumerator(4);
  const uint32_t ov = NewOverlapped();
  Write32(ov, 0x12345678);
  // XamEnumerate: the buffer the worker would fill is gone; refused as the synchronous path
  // refuses a bad buffer, with the XOVERLAPPED untouched.
  EXPECT_EQ(Call("__imp__XamEnumerate", handle, 0, FreedBlock(16), 16, 0, ov), 87u);
  EXPECT_EQ(Read32(ov), 0x12345678u);
  // XamContentCreate and XamContentCreateEx: the disposition or the licence mask is gone.
  const uint32_t disposition = Alloc(4), mask = Alloc(4);
  const uint32_t root = NewRoot("save"), data = NewContentData("SAVE01");
  const uint32_t gone = FreedBlock(4);  // the last block handed out: nothing reuses it here
  EXPECT_EQ(Call("__imp__XamContentCreate", 0, root, data, kOpenAlways, gone, mask, ov), 87u);
  EXPECT_EQ(Call("__imp__XamContentCreateEx", 0, root, data, kOpenAlways, disposition, gone, 0, 0, ov), 87u);
  host().overlapped.Drain();
  EXPECT_EQ(Read32(ov), 0x12345678u);
  EXPECT_FALSE(fs::exists(ContentDir("SAVE01")));
  // With committed outputs the same requests go ahead.
  EXPECT_EQ(Call("__imp__XamContentCreate", 0, root, data, kOpenAlways, disposition, mask, ov), kPending);
  host().overlapped.Drain();
  EXPECT_EQ(Read32(ov), 0u);
  EXPECT_EQ(Read32(disposition), 1u);
  EXPECT_TRUE(fs::exists(ContentDir("SAVE01")));
}

TEST_F(AsyncGuestMemoryTest, MemoryFreedWhileARequestIsPendingIsNotWritten) {
  const uint32_t handle = NewEnumerator(4);
  auto release = HoldWorkers();
  // Both requests are queued behind the held workers; the title then frees everything.
  const uint32_t buffer = host().memory.Allocate(16, 32, 1), enumerate_ov = host().memory.Allocate(32, 32, 1);
  std::memset(Host(enumerate_ov), 0, 32);
  ASSERT_EQ(Call("__imp__XamEnumerate", handle, 0, buffer, 16, 0, enumerate_ov), kPending);
  const uint32_t create_ov = host().memory.Allocate(32, 32, 1);
  const uint32_t disposition = host().memory.Allocate(4, 32, 1), mask = host().memory.Allocate(4, 32, 1);
  std::memset(Host(create_ov), 0, 32);
  ASSERT_EQ(Call("__imp__XamContentCreate", 0, NewRoot("save"), NewContentData("SAVE01"), kOpenAlways, disposition,
                 mask, create_ov),
            kPending);
  for (uint32_t block : {buffer, enumerate_ov, create_ov, disposition, mask}) host().memory.Free(block, 0);
  release->count_down();
  host().overlapped.Drain();
  // The work was done; what it would have written is dropped and said.
  EXPECT_TRUE(fs::exists(ContentDir("SAVE01")));
  EXPECT_EQ(LogLines(fmt::format("XamEnumerate: guest memory at {:08X} (16 bytes) is gone", buffer)).size(), 1u);
  EXPECT_EQ(LogLines(fmt::format("XamContentCreate: guest memory at {:08X}", disposition)).size(), 1u);
  EXPECT_EQ(LogLines(fmt::format("completion: the XOVERLAPPED at {:08X} is no longer committed", enumerate_ov)).size(), 1u);
  EXPECT_EQ(LogLines(fmt::format("completion: the XOVERLAPPED at {:08X} is no longer committed", create_ov)).size(), 1u);
}

TEST_F(AsyncGuestMemoryTest, ThreadsFreeingAtRandomMomentsNeverFaultTheHost) {
  // Four guest threads, 60 requests each (enumeration and content creation in turn), each freed
  // after a random number of yields while the dispatcher completes them; every fourth request
  // is kept and must complete normally.
  constexpr int kThreads = 4;
  constexpr int kRequests = 60;
  std::vector<uint32_t> enumerators;
  for (int t = 0; t < kThreads; ++t) enumerators.push_back(NewEnumerator(kRequests * 2));
  std::vector<uint32_t> data, roots;
  for (int t = 0; t < kThreads; ++t) {
    data.push_back(NewContentData(fmt::format("STRESS{}", t)));
    roots.push_back(NewRoot(fmt::format("stress{}", t)));
  }
  std::atomic<int> accepted{0}, failures{0};
  std::vector<std::vector<uint32_t>> kept(kThreads);
  auto worker = [&](int t) {
    refhost::GuestThread& self = host().threads.AdoptCurrentThread(fmt::format("free {}", t));
    std::mt19937 random(1234 + t);
    for (int i = 0; i < kRequests; ++i) {
      const bool enumerate = i % 2 == 0;
      const uint32_t ov = host().memory.Allocate(32, 32, 1);
      const uint32_t out = host().memory.Allocate(enumerate ? 16 : 4, 32, 1);
      const uint32_t mask = host().memory.Allocate(4, 32, 1);
      if (ov == 0 || out == 0 || mask == 0) {
        failures++;
        break;
      }
      std::memset(host().memory.membase() + ov, 0, 32);
      const std::vector<uint64_t> args =
          enumerate ? std::vector<uint64_t>{enumerators[t], 0, out, 16, 0, ov}
                    : std::vector<uint64_t>{0, roots[t], data[t], kOpenAlways, out, mask, ov};
      auto r = refhost::CallExport(module(), host().memory.membase(), self.context(),
                                   enumerate ? "__imp__XamEnumerate" : "__imp__XamContentCreate", args);
      if (!r || *r != kPending) {
        failures++;
        continue;
      }
      accepted++;
      if (i % 4 == 3) {
        kept[t].push_back(ov);
        continue;
      }
      for (int n = std::uniform_int_distribution<int>(0, 40)(random); n > 0; --n) std::this_thread::yield();
      for (uint32_t block : {ov, out, mask}) host().memory.Free(block, 0);
    }
    host().threads.ReleaseCurrentThread();
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
  for (std::thread& thread : threads) thread.join();
  host().overlapped.Drain();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(accepted.load(), kThreads * kRequests);
  for (const auto& list : kept) {
    for (uint32_t ov : list) EXPECT_NE(Read32(ov), kPending) << std::hex << ov;
  }
}

}  // namespace
}  // namespace orb::testkit
