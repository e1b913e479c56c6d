/*
 * Checks the per-thread record of held lock ranks by pushing and popping bare rank numbers, with
 * no real locks involved. The fixture installs a handler that collects violation messages, so a
 * test can carry on after a violation and look at what was reported. Ranks left held would carry
 * over to the next test on the same thread, so pushes and pops have to balance.
 */
#include "base/lock_rank.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using namespace orb::platform;

class LockRankTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!LockRankChecksEnabled()) GTEST_SKIP() << "lock rank checks are compiled out";
    SetLockRankViolationHandler([this](std::string_view message) { messages_.emplace_back(message); });
  }
  // The handler captures this fixture, so it has to go before the fixture is destroyed. Null
  // brings back the default handler, which aborts.
  void TearDown() override { SetLockRankViolationHandler(nullptr); }

  std::vector<std::string> messages_;
};

TEST_F(LockRankTest, InOrderAndEqualRanksNest) {
  PushLockRank(0x10);
  PushLockRank(0x20);
  PushLockRank(0x20);
  PushLockRank(0x30);
  PopLockRank(0x30);
  PopLockRank(0x20);
  PushLockRank(0x25);  // still above everything held
  PopLockRank(0x25);
  PopLockRank(0x20);
  PopLockRank(0x10);
  // Releasing out of order is fine as long as each rank is held.
  PushLockRank(0x1);
  PushLockRank(0x2);
  PopLockRank(0x1);
  PopLockRank(0x2);
  EXPECT_EQ(messages_, std::vector<std::string>{});
}

TEST_F(LockRankTest, TakingALowerRankIsReportedWithBothRanks) {
  PushLockRank(0x200);
  PushLockRank(0x300);
  // 0x1F0 is below both held ranks. The message has to name it and 0x300, the highest rank held.
  PushLockRank(0x1F0);
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_NE(messages_[0].find("0x000001F0"), std::string::npos) << messages_[0];
  EXPECT_NE(messages_[0].find("0x00000300"), std::string::npos) << messages_[0];
  // The offending lock is still tracked, so its release matches.
  PopLockRank(0x1F0);
  PopLockRank(0x300);
  PopLockRank(0x200);
  EXPECT_EQ(messages_.size(), 1u);
}

TEST_F(LockRankTest, MoreThanSixtyFourHeldLocksAreReportedAndStayBalanced) {
  // Ranks 0x100 to 0x13F, rising so that their order gives nothing to report.
  for (uint32_t i = 0; i < 64; ++i) PushLockRank(0x100 + i);
  EXPECT_EQ(messages_, std::vector<std::string>{});
  // Above 0x13F, so the number of held locks is the only thing wrong with it.
  PushLockRank(0x1000);  // the 65th
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_NE(messages_[0].find("64 ranked locks"), std::string::npos) << messages_[0];
  PopLockRank(0x1000);
  // The test comes before the decrement, so the body sees 63 down to 0 and the unsigned counter
  // does not wrap inside it.
  for (uint32_t i = 64; i-- > 0;) PopLockRank(0x100 + i);
  EXPECT_EQ(messages_.size(), 1u);
  // Nothing is left over: a low rank can be taken again.
  PushLockRank(0x1);
  PopLockRank(0x1);
  EXPECT_EQ(messages_.size(), 1u);
}

TEST_F(LockRankTest, ReleasingARankNotHeldIsReported) {
  PopLockRank(0x42);
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_NE(messages_[0].find("0x00000042"), std::string::npos) << messages_[0];

  PushLockRank(0x10);
  PushLockRank(0x10);
  PopLockRank(0x10);
  PopLockRank(0x10);
  // Equal ranks are counted one by one: two pushes cover two pops, and this third one is the first
  // without a match.
  PopLockRank(0x10);  // one more than was taken
  ASSERT_EQ(messages_.size(), 2u);
  EXPECT_NE(messages_[1].find("0x00000010"), std::string::npos) << messages_[1];
}

TEST_F(LockRankTest, EachThreadHasItsOwnRanks) {
  PushLockRank(0x500);
  std::thread other([] {
    PushLockRank(0x5);  // lower than what the main thread holds, but nothing here
    PopLockRank(0x5);
  });
  other.join();
  PopLockRank(0x500);
  EXPECT_EQ(messages_, std::vector<std::string>{});
}

TEST_F(LockRankTest, DefaultHandlerPrintsAndAborts) {
  // The threadsafe style runs the test binary anew for the child instead of carrying on from a
  // bare fork, which matters in a program that also starts threads. SetUp runs again there, hence
  // the null handler inside the statement.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SetLockRankViolationHandler(nullptr);
        PushLockRank(0x20);
        PushLockRank(0x10);
      },
      "0x00000010.*0x00000020");
}

TEST(LockRankChecksOff, PushAndPopDoNothing) {
  if (LockRankChecksEnabled()) GTEST_SKIP() << "only meaningful in a build without lock rank checks";
  std::vector<std::string> messages;
  SetLockRankViolationHandler([&](std::string_view message) { messages.emplace_back(message); });
  PushLockRank(0x20);
  PushLockRank(0x10);
  PopLockRank(0x99);
  SetLockRankViolationHandler(nullptr);
  EXPECT_EQ(messages, std::vector<std::string>{});
}

}  // namespace
