// System information, loader and memory exports, called as a title calls them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "refhost/guest_call.h"
#include "testkit/environment.h"
#include "testkit/title_fixture.h"
#include "testkit/sync.h"

namespace orb::testkit {
namespace {

// Exports are called with guest arguments, and their results are checked in registers, guest
// memory, the log and the host's own records. Buffers are usually filled with a marker such as
// 0xAA or 0xFFFFFFFF first, so a missing write and a write too far both show. Several tests
// restart the title or unload its module to see which state depends on it. One test runs four
// guest threads against the shared schema and launch data, and the last group follows allocations
// into the title workspace, the XAM heap or physical memory. This constant is the r3 value
// expected to survive exports that return nothing.
constexpr uint32_t kUnchanged = 0x1234;

class SystemInfoTest : public TitleFixture {
 protected:
  // A FILETIME for a UTC calendar moment (via the Unix epoch).
  static uint64_t Filetime(int64_t unix_seconds) { return 116444736000000000ull + unix_seconds * 10000000ull; }

  // Runs an export without a result: r3 keeps its first argument.
  template <class... A>
  void CallVoid(std::string_view name, A... args) {
    // Preset for calls without arguments, where nothing else would give r3 a known value to
    // compare afterwards.
    thread().context().r3 = kUnchanged;
    Call(name, args...);
  }
};

// Keeps the host's local zone fixed for one test.
class ZoneScope : public EnvScope {
 public:
  // Selects the zone through the TZ environment variable, so expected texts don't depend on how
  // the machine running the tests is configured.
  explicit ZoneScope(const char* zone) : EnvScope("TZ", zone) {}
};

TEST_F(SystemInfoTest, FixedAnswers) {
  EXPECT_EQ(Call("__imp__XamFeatureEnabled", 7), 0u);
  EXPECT_EQ(Call("__imp__XamGetSystemVersion"), 0u);
  EXPECT_EQ(Call("__imp__XGetAVPack"), 6u);
  EXPECT_EQ(Call("__imp__XGetGameRegion"), 0xFFFFu);
  EXPECT_EQ(Call("__imp__XamQueryLiveHiveW", 0, 0), 0xC00000EFu);
  EXPECT_EQ(Call("__imp__XamSwapDisc", 2), 0u);
  EXPECT_TRUE(LogContains("unimplemented: XamSwapDisc(2)"));
  CallVoid("__imp__XCustomRegisterDynamicActions");
  EXPECT_EQ(thread().context().r3, kUnchanged);
  const uint32_t tray = Alloc(4);
  // The marker proves that the tray state of 1 is written by the call; the null pointer further
  // down is accepted and still answers 0.
  Write32(tray, 0xFFFFFFFF);
  EXPECT_EQ(Call("__imp__XamLoaderGetDvdTrayState", tray), 0u);
  EXPECT_EQ(Read32(tray), 1u);
  EXPECT_EQ(Call("__imp__XamLoaderGetDvdTrayState", 0), 0u);
}

TEST_F(SystemInfoTest, LanguageAndTitleIds) {
  EXPECT_EQ(Call("__imp__XGetLanguage"), 1u);
  auto options = DefaultOptions();
  options.language = 3;
  options.module.title_id = 0x41560817;
  // Language and title id are part of the start options, so they take effect only through a
  // restart.
  RestartTitle(options);
  EXPECT_EQ(Call("__imp__XGetLanguage"), 3u);
  EXPECT_EQ(Call("__imp__XamGetCurrentTitleId"), 0x41560817u);

  const uint32_t out = Alloc(4);
  Write32(out, 0xFFFFFFFF);
  EXPECT_EQ(Call("__imp__XamGetExecutionId", out), 0u);
  // The export yields a guest address, not the data itself, so the test checks that it points to
  // committed memory.
  const uint32_t info = Read32(out);
  EXPECT_NE(info, 0u);
  EXPECT_TRUE(host().memory.IsCommitted(info));
  EXPECT_EQ(Call("__imp__XamGetExecutionId", 0), 0u) << "a null out pointer is not written";
}

TEST_F(SystemInfoTest, WithoutATitleModuleTheIdsAreMissing) {
  // With the module gone the title id reads as 0, and the execution id fails with 0xC0000225 while
  // still clearing the out word, so no stale pointer is left there.
  host().modules.UnloadTitleModule();
  EXPECT_EQ(Call("__imp__XamGetCurrentTitleId"), 0u);
  const uint32_t out = Alloc(4);
  Write32(out, 0xFFFFFFFF);
  EXPECT_EQ(Call("__imp__XamGetExecutionId", out), 0xC0000225u);
  EXPECT_EQ(Read32(out), 0u);
}

TEST_F(SystemInfoTest, OnlineSchemaIsOneBlockFilledOnce) {
  const uint32_t block = static_cast<uint32_t>(Call("__imp__XamGetOnlineSchema"));
  ASSERT_NE(block, 0u);
  EXPECT_EQ(Call("__imp__XamGetOnlineSchema"), block);
  // The block starts with two words: the address of the data, which follows directly at +8, and
  // its length, 0x2C or 44 bytes, the size of the expected array.
  EXPECT_EQ(Read32(block), block + 8);
  EXPECT_EQ(Read32(block + 4), 0x2Cu);
  const uint8_t expected[44] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2C, 0, 0, 0, 0x2C, 0, 0,
                                0, 0x2C, 0, 0, 0, 4, 0, 0, 0, 0x2C, 0, 0, 0, 0, 0, 0x2C, 0, 0, 0, 0, 0, 0x18};
  EXPECT_EQ(std::memcmp(Host(block + 8), expected, sizeof(expected)), 0);
}

TEST_F(SystemInfoTest, DateAndTimeStringsInTheLocalZone) {
  ZoneScope zone("UTC0");
  // A FILETIME counts 100 ns ticks from 1601, so this is 116444736000000000 + 17200551000000000 =
  // 133645287000000000.
  const uint64_t moment = Filetime(1720055100);  // 2024-07-04 01:05 UTC
  const uint32_t buffer = Alloc(128);
  struct Case {
    const char* name;
    // Counted in UTF-16 units including the NUL: a size of 6 leaves room for the five characters
    // of 07/04, and a size of 3 for the two of 01.
    uint32_t size;
    std::u16string text;
  };
  const Case cases[] = {
      {"__imp__XamFormatDateString", 32, u"07/04/2024"},
      {"__imp__XamFormatDateString", 6, u"07/04"},
      {"__imp__XamFormatTimeString", 32, u"01:05"},
      {"__imp__XamFormatTimeString", 3, u"01"},
  };
  for (const Case& c : cases) {
    // The largest case covers 64 bytes, so the 128-byte fill leaves marker bytes beyond the end to
    // be checked.
    std::memset(Host(buffer), 0xAA, 128);
    CallVoid(c.name, kUnchanged, moment, buffer, c.size);
    EXPECT_EQ(thread().context().r3, kUnchanged);
    EXPECT_EQ(ReadWString(buffer), c.text) << c.name << " size " << c.size;
    // The whole buffer is cleared, the rest of the guest bytes are not touched.
    for (uint32_t unit = static_cast<uint32_t>(c.text.size()); unit < c.size; ++unit) {
      // Starts at the terminator and runs to the given size. For size 6 that is unit 5 alone; for
      // a 10-character date in 32 units it is units 10 to 31.
      EXPECT_EQ(Read16(buffer + unit * 2), 0u) << c.name << " unit " << unit;
    }
    // First byte after the buffer as the export was told its size: two bytes per unit, so byte 12
    // for size 6.
    EXPECT_EQ(Host(buffer)[c.size * 2], 0xAA) << c.name;
  }
  std::memset(Host(buffer), 0xAA, 64);
  CallVoid("__imp__XamFormatDateString", 0, moment, buffer, 0);
  EXPECT_EQ(Host(buffer)[0], 0xAA) << "size 0 writes nothing";

  // In POSIX zone strings the offset is what must be added to local time to reach UTC, hence the
  // minus sign for the east: 01:05 becomes 10:05.
  ZoneScope east("XST-9");  // nine hours east of UTC: the same moment is later that day
  CallVoid("__imp__XamFormatTimeString", 0, moment, buffer, 32);
  EXPECT_EQ(ReadWString(buffer), u"10:05");
}

TEST_F(SystemInfoTest, DateBuffersThatCannotBeWrittenAreLeftAlone) {
  // A null buffer with a size, and one whose size runs past the top of guest memory.
  CallVoid("__imp__XamFormatDateString", kUnchanged, Filetime(0), 0, 16);
  EXPECT_EQ(thread().context().r3, kUnchanged);
  const uint32_t buffer = Alloc(16);
  std::memset(Host(buffer), 0xAA, 16);
  // 0x80000000 units of two bytes are 0x100000000 bytes, which is 0 in 32 bits. The range check
  // has to be done in a wider type, or this size would look empty.
  CallVoid("__imp__XamFormatTimeString", 0, Filetime(0), buffer, 0x80000000u);
  EXPECT_EQ(Host(buffer)[0], 0xAA);
}

TEST_F(SystemInfoTest, ResourceLocators) {
  const uint32_t container = Alloc(32);
  const uint32_t resource = Alloc(32);
  const uint32_t buffer = Alloc(256);
  WriteWString(container, u"boot");
  WriteWString(resource, u"main");
  // A module argument of 0 selects the file form, where the container name becomes an .xzp file. A
  // nonzero module selects the section form, with the module in upper-case hex and no leading
  // zeros, so 0xABC gives ABC. Null strings count as empty.
  EXPECT_EQ(Call("__imp__XamBuildResourceLocator", 0, container, resource, buffer, 64), 0u);
  EXPECT_EQ(ReadWString(buffer), u"file://media:/boot.xzp#main");
  EXPECT_TRUE(LogContains("XamBuildResourceLocator(boot) returning locator to local file boot.xzp"));
  EXPECT_EQ(Call("__imp__XamBuildResourceLocator", 0x82000000, container, resource, buffer, 64), 0u);
  EXPECT_EQ(ReadWString(buffer), u"section://82000000,boot#main");
  EXPECT_EQ(Call("__imp__XamBuildResourceLocator", 0xABC, 0, 0, buffer, 64), 0u);
  EXPECT_EQ(ReadWString(buffer), u"section://ABC,#");

  // The exports below take only a resource name, since each has a fixed container; two of them
  // share shrdres.xzp.
  WriteWString(resource, u"x");
  const std::pair<const char*, std::u16string> fixed[] = {
      {"__imp__XamBuildGamercardResourceLocator", u"file://media:/gamercrd.xzp#x"},
      {"__imp__XamBuildSharedSystemResourceLocator", u"file://media:/shrdres.xzp#x"},
      {"__imp__XamBuildLegacySystemResourceLocator", u"file://media:/shrdres.xzp#x"},
      {"__imp__XamBuildXamResourceLocator", u"file://media:/xam.xzp#x"},
  };
  for (const auto& [name, text] : fixed) {
    EXPECT_EQ(Call(name, resource, buffer, 64), 0u) << name;
    EXPECT_EQ(ReadWString(buffer), text) << name;
  }
  // Truncated to size - 1 units and a NUL; the rest of the buffer is not cleared.
  std::memset(Host(buffer), 0xAA, 64);
  // The text is cut to 15 characters, exactly up to the x of xam.xzp, and unit 15 holds the NUL.
  // Byte 32 is the first one past the 16 units and keeps its marker.
  EXPECT_EQ(Call("__imp__XamBuildXamResourceLocator", resource, buffer, 16), 0u);
  EXPECT_EQ(ReadWString(buffer), u"file://media:/x");
  EXPECT_EQ(Host(buffer)[32], 0xAA);
  std::memset(Host(buffer), 0xAA, 64);
  // A size of 0 counts as success but has no room even for a NUL, so nothing is written.
  EXPECT_EQ(Call("__imp__XamBuildXamResourceLocator", resource, buffer, 0), 0u);
  EXPECT_EQ(Host(buffer)[0], 0xAA);
  // A buffer that cannot hold what would be written is refused, not written.
  EXPECT_EQ(Call("__imp__XamBuildXamResourceLocator", resource, 0, 16), 0x80070057u);
  // 16 units need 32 bytes, but only 16 remain between 0xFFFFFFF0 and the top of the 32-bit
  // address space.
  EXPECT_EQ(Call("__imp__XamBuildXamResourceLocator", resource, 0xFFFFFFF0u, 16), 0x80070057u);
}

TEST_F(SystemInfoTest, LaunchData) {
  const uint32_t size = Alloc(4);
  Write32(size, 0xFFFFFFFF);
  // Without launch data the size query fails with 1168 and sets the size word to 0; a null size
  // pointer gives 87 instead.
  EXPECT_EQ(Call("__imp__XamLoaderGetLaunchDataSize", size), 1168u);
  EXPECT_EQ(Read32(size), 0u);
  EXPECT_EQ(Call("__imp__XamLoaderGetLaunchDataSize", 0), 87u);
  const uint32_t buffer = Alloc(16);
  EXPECT_EQ(Call("__imp__XamLoaderGetLaunchData", buffer, 16), 1168u);

  const uint32_t data = Alloc(16);
  std::memcpy(Host(data), "ABCDEFGH", 8);
  EXPECT_EQ(Call("__imp__XamLoaderSetLaunchData", data, 0), 0u);
  Write32(size, 0xFFFFFFFF);
  EXPECT_EQ(Call("__imp__XamLoaderGetLaunchDataSize", size), 1168u) << "empty launch data is no launch data";
  EXPECT_EQ(Read32(size), 0u);

  EXPECT_EQ(Call("__imp__XamLoaderSetLaunchData", data, 8), 0u);
  std::memcpy(Host(data), "zzzzzzzz", 8);  // the module kept a copy
  EXPECT_EQ(Call("__imp__XamLoaderGetLaunchDataSize", size), 0u);
  EXPECT_EQ(Read32(size), 8u);
  std::memset(Host(buffer), 0, 16);
  // A short buffer receives just as many bytes as it can hold and the call still succeeds. The
  // fourth byte keeps its 0 from the fill, which shows that the copy stopped after ABC.
  EXPECT_EQ(Call("__imp__XamLoaderGetLaunchData", buffer, 3), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Host(buffer)), 4), std::string("ABC\0", 4));
  // Asking for 16 bytes copies the 8 that are stored; the ninth stays 0.
  EXPECT_EQ(Call("__imp__XamLoaderGetLaunchData", buffer, 16), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Host(buffer)), 9), std::string("ABCDEFGH\0", 9));

  // Launch data belongs to the running title's state.
  RestartTitle(DefaultOptions());
  EXPECT_EQ(Call("__imp__XamLoaderGetLaunchDataSize", size), 1168u);
}

