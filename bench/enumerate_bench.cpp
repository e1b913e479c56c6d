// XamEnumerate handing out 1,000 items of 308 bytes, 16 per call, through its thunk (taken from
// the export table once) until the list is done, against memcpy of the same bytes in the same
// batches into the same guest buffer.
#include <cstring>
#include <vector>

#include "bench/bench_title.h"
#include "bench/ratio_bench.h"
#include "services/enumerator.h"
#include "testkit/temp_dir.h"

namespace {

constexpr uint32_t kItems = 1000;
constexpr uint32_t kItemSize = 308;
constexpr uint32_t kPerCall = 16;
constexpr uint32_t kBatchBytes = kPerCall * kItemSize;
constexpr int kHandles = 8;  // listings per timed batch

orb::xam::StaticItemList FilledList() {
  orb::xam::StaticItemList list(kPerCall, kItemSize);
  for (uint32_t i = 0; i < kItems; ++i) std::memset(list.Append(), static_cast<int>(i), kItemSize);
  return list;
}

}  // namespace

int main(int argc, char** argv) {
  orb::testkit::TempDir root{"orbxam-bench"};
  auto title = orb::bench::StartTitle(root.path());
  auto& memory = title->host().memory;
  uint8_t* membase = memory.membase();
  const uint32_t buffer = memory.Allocate(kBatchBytes, 32, 1);
  const uint32_t returned = memory.Allocate(4, 32, 1);
  const orb::xam::StaticItemList list = FilledList();
  const orb::xam::GuestThunk enumerate = orb::bench::Export(*title, "__imp__XamEnumerate");

  // Each listing reads its own copy of the items, made with its handle just before the timed
  // part; the floor copies from as many separate sources, each also copied just before, so
  // neither reads warmer memory than the other.
  const std::vector<uint8_t> items(kItems * kItemSize, 1);
  std::vector<std::vector<uint8_t>> sources(kHandles, std::vector<uint8_t>(kItems * kItemSize));

  orb::bench::RatioBench bench;
  // The floor leaves out the handle lookup, the thunk, the count written back and the last
  // call that finds no more items.
  bench.Add({"XamEnumerate vs memcpy", "<=1.5",
             [&] {
               uint32_t handles[kHandles];
               for (uint32_t& handle : handles) {
                 orb::xam::EnumeratorObject object(kPerCall, kItemSize,
                                                   [copy = list](uint32_t, uint8_t* b, uint32_t* n) mutable {
                                                     return copy.Write(b, n);
                                                   });
                 orb::xam::CreateEnumerator(&handle, orb::xam::EnumeratorInit{}, std::move(object), 0, nullptr);
               }
               uint32_t items = 0;
               const double seconds = orb::bench::Time([&] {
                 for (uint32_t handle : handles) {
                   while (orb::bench::CallThunk(*title, enumerate, handle, 0, buffer, kBatchBytes, returned, 0) == 0) {
                     items += orb::LoadBe<uint32_t>(membase + returned);
                   }
                 }
               });
               for (uint32_t handle : handles) (void)title->host().objects.CloseHandle(handle);
               return items == kHandles * kItems ? seconds : -1.0;
             },
             [&] {
               for (std::vector<uint8_t>& source : sources) std::memcpy(source.data(), items.data(), items.size());
               return orb::bench::Time([&] {
                 for (const std::vector<uint8_t>& source : sources) {
                   for (size_t offset = 0; offset < source.size(); offset += kBatchBytes) {
                     const size_t n = std::min<size_t>(kBatchBytes, source.size() - offset);
                     std::memcpy(membase + buffer, source.data() + offset, n);
                     orb::bench::Keep(membase[buffer]);
                   }
                 }
               });
             },
             101});
  return bench.Main(argc, argv);
}
