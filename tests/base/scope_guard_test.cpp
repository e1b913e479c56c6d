/*
 * Pins down when a guard runs its callable: at scope exit, at once when another guard replaces it,
 * or not at all after a dismissal, with moves handing on the single pending call.
 */
#include "base/scope_guard.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using orb::ScopeGuard;

TEST(ScopeGuard, RunsOnceWhenDestroyedEvenAfterMoves) {
  int runs = 0;
  {
    ScopeGuard a([&] { ++runs; });
    EXPECT_TRUE(a);
    ScopeGuard b(std::move(a));
    EXPECT_FALSE(a);
    ScopeGuard c(std::move(b));
    EXPECT_EQ(runs, 0);
  }
  EXPECT_EQ(runs, 1);
}

TEST(ScopeGuard, AssignmentRunsTheReplacedCallableAtOnce) {
  std::string log;
  {
    ScopeGuard guard([&] { log += "first "; });
    guard = ScopeGuard([&] { log += "second "; });
    EXPECT_EQ(log, "first ");
    ScopeGuard& same = guard;
    guard = std::move(same);  // self-assignment keeps the callable
    EXPECT_EQ(log, "first ");
    ScopeGuard empty;
    empty = std::move(guard);  // replacing an empty guard runs nothing
    EXPECT_EQ(log, "first ");
  }
  EXPECT_EQ(log, "first second ");
}

TEST(ScopeGuard, DismissForgetsTheCallable) {
  int runs = 0;
  {
    ScopeGuard guard([&] { ++runs; });
    guard.Dismiss();
    EXPECT_FALSE(guard);
    // A dismissed guard can be armed again; a total of 10, not 11, shows the first callable stayed
    // forgotten.
    guard = ScopeGuard([&] { runs += 10; });
  }
  EXPECT_EQ(runs, 10);
}

}  // namespace
