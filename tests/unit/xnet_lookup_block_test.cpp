// The XNet lookup blocks on a host whose allocator hands out memory as it was left: the
// module's own copy runs on a state of our own whose guest memory fills every new block with
// stale bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string_view>

#include "module/export_registry.h"
#include "module/xam_state.h"
#include "testkit/title_fixture.h"

namespace orb::testkit {
namespace {

class StaleGuestMemory final : public kernel::IGuestMemory {
 public:
  explicit StaleGuestMemory(kernel::IGuestMemory& inner) : inner_(inner) {}
  uint32_t Allocate(uint32_t size, uint32_t alignment, uint32_t flags) override {
    const uint32_t address = inner_.Allocate(size, alignment, flags);
    if (address != 0) std::memset(inner_.GetMembase() + address, 0xAB, size);
    return address;
  }
  void Free(uint32_t address, uint32_t flags) override { inner_.Free(address, flags); }
  bool IsCommitted(uint32_t address) override { return inner_.IsCommitted(address); }
  uint32_t AllocatePhysical(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f) override {
    return inner_.AllocatePhysical(a, b, c, d, e, f);
  }
  uint8_t* GetMembase() override { return inner_.GetMembase(); }
  uint32_t QueryBlockSize(uint32_t address) override { return inner_.QueryBlockSize(address); }
  bool IsRangeCommitted(uint32_t address, uint64_t size) override { return inner_.IsRangeCommitted(address, size); }
  bool WriteCommitted(uint32_t address, const void* data, uint32_t size) override {
    return inner_.WriteCommitted(address, data, size);
  }

 private:
  kernel::IGuestMemory& inner_;
};

class XNetLookupBlockTest : public TitleFixture {
 protected:
  static xam::GuestThunk Export(std::string_view name) {
    for (const xam::ExportEntry& entry : xam::BuildExportTable()) {
      if (entry.view() == name) return entry.thunk;
    }
    return nullptr;
  }
};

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
    const xam::GuestThunk thunk = Export(c.lookup);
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
