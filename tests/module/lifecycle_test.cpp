// The title lifecycle: state construction, publication and teardown.
#include <gtest/gtest.h>

#include "testkit/title_fixture.h"

namespace orb::testkit {
namespace {

class LifecycleTest : public TitleFixture {
 protected:
  std::pair<uint32_t, uint32_t> VideoSize() {
    const uint32_t mode = Alloc(48);
    Call("__imp__XGetVideoMode", mode);
    return {Read32(mode), Read32(mode + 4)};
  }
};

TEST_F(LifecycleTest, StartingTwicePublishesTheNewStateBeforeTheOldOneGoes) {
  refhost::TitleOptions options = DefaultOptions();
  options.video = {1920, 1080, 50.0f};
  // The session stops the running title first; drive the lifecycle directly instead so the
  // second StartTitle replaces a live state.
  xam::IXAMTitleLifecycle* lifecycle = module().lifecycle();
  ASSERT_TRUE(lifecycle->StartTitle(host().KernelInterfaces(content_root())));
  lifecycle->AttachHostSystems(nullptr, nullptr, options.video);
  EXPECT_EQ(VideoSize(), std::make_pair(1920u, 1080u));
  ASSERT_TRUE(lifecycle->StartTitle(host().KernelInterfaces(content_root())));
  // The first state's teardown did not clear the pointer: the new state answers, with the
  // default mode it was built with.
  EXPECT_EQ(VideoSize(), std::make_pair(1280u, 720u));
  lifecycle->AttachHostSystems(nullptr, nullptr, {640, 480, 60.0f});
  EXPECT_EQ(VideoSize(), std::make_pair(640u, 480u));
}

TEST_F(LifecycleTest, OperationsWithoutATitleDoNothing) {
  StopTitle();
  xam::IXAMTitleLifecycle* lifecycle = module().lifecycle();
  lifecycle->StopTitle();
  lifecycle->DetachHostSystems();
  lifecycle->ShutdownSockets();
  lifecycle->ReleaseApps();
  // Exports still answer without a state; the video mode falls back to the defaults.
  EXPECT_EQ(VideoSize(), std::make_pair(1280u, 720u));
}

TEST_F(LifecycleTest, NullInputSystemIsLoggedOnTheHidCategory) {
  EXPECT_TRUE(LogContains("[hid] warning: no input system is attached, the title sees no pads"));
}

TEST_F(LifecycleTest, AStateThatCannotBeBuiltIsReportedAndThePreviousOneStays) {
  // The host stops offering a kernel interface every export relies on.
  host().factory.Register("orb::kernel::IOverlappedDispatcher", 1, nullptr);
  auto started = module().lifecycle()->StartTitle(host().KernelInterfaces(content_root()));
  host().factory.Register("orb::kernel::IOverlappedDispatcher", 1, &host().overlapped);
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().message.find("orb::kernel::IOverlappedDispatcher"), std::string::npos)
      << started.error().message;
  // The running title's state still answers.
  EXPECT_EQ(VideoSize(), std::make_pair(1280u, 720u));
}

}  // namespace
}  // namespace orb::testkit
