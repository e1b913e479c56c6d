// The runtime settings record and the per-title state's tracked allocations.
#include <gtest/gtest.h>

#include <atomic>

#include "module/runtime_settings.h"
#include "module/xam_state.h"
#include "refhost/settings_registry.h"
#include "testkit/title_fixture.h"
#include "unit/unit_host.h"

namespace orb::testkit {
namespace {

// The record itself, on a registry of our own.
TEST(RuntimeSettingsRecord, FailedLoadKeepsThePreviousPointersAndClearForgetsThem) {
  refhost::SettingsRegistry registry;
  registry.RegisterKernelDefaults();
  ASSERT_TRUE(registry.Set("kernel.fake_xbox_live", true));
  ASSERT_TRUE(registry.Set("kernel.xam_message_log", true));
  ASSERT_TRUE(xam::LoadRuntimeSettings(registry));
  // A copy of the record, taken so that the pointers can be compared after the failed load.
  const xam::RuntimeSettings before = xam::Settings();
  EXPECT_TRUE(xam::FakeXboxLive());
  // The test never sets the country; 103 comes from the registered defaults.
  EXPECT_EQ(xam::UserCountry(), 103);

  refhost::SettingsRegistry lacking;
  lacking.RegisterKernelDefaults();
  ASSERT_TRUE(lacking.Unregister("kernel.xam_message_log"));
  EXPECT_FALSE(xam::LoadRuntimeSettings(lacking));
  // The lacking registry does have this setting, so a loader that stored pointers as it found them
  // would have changed it before failing. A load must replace the whole record or none of it.
  EXPECT_EQ(xam::Settings().headless, before.headless);
  EXPECT_EQ(xam::Settings().xam_message_log, before.xam_message_log);
  EXPECT_TRUE(xam::MessageLogEnabled());

  // Values are read at each use.
  ASSERT_TRUE(registry.Set("kernel.fake_xbox_live", false));
  // No second load happens in between: the reader follows the stored pointer to the registry's
  // current value.
  EXPECT_FALSE(xam::FakeXboxLive());

  // The record points into a registry that is local to this test, so it is cleared before that
  // registry ends. Afterwards the readers fall back to false or an empty string.
  xam::ClearRuntimeSettings();
  EXPECT_FALSE(xam::FakeXboxLive());
  EXPECT_FALSE(xam::NetLogEnabled());
  EXPECT_FALSE(xam::MessageLogEnabled());
  EXPECT_EQ(xam::UserNameOverride(), "");
}

class StateTest : public TitleFixture {};

// A guest memory that counts what the state asks of it.
class CountingGuestMemory final : public ForwardingGuestMemory {
 public:
  using ForwardingGuestMemory::ForwardingGuestMemory;
  void Free(uint32_t address, uint32_t flags) override {
    ++frees;
    // Counting does not replace the real free; the IsCommitted checks need the memory to be
    // released.
    inner_.Free(address, flags);
  }
  std::atomic<int> frees{0};
};

TEST_F(StateTest, TeardownFreesEveryTrackedAllocationThroughTheHost) {
  CountingGuestMemory counting(host().memory);
  xam::XAMKernelInterfaces kernel = host().KernelInterfaces(content_root());
  // Has to be replaced before the state is built from these interfaces.
  kernel.guest_memory = &counting;
  uint32_t blocks[3];
  {
    // The inner scope makes the state's destructor run before the final count is read, while the
    // counting memory is still alive.
    xam::XamState state(kernel);
    for (uint32_t& block : blocks) {
      block = state.AllocateTracked(0x2000);
      ASSERT_NE(block, 0u);
      EXPECT_TRUE(host().memory.IsCommitted(block));
    }
    EXPECT_FALSE(state.FreeTracked(0x12345000));  // untracked: no host call
    EXPECT_EQ(counting.frees, 0);
    EXPECT_TRUE(state.FreeTracked(blocks[0]));
    EXPECT_EQ(counting.frees, 1);
    EXPECT_FALSE(state.FreeTracked(blocks[0]));  // once only
    blocks[0] = state.AllocateTracked(16);
  }
  // One explicit free plus three at teardown: the two untouched blocks and the 16-byte one that
  // took the first slot.
  EXPECT_EQ(counting.frees, 4);
  for (uint32_t block : blocks) EXPECT_FALSE(host().memory.IsCommitted(block));
}

}  // namespace
}  // namespace orb::testkit