TEST_F(SystemInfoTest, LaunchDataPointersThatCannotBeUsedAreRefused) {
  const uint32_t data = Alloc(16);
  std::memcpy(Host(data), "ABCDEFGH", 8);
  ASSERT_EQ(Call("__imp__XamLoaderSetLaunchData", data, 8), 0u);
  // A null source or one that runs past guest memory: refused, the stored data kept.
  EXPECT_EQ(Call("__imp__XamLoaderSetLaunchData", 0, 8), 87u);
  // Only 8 bytes lie between this address and the top of guest memory, half of what is asked for.
  EXPECT_EQ(Call("__imp__XamLoaderSetLaunchData", 0xFFFFFFF8u, 16), 87u);
  // A size beyond the title's block (up to almost 4 GiB): never copied to the host.
  EXPECT_EQ(Call("__imp__XamLoaderSetLaunchData", data, 0x100000), 87u);
  EXPECT_EQ(Call("__imp__XamLoaderSetLaunchData", data, 0xF0000000u), 87u);
  EXPECT_EQ(Call("__imp__XamLoaderGetLaunchData", 0, 8), 87u);
  const uint32_t size = Alloc(4);
  // The earlier 8 bytes must still be in place after all the refused calls, so arguments have to
  // be checked before the stored data is replaced.
  EXPECT_EQ(Call("__imp__XamLoaderGetLaunchDataSize", size), 0u);
  EXPECT_EQ(Read32(size), 8u);
}

