// The XNet lookup blocks on a host whose allocator hands out memory as it was left: the
// module's own copy runs on a state of our own whose guest memory fills every new block with
// stale bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string_view>

#include "module/xam_state.h"
#include "testkit/title_fixture.h"
#include "unit/unit_host.h"

namespace orb::testkit {
namespace {

class StaleGuestMemory final : public ForwardingGuestMemory {
 public:
  using ForwardingGuestMemory::ForwardingGuestMemory;
  uint32_t Allocate(uint32_t size, uint32_t alignment, uint32_t flags) override {
    const uint32_t address = inner_.Allocate(size, alignment, flags);
    if (address != 0) std::memset(inner_.GetMembase() + address, 0xAB, size);
    return address;
  }
};

class XNetLookupBlockTest : public TitleFixture {};

TEST_F(XNetLookupBlockTest, BlocksReadNoStaleCountsOrAddresses) {
  StaleGuestMemory stale(host().memory);
  xam::XAMKernelInterfaces kernel = host().KernelInterfaces(content_root());
  kernel.guest_memory = &stale;
  xam::XamState state(kernel);
  xam::PublishState(&state);
  const uint32_t out = Alloc(4);
  struct Case {
    const char* lookup;
    uint32_t size;
    uint32_t first_word;
  };
  for (const Case& c : {Case{"__imp__NetDll_XNetDnsLookup", 40, 1}, Case{"__imp__NetDll_XNetQosServiceLookup", 32, 0}}) {
    const xam::GuestThunk thunk = UnitExport(c.lookup);
    ASSERT_NE(thunk, nullptr);
    xam::GuestContext context{};
    context.r3 = 1;
    context.r6 = out;
    thunk(&context, Host(0));
    EXPECT_EQ(context.r3, 0u);
    const uint32_t block = Read32(out);
    ASSERT_NE(block, 0u);
    EXPECT_EQ(Read32(block), c.first_word) << c.lookup;
    for (uint32_t offset = 4; offset < c.size; ++offset) {
      EXPECT_EQ(Host(block)[offset], 0) << c.lookup << " byte " << offset;
    }
  }
  xam::PublishState(nullptr);
}

}  // namespace
}  // namespace orb::testkit
