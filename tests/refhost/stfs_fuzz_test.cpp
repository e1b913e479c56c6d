// Random damage to written packages: the reader never crashes or hangs, and never writes
// outside the extraction directory. Fixed seed, bounded in time; bench/stfs_fuzz runs the
// same for longer.
#include "testkit/stfs_fuzz.h"

#include "stfs_test_util.h"

namespace orb::stfs_test {
namespace {

TEST(StfsFuzzTest, RandomDamageIsHandled) {
  TempDir work;
  const auto result = testkit::RunStfsFuzz(20240517, std::chrono::milliseconds(2000), 3000, work.path());
  for (const std::string& failure : result.failures) ADD_FAILURE() << failure;
  // The damage mix must reach the deep names of the reader, not only the header checks.
  EXPECT_GT(result.iterations, 20u);
  EXPECT_GT(result.opened, 0u);
  EXPECT_GT(result.extracted, 0u);
  EXPECT_LT(result.opened, result.iterations);
}

}  // namespace
}  // namespace orb::stfs_test
