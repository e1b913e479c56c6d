// The random-call harness over the whole export table, bounded: a fixed seed and a few
// thousand calls, each worker resuming after a call that faulted on guest memory.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "fuzz/export_fuzzer.h"
#include "fuzz/fuzz_campaign.h"
#include "testkit/title_fixture.h"

namespace orb::fuzz {
namespace {

CampaignOptions Options(const testkit::TempDir& scratch) {
  CampaignOptions options;
  options.worker = ORBXAM_FUZZ_WORKER_PATH;
  options.scratch = scratch.path();
  options.worker_limit = std::chrono::seconds(90);
  return options;
}

// 3000 calls of one seed, in sixty parts that run side by side (the stream resumes anywhere):
// a part is a second or two even where every guest fault costs a new worker process (under
// Wine). Longer campaigns are build/default/bench/export_fuzz.
constexpr uint64_t kSeed = 0x5EED0001;
constexpr uint64_t kPartCalls = 50;
constexpr uint64_t kParts = 60;

class ExportFuzzPartTest : public ::testing::TestWithParam<uint64_t> {};

TEST_P(ExportFuzzPartTest, RandomCallsIntoEveryExportNeverCrashHangOrThrow) {
  testkit::TempDir scratch;
  CampaignOptions options = Options(scratch);
  options.seed = kSeed;
  options.first_call = GetParam() * kPartCalls;
  options.calls = kPartCalls;
  const CampaignReport report = RunCampaign(options);
  EXPECT_TRUE(report.failures.empty()) << report.Describe();
  EXPECT_EQ(report.calls_run, options.calls) << report.Describe();
  ASSERT_GT(report.export_count, 0u) << report.Describe();
  // Every export the part's calls name was called; most calls came back with a result.
  std::set<size_t> named;
  for (uint64_t i = options.first_call; i < options.first_call + options.calls; ++i) {
    named.insert(ExportForCall(kSeed, i, report.export_count));
  }
  EXPECT_EQ(report.exports_called, named.size()) << report.Describe();
  EXPECT_GT(report.returned, options.calls / 2) << report.Describe();
}

INSTANTIATE_TEST_SUITE_P(Parts, ExportFuzzPartTest, ::testing::Range(uint64_t{0}, kParts));

TEST(ExportFuzzTest, AWorkerThatDoesNotEndWellIsAFailureWithItsCommand) {
  testkit::TempDir scratch;
  CampaignOptions options = Options(scratch);
#if defined(_WIN32)
  // A batch file that fails, run by the command interpreter as Windows runs one.
  options.worker = scratch.path() / "false.cmd";
  std::ofstream(options.worker) << "@exit /b 1\r\n";
#else
  options.worker = "/bin/false";
#endif
  options.calls = 3;
  const CampaignReport report = RunCampaign(options);
  ASSERT_FALSE(report.failures.empty());
  EXPECT_NE(report.failures.front().find("exited with status 1"), std::string::npos) << report.Describe();
  EXPECT_NE(report.failures.front().find("--seed 1 --from 0 --calls 3"), std::string::npos) << report.Describe();
  // Each failed worker still moves the stream on: the campaign ends.
  EXPECT_EQ(report.calls_run, 3u);
}

TEST(ExportFuzzTest, EachRoundOfTableSizeCallsEveryExportOnce) {
  for (const size_t count : {size_t{1}, size_t{7}, size_t{231}}) {
    for (const uint64_t round : {uint64_t{0}, uint64_t{5}}) {
      std::set<size_t> seen;
      for (uint64_t i = round * count; i < (round + 1) * count; ++i) {
        const size_t picked = ExportForCall(42, i, count);
        ASSERT_LT(picked, count);
        seen.insert(picked);
      }
      EXPECT_EQ(seen.size(), count) << "table of " << count << ", round " << round;
    }
  }
  // Rounds are shuffled differently.
  EXPECT_NE(ExportForCall(42, 0, 231) == ExportForCall(42, 231, 231) &&
                ExportForCall(42, 1, 231) == ExportForCall(42, 232, 231),
            true);
}

}  // namespace
}  // namespace orb::fuzz