TEST_F(SystemInfoTest, ConcurrentCallsShareOneSchemaAndSeeWholeLaunchData) {
  constexpr int kThreads = 4;
  constexpr uint32_t kSize = 256;
  Latch start(kThreads);
  std::atomic<int> torn{0};
  std::vector<uint32_t> schemas(kThreads);
  auto run = [&](int index) {
    refhost::GuestThread& self = host().threads.AdoptCurrentThread(fmt::format("info {}", index));
    auto call = [&](std::string_view name, std::initializer_list<uint64_t> args) {
      auto r = refhost::CallExport(module(), host().memory.membase(), self.context(), name,
                                   std::span<const uint64_t>(args.begin(), args.size()));
      // A failed export becomes all ones, which is nonzero, so a reader never scans a buffer that
      // was not filled.
      return r ? *r : ~0ull;
    };
    uint8_t* membase = host().memory.membase();
    const uint32_t own = host().memory.Allocate(kSize, 32, 1);
    // Each thread has its own fill byte. The writers, threads 0 and 2, store 0x10 and 0x12, so a
    // mixed copy is recognisable.
    std::memset(membase + own, 0x10 + index, kSize);
    // Holds the threads until all four are ready, so that their first schema requests compete to
    // create the block.
    start.arrive_and_wait();
    // Each thread writes only its own element, so the vector needs no lock; it is read after the
    // joins.
    schemas[index] = static_cast<uint32_t>(call("__imp__XamGetOnlineSchema", {}));
    for (int i = 0; i < 200; ++i) {
      // Even threads replace the launch data while odd threads read it. A read before the first
      // write fails and is skipped.
      if (index % 2 == 0) {
        call("__imp__XamLoaderSetLaunchData", {own, kSize});
      } else if (call("__imp__XamLoaderGetLaunchData", {own, kSize}) == 0) {
        // A copy is one writer's bytes throughout.
        for (uint32_t b = 1; b < kSize; ++b) {
          if (membase[own + b] != membase[own]) {
            torn++;
            // One mismatch is enough: a torn copy counts once, however many bytes differ.
            break;
          }
        }
      }
    }
    host().threads.ReleaseCurrentThread();
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back(run, i);
  for (std::thread& t : threads) t.join();
  EXPECT_NE(schemas[0], 0u);
  for (uint32_t schema : schemas) EXPECT_EQ(schema, schemas[0]);
  EXPECT_EQ(torn, 0);
}

TEST_F(SystemInfoTest, LaunchTitlePaths) {
  auto options = DefaultOptions();
  options.module.path = "game:\\dir\\main.xex";
  RestartTitle(options);
  const uint32_t path = Alloc(64);
  struct Case {
    const char* given;  // null: no path
    const char* stored;
  };
  // The order matters, as the launch path carries over from case to case: a bare name gets the
  // running module's directory, a full path is kept, an empty one becomes the default, and the
  // null case then has to find that default unchanged.
  const Case cases[] = {
      {"next.xex", "game:\\dir\\next.xex"},
      {"game:\\other.xex", "game:\\other.xex"},
      {"", "game:\\default.xex"},
      {nullptr, "game:\\default.xex"},  // the dashboard: the stored path is kept
  };
  uint32_t flags = 0;
  for (const Case& c : cases) {
    // Drops the calls recorded for the previous case, so each launch must show exactly one
    // terminate.
    host().runtime.Clear();
    if (c.given != nullptr) WriteString(path, c.given);
    const uint32_t given = c.given != nullptr ? path : 0;
    CallVoid("__imp__XamLoaderLaunchTitle", given, ++flags);
    EXPECT_EQ(thread().context().r3, given);
    EXPECT_EQ(host().runtime.Calls(), std::vector<std::string>{"terminate"}) << (c.given ? c.given : "null");
    EXPECT_EQ(module().title_services()->GetLaunchPath(), c.stored) << (c.given ? c.given : "null");
  }
  EXPECT_TRUE(LogContains("The title exits to the dashboard"));

  host().runtime.Clear();
  CallVoid("__imp__XamLoaderTerminateTitle", kUnchanged);
  EXPECT_EQ(thread().context().r3, kUnchanged);
  EXPECT_EQ(host().runtime.Calls(), std::vector<std::string>{"terminate"});
}

TEST_F(SystemInfoTest, LaunchTitleWithoutAModuleKeepsTheBareName) {
  host().modules.UnloadTitleModule();
  const uint32_t path = Alloc(32);
  WriteString(path, "next.xex");
  Call("__imp__XamLoaderLaunchTitle", path, 0);
  // There is no module path to take a directory from, so the name is stored as given.
  EXPECT_EQ(module().title_services()->GetLaunchPath(), "next.xex");
}

TEST_F(SystemInfoTest, XamAllocHeaps) {
  const uint32_t out = Alloc(4);
  EXPECT_EQ(Call("__imp__XamAlloc", 0, 16, 0), 0x80070057u);
  // Bit 29 alone selects no heap; the marker shows that the out word is cleared on this failure.
  Write32(out, 0xFFFFFFFF);
  EXPECT_EQ(Call("__imp__XamAlloc", 0x20000000, 16, out), 0x8000FFFFu);
  EXPECT_EQ(Read32(out), 0u);
  EXPECT_TRUE(LogContains("XamAlloc: flags 0x20000000 select no heap"));

  // The XAM heap (bit 26, whatever bit 28 says) is tracked guest memory.
  ASSERT_EQ(Call("__imp__XamAlloc", 0x14000000, 0x40, out), 0u);
  const uint32_t xam_block = Read32(out);
  EXPECT_FALSE(host().workspace.Owns(xam_block));
  EXPECT_TRUE(host().memory.IsCommitted(xam_block));

  // Flags 0 and bit 28 use the title workspace, zero-filled unless bit 20 says otherwise.
  ASSERT_EQ(Call("__imp__XamAlloc", 0, 0x40, out), 0u);
  const uint32_t title_block = Read32(out);
  EXPECT_TRUE(host().workspace.Owns(title_block));
  // Dirties the block before it is freed, so that a reused block shows whether the next allocation
  // cleared it.
  std::memset(Host(title_block), 0x5A, 0x40);
  Call("__imp__XamFree", title_block);
  EXPECT_FALSE(host().workspace.Owns(title_block));
  // 0x10100000 is bit 28 plus bit 20.
  ASSERT_EQ(Call("__imp__XamAlloc", 0x10100000, 0x40, out), 0u);
  // Fatal if it fails: old contents prove something only when this is the same block.
  ASSERT_EQ(Read32(out), title_block) << "the workspace hands the freed block out again";
  EXPECT_EQ(Host(title_block)[0x3F], 0x5A) << "bit 20: not zeroed";
  Call("__imp__XamFree", title_block);
  ASSERT_EQ(Call("__imp__XamAlloc", 0x10000000, 0x40, out), 0u);
  ASSERT_EQ(Read32(out), title_block);
  // The same steps without bit 20: offset 0x3F, the last of the 0x40 bytes, must now read 0, so
  // the clearing reaches the end of the block.
  EXPECT_EQ(Host(title_block)[0x3F], 0u);

  Call("__imp__XamFree", xam_block);
  EXPECT_FALSE(host().memory.IsCommitted(xam_block));
  Call("__imp__XamFree", 0);
}

TEST_F(SystemInfoTest, XamHeapBlocksAreFreedWhenTheTitleStops) {
  const uint32_t out = Alloc(4);
  ASSERT_EQ(Call("__imp__XamAlloc", 0x04000000, 0x2000, out), 0u);
  const uint32_t block = Read32(out);
  EXPECT_TRUE(host().memory.IsCommitted(block));
  // The block is never freed by the test, so only the restart can release it.
  RestartTitle(DefaultOptions());
  EXPECT_FALSE(host().memory.IsCommitted(block));
}

TEST_F(SystemInfoTest, XamFreeRefusesAddressesNoHeapGaveOut) {
  const uint32_t out = Alloc(4);
  // Bit 30 in the flags, the second argument, sends the request to physical memory.
  ASSERT_EQ(Call("__imp__XamAllocEx", 0, 0x40000000, 0x2000, out), 0u);
  const uint32_t physical = Read32(out);
  const uint32_t guest_block = Alloc(64);  // guest memory, but no XamAlloc block
  // A baseline, so only stray frees caused by the calls below are counted.
  const uint32_t strays = host().memory.StrayFrees();
  // Inside a physical block, an untracked guest block, inside a workspace block, and a
  // physical block's address a second time.
  ASSERT_EQ(Call("__imp__XamAlloc", 0, 64, out), 0u);
  const uint32_t title_block = Read32(out);
  for (uint32_t address : {physical + 0x1000, guest_block, title_block + 16}) {
    Call("__imp__XamFree", address);
  }
  EXPECT_EQ(host().memory.StrayFrees(), strays) << "passed on to guest memory";
  EXPECT_EQ(host().workspace.StrayFrees(), 0u) << "passed on to the title workspace";
  EXPECT_TRUE(host().memory.IsCommitted(physical));
  EXPECT_TRUE(host().memory.IsCommitted(guest_block));
  EXPECT_TRUE(host().workspace.Owns(title_block));
  EXPECT_TRUE(LogContains("XamFree: no heap gave out"));
  // The exact start addresses still work after the refusals, which shows that the records of both
  // blocks were left intact.
  Call("__imp__XamFree", physical);
  EXPECT_FALSE(host().memory.IsCommitted(physical));
  Call("__imp__XamFree", title_block);
  EXPECT_FALSE(host().workspace.Owns(title_block));
  EXPECT_EQ(host().memory.StrayFrees(), strays);
  EXPECT_EQ(host().workspace.StrayFrees(), 0u);
}

TEST_F(SystemInfoTest, XamAllocExDecodesPhysicalAttributes) {
  const uint32_t out = Alloc(4);
  struct Case {
    uint32_t attributes;
    uint32_t page_size, protection, alignment;
  };
  // The top hex digit decides page size and protection. In these cases the next digit gives the
  // alignment as a power of two: 5 means 32 and C means 0x1000, while 0 also ends up as 0x1000.
  const Case cases[] = {
      {0x40000000, 0x10000, 11, 0x1000},
      {0x2C000000, 0x1000, 3, 0x1000},
      {0x05000000, 0x10000, 11, 32},
      {0x10000000, 0x1000, 7, 0x1000},
      {0x30000000, 0x1000, 11, 0x1000},
  };
  for (const Case& c : cases) {
    Write32(out, 0xFFFFFFFF);
    ASSERT_EQ(Call("__imp__XamAllocEx", c.attributes, 0x40000000, 0x100, out), 0u);
    const uint32_t block = Read32(out);
    EXPECT_GE(block, 0xA0000000u);
    // Must hold before the request is dereferenced on the next line.
    ASSERT_TRUE(host().memory.LastPhysicalRequest().has_value());
    EXPECT_EQ(*host().memory.LastPhysicalRequest(),
              (refhost::PhysicalRequest{0x100, c.page_size, c.protection, 0, 0xFFFFFFFF, c.alignment}))
        << std::hex << c.attributes;
    Call("__imp__XamFree", block);
    EXPECT_FALSE(host().memory.IsCommitted(block));
  }
  EXPECT_EQ(Call("__imp__XamAllocEx", 0, 0x40000000, 0x100, 0), 0x80070057u);
  // Without bit 30 in the flags, XamAllocEx is XamAlloc.
  const uint64_t requests = host().memory.PhysicalRequestCount();
  // Here bit 30 is in the attributes, the first argument, where it doesn't select physical memory.
  // The flags are 0, so the title workspace serves the request.
  ASSERT_EQ(Call("__imp__XamAllocEx", 0x40000000, 0, 0x40, out), 0u);
  EXPECT_TRUE(host().workspace.Owns(Read32(out)));
  EXPECT_EQ(Call("__imp__XamAllocEx", 0, 0x20000000, 16, out), 0x8000FFFFu);
  // An unchanged count shows that neither of the two calls above reached the physical allocator.
  EXPECT_EQ(host().memory.PhysicalRequestCount(), requests);
}

TEST_F(SystemInfoTest, XamAllocReportsAFullHeap) {
  const uint32_t out = Alloc(4);
  Write32(out, 0xFFFFFFFF);
  // So close to 4 GiB that rounding the size up to a multiple of 32 in 32-bit arithmetic would
  // wrap to 0. The request must end as out of memory, not as a tiny block.
  EXPECT_EQ(Call("__imp__XamAlloc", 0, 0xFFFFFFF0u, out), 0x8007000Eu);
  EXPECT_EQ(Read32(out), 0u);
  EXPECT_TRUE(LogContains("XamAlloc: the title workspace has no room for 0xfffffff0 bytes, flags 0x00000000"));
  EXPECT_EQ(Call("__imp__XamAlloc", 0x04000000, 0xFFFFFFF0u, out), 0x8007000Eu);
  EXPECT_TRUE(LogContains("XamAlloc: the XAM heap has no room for 0xfffffff0 bytes, flags 0x04000000"));
  // The physical path reports a full heap with the same code, but logs its attributes in place of
  // the flags.
  EXPECT_EQ(Call("__imp__XamAllocEx", 0, 0x40000000, 0x7FFFFFFF, out), 0x8007000Eu);
  EXPECT_TRUE(LogContains("XamAllocEx: no physical memory for 0x7fffffff bytes, attributes 0x00000000"));
}

}  // namespace
}  // namespace orb::testkit
