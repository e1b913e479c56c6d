// XNet through the export table: the console's own address, conversions, start-up parameters
// and the lookup blocks.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sched.h>
#endif

#include <cstring>
#include <thread>
#include <vector>

#include "testkit/title_fixture.h"

namespace orb::testkit {
namespace {

// Calls the XNet exports by name through the title fixture and checks what comes back: the return
// value, the bytes left in guest memory, the state of an event, and in places a log line. A
// typical test allocates guest blocks, fills them with a marker such as 0x5A or 0xEE, makes the
// call and compares, so a missing write and a write that runs too far both show. Settings such as
// the fake online mode are made before the call they influence. Address blocks are 36 bytes: the
// address at 0, the online address at 4 and the port at 8.
constexpr uint32_t kXnAddrSize = 36;

class XNetTest : public TitleFixture {
 protected:
  // Takes a copy in memory order, so addresses compare byte by byte as they lie in guest memory
  // and a later call cannot change what was read.
  std::vector<uint8_t> Bytes(uint32_t address, size_t size) {
    return std::vector<uint8_t>(Host(address), Host(address) + size);
  }
};

TEST_F(XNetTest, OfflineConsoleSitsAtTheLoopbackAddress) {
  const uint32_t addr = Alloc(kXnAddrSize);
  // With the block pre-filled, the zero checks below prove that the call wrote those fields; an
  // untouched one would still hold 0x5A.
  std::memset(Host(addr), 0x5A, kXnAddrSize);
  SetSetting("kernel.net_log", true);
  EXPECT_EQ(Call("__imp__NetDll_XNetGetTitleXnAddr", 1, addr), 4u);
  EXPECT_EQ(Bytes(addr, 4), (std::vector<uint8_t>{127, 0, 0, 1}));
  EXPECT_EQ(Read32(addr + 4), 0u);
  EXPECT_EQ(Read16(addr + 8), 0u);
  EXPECT_EQ(Bytes(addr + 10, 6), std::vector<uint8_t>(6, 0xCC));
  EXPECT_EQ(Bytes(addr + 16, 20), std::vector<uint8_t>(20, 0));
  // The log prints the address as a little-endian word, so the bytes 127, 0, 0, 1 appear as
  // 0100007F.
  EXPECT_TRUE(LogContains("[xam] warning: [net] XNetGetTitleXnAddr -> ina=0100007F online=00000000 port=0"));
  EXPECT_EQ(Call("__imp__NetDll_XNetGetEthernetLinkStatus", 1), 0u);
}

TEST_F(XNetTest, OnlineConsoleReportsItsLanAddressOnTheSystemLinkPort) {
  SetSetting("kernel.fake_xbox_live", true);
  const uint32_t addr = Alloc(kXnAddrSize);
  EXPECT_EQ(Call("__imp__NetDll_XNetGetTitleXnAddr", 1, addr), 0xE4u);
  // The LAN address depends on the machine running the test, so it is checked only for being
  // nonzero and for being the same in both address fields.
  EXPECT_NE(Read32(addr), 0u);
  EXPECT_EQ(Bytes(addr, 4), Bytes(addr + 4, 4));
  EXPECT_EQ(Read16(addr + 8), 3074u);
  EXPECT_EQ(Bytes(addr + 10, 6), std::vector<uint8_t>(6, 0xCC));
  std::vector<uint8_t> online(20, 0);
  // Index 16 of this tail is offset 32 of the block, the one byte of the tail that must be 1.
  online[16] = 1;
  EXPECT_EQ(Bytes(addr + 16, 20), online);
  EXPECT_EQ(Call("__imp__NetDll_XNetGetEthernetLinkStatus", 1), 0x0Bu);
  // A null XNADDR is not written through.
  EXPECT_EQ(Call("__imp__NetDll_XNetGetTitleXnAddr", 1, 0), 0xE4u);
}

// On a thread moved into a network namespace of its own (only a loopback that is down), the
// probe finds no route and the console falls back to the loopback address.
TEST_F(XNetTest, OnlineConsoleWithoutANetworkFallsBackToLoopback) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a network namespace of its own (CLONE_NEWNET), which Windows has not";
#else
  SetSetting("kernel.fake_xbox_live", true);
  const uint32_t addr = Alloc(kXnAddrSize);
  bool isolated = false;
  // unshare moves just the calling thread into the new namespace, so the call is made on a thread
  // of its own and the test's thread keeps its network.
  std::thread probe([&] {
    if (unshare(CLONE_NEWNET) != 0) return;
    isolated = true;
    xam::GuestContext context{};
    // The registers are filled by hand here: r3 carries the first argument in and the result out,
    // r4 the guest address.
    context.r3 = 1;
    context.r4 = addr;
    CallContext("__imp__NetDll_XNetGetTitleXnAddr", context);
    EXPECT_EQ(context.r3, 0xE4u);
  });
  probe.join();
  // The skip sits in the test body, after the join, because GTEST_SKIP returns from the function
  // it is written in; inside the lambda it would end just the thread.
  if (!isolated) GTEST_SKIP() << "no rights to create a network namespace here";
  EXPECT_EQ(Bytes(addr, 8), (std::vector<uint8_t>{127, 0, 0, 1, 127, 0, 0, 1}));
  EXPECT_EQ(Read16(addr + 8), 3074u);
#endif
}

TEST_F(XNetTest, DebugAddressIsZeroed) {
  const uint32_t addr = Alloc(kXnAddrSize);
  std::memset(Host(addr), 0x77, kXnAddrSize);
  EXPECT_EQ(Call("__imp__NetDll_XNetGetDebugXnAddr", 1, addr), 1u);
  EXPECT_EQ(Bytes(addr, kXnAddrSize), std::vector<uint8_t>(kXnAddrSize, 0));
  EXPECT_EQ(Call("__imp__NetDll_XNetGetDebugXnAddr", 1, 0), 1u);
}

TEST_F(XNetTest, StartupParametersReadBackThroughGetOpt) {
  const uint32_t params = Alloc(16);
  // Thirteen different values, 0x40 to 0x4C, so a shifted or reordered copy cannot compare equal.
  for (uint32_t i = 0; i < 13; ++i) Host(params)[i] = static_cast<uint8_t>(0x40 + i);
  EXPECT_EQ(Call("__imp__NetDll_XNetStartup", 1, params), 0u);
  // Starting up again without parameters must succeed and keep the earlier ones, since the
  // read-back below still expects the first block.
  EXPECT_EQ(Call("__imp__NetDll_XNetStartup", 1, 0), 0u);

  const uint32_t value = Alloc(16);
  const uint32_t size = Alloc(4);
  std::memset(Host(value), 0xEE, 16);
  // One byte short of the 13 needed: the call fails, reports 13 through the size and leaves the
  // value untouched. The next call then succeeds with the size the failure left behind.
  Write32(size, 12);
  EXPECT_EQ(Call("__imp__NetDll_XNetGetOpt", 1, 1, value, size), 10040u);
  EXPECT_EQ(Read32(size), 13u);
  EXPECT_EQ(Host(value)[0], 0xEE);
  EXPECT_EQ(Call("__imp__NetDll_XNetGetOpt", 1, 1, value, size), 0u);
  EXPECT_EQ(Bytes(value, 13), Bytes(params, 13));
  EXPECT_EQ(Host(value)[13], 0xEE);
  EXPECT_EQ(Read32(size), 13u);

  EXPECT_EQ(Call("__imp__NetDll_XNetGetOpt", 1, 2, value, size), 10022u);
  EXPECT_TRUE(LogContains("[xam] error: unimplemented: NetDll_XNetGetOpt: option 2"));
  EXPECT_EQ(Call("__imp__NetDll_XNetGetOpt", 1, 1, value, 0), 10014u);
  EXPECT_EQ(Call("__imp__NetDll_XNetGetOpt", 1, 1, 0, size), 10014u);
  EXPECT_EQ(Call("__imp__NetDll_XNetCleanup", 1), 0u);
}

TEST_F(XNetTest, XnAddrToInAddrPrefersTheOnlineAddress) {
  struct Case {
    std::vector<uint8_t> ina, online;
    std::vector<uint8_t> expected;
  };
  const Case cases[] = {
      {{10, 0, 0, 5}, {0, 0, 0, 0}, {10, 0, 0, 5}},
      {{10, 0, 0, 5}, {10, 0, 0, 9}, {10, 0, 0, 9}},
      {{0, 0, 0, 0}, {0, 0, 0, 0}, {127, 0, 0, 1}},
  };
  const uint32_t addr = Alloc(kXnAddrSize);
  const uint32_t out = Alloc(4);
  SetSetting("kernel.net_log", true);
  for (const Case& c : cases) {
    std::memset(Host(addr), 0, kXnAddrSize);
    std::memcpy(Host(addr), c.ina.data(), 4);
    std::memcpy(Host(addr + 4), c.online.data(), 4);
    // Resetting the output keeps the result of the previous case from passing for this one.
    Write32(out, 0xFFFFFFFF);
    EXPECT_EQ(Call("__imp__NetDll_XNetXnAddrToInAddr", 1, addr, 0, out), 0u);
    EXPECT_EQ(Bytes(out, 4), c.expected);
  }
  EXPECT_TRUE(LogContains("[net] XNetXnAddrToInAddr -> 10.0.0.9"));
  Write32(out, 0xFFFFFFFF);
  // A null block counts as having no address and gives loopback with result 0, whereas a null
  // output is refused with 1.
  EXPECT_EQ(Call("__imp__NetDll_XNetXnAddrToInAddr", 1, 0, 0, out), 0u);
  EXPECT_EQ(Bytes(out, 4), (std::vector<uint8_t>{127, 0, 0, 1}));
  EXPECT_EQ(Call("__imp__NetDll_XNetXnAddrToInAddr", 1, addr, 0, 0), 1u);
}

// The text is the address given, cut to the buffer with its terminating 0; r3 is left alone.
TEST_F(XNetTest, InAddrToStringFormatsTheAddressWithinTheBuffer) {
  struct Case {
    uint32_t size;
    const char* text;
  };
  // The full text has 15 characters and fits 16 bytes with its 0; 8 bytes leave room for 7,
  // "192.168"; 1 byte holds the 0 alone.
  const Case cases[] = {{16, "192.168.100.254"}, {8, "192.168"}, {1, ""}};
  const uint32_t buffer = Alloc(32);
  for (const Case& c : cases) {
    std::memset(Host(buffer), 0x7E, 32);
    EXPECT_EQ(Call("__imp__NetDll_XNetInAddrToString", 0x1234, 0xC0A864FE, buffer, c.size), 0x1234u);
    EXPECT_EQ(ReadString(buffer), c.text);
    EXPECT_EQ(Host(buffer)[c.size], 0x7E) << "written past the buffer of " << c.size;
  }
  std::memset(Host(buffer), 0x7E, 32);
  // With size 0 there is no room even for the terminator, so nothing may be written.
  Call("__imp__NetDll_XNetInAddrToString", 1, 0x7F000001, buffer, 0);
  EXPECT_EQ(Host(buffer)[0], 0x7E);
}

TEST_F(XNetTest, RandomBytesDifferFromDrawToDraw) {
  const uint32_t a = Alloc(32);
  const uint32_t b = Alloc(32);
  std::memset(Host(a), 0, 32);
  std::memset(Host(b), 0, 32);
  EXPECT_EQ(Call("__imp__NetDll_XNetRandom", 1, a, 16), 0u);
  EXPECT_EQ(Call("__imp__NetDll_XNetRandom", 1, b, 16), 0u);
  EXPECT_NE(Bytes(a, 16), Bytes(b, 16));
  EXPECT_NE(Bytes(a, 16), std::vector<uint8_t>(16, 0xBB));
  // Only 16 of the 32 bytes were asked for; the rest must stay zero.
  EXPECT_EQ(Bytes(a + 16, 16), std::vector<uint8_t>(16, 0));
  EXPECT_EQ(Call("__imp__NetDll_XNetRandom", 1, 0, 0), 0u);
  EXPECT_EQ(Call("__imp__NetDll_XNetRandom", 1, 0, 16), 10014u);
  // 0xFFFFFFF0 + 0x20 is 0x100000010, past the end of the 32-bit guest space, so the range is
  // refused.
  EXPECT_EQ(Call("__imp__NetDll_XNetRandom", 1, 0xFFFFFFF0u, 0x20), 10014u);
}

TEST_F(XNetTest, LookupsCompleteAtOnceWithEmptyBlocks) {
  auto event = host().objects.CreateEvent(true, false);
  ASSERT_TRUE(event);
  const uint32_t out = Alloc(4);
  EXPECT_EQ(Call("__imp__NetDll_XNetDnsLookup", 1, 0, *event, out), 0u);
  EXPECT_EQ(host().objects.IsEventSet(*event).value_or(false), true);
  const uint32_t dns = Read32(out);
  ASSERT_NE(dns, 0u);
  EXPECT_EQ(dns % 32, 0u);
  EXPECT_EQ(Read32(dns), 1u);      // iStatus
  EXPECT_EQ(Read32(dns + 4), 0u);  // no address
  EXPECT_EQ(Call("__imp__NetDll_XNetDnsRelease", 1, dns), 0u);
  EXPECT_EQ(host().memory.QueryBlockSize(dns), 0u);
  EXPECT_EQ(Call("__imp__NetDll_XNetDnsRelease", 1, 0), 0xC000000Du);

  // The event is manual-reset and stays set after the first lookup; without this reset the next
  // check would pass on the old signal.
  ASSERT_TRUE(host().objects.ResetEvent(*event));
  EXPECT_EQ(Call("__imp__NetDll_XNetQosServiceLookup", 1, 0, *event, out), 0u);
  EXPECT_EQ(host().objects.IsEventSet(*event).value_or(false), true);
  const uint32_t qos = Read32(out);
  ASSERT_NE(qos, 0u);
  EXPECT_EQ(Read32(qos), 0u);
  EXPECT_EQ(Read32(qos + 4), 0u);
  EXPECT_EQ(Call("__imp__NetDll_XNetQosRelease", 1, qos), 0u);
  EXPECT_EQ(Call("__imp__NetDll_XNetQosRelease", 1, 0), 0xC000000Du);

  // Without an output only the event is set; a handle that is no event is left alone.
  ASSERT_TRUE(host().objects.ResetEvent(*event));
  EXPECT_EQ(Call("__imp__NetDll_XNetDnsLookup", 1, 0, *event, 0), 0u);
  EXPECT_EQ(host().objects.IsEventSet(*event).value_or(false), true);
  EXPECT_EQ(Call("__imp__NetDll_XNetQosServiceLookup", 1, 0, 0x7777, 0), 0u);
  EXPECT_EQ(Call("__imp__NetDll_XNetQosListen", 1, 0, 0, 0), 0x65Bu);
  EXPECT_EQ(Call("__imp__NetDll_XNetSetSystemLinkPort", 1, 3074), 1u);
  EXPECT_EQ(Call("__imp__NetDll_XNetXnAddrToMachineId", 1, 0, 0), 1u);
  EXPECT_EQ(Call("__imp__NetDll_XNetInAddrToXnAddr", 1, 0, 0, 0), 1u);
}

}  // namespace
}  // namespace orb::testkit
