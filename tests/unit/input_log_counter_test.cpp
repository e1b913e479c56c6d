// The XamInputGetState log counter, on a state of our own whose counter we can set.
#include <gtest/gtest.h>

#include <climits>

#include "module/export_registry.h"
#include "module/xam_state.h"
#include "refhost/scripted_input.h"
#include "testkit/title_fixture.h"

namespace orb::testkit {
namespace {

class InputLogCounterTest : public TitleFixture {
 protected:
  static xam::GuestThunk Export(std::string_view name) {
    for (const xam::ExportEntry& entry : xam::BuildExportTable()) {
      if (entry.view() == name) return entry.thunk;
    }
    return nullptr;
  }
};

// A title that runs long enough to call XamInputGetState 2^31 times must not start logging
// every call again.
TEST_F(InputLogCounterTest, TheCounterNeverWrapsRoundToLogAgain) {
  refhost::ScriptedInputSystem input;
  ASSERT_TRUE(input.Connect(0, {.sub_type = 1}));
  xam::XamState state(host().KernelInterfaces(content_root()));
  state.input_system = &input;
  state.get_state_log_count = INT32_MAX;
  xam::PublishState(&state);
  const xam::GuestThunk thunk = Export("__imp__XamInputGetState");
  ASSERT_NE(thunk, nullptr);
  for (int i = 0; i < 3; ++i) {
    xam::GuestContext context{};
    context.r3 = 0;
    thunk(&context, Host(0));
    EXPECT_EQ(context.r3, 0u);
  }
  xam::PublishState(nullptr);
  EXPECT_TRUE(LogLines("XamInputGetState called").empty());
  EXPECT_GT(state.get_state_log_count.load(), 5);
}

}  // namespace
}  // namespace orb::testkit
