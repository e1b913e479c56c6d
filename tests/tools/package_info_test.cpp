// `orbxam-host package info` on a package whose texts hold terminal control characters: the
// host binary run as a user runs it, on a package built by the test kit's writer.
#include <gtest/gtest.h>

#include <string>

#include "testkit/stfs_writer.h"
#include "testkit/temp_dir.h"
#include "tools/host_process.h"

namespace {

namespace fs = std::filesystem;

// stdout of `orbxam-host package info FILE` and the exit status.
std::pair<int, std::string> PackageInfo(const fs::path& package, const fs::path& dir) {
  const auto run = orb::testkit::host_process::RunHost({"package", "info", package.string()}, dir);
  return {run.status, run.out};
}

TEST(PackageInfo, ControlCharactersInTheTextsAreEscaped) {
  orb::testkit::TempDir dir;
  orb::testkit::StfsPlan plan;
  plan.files = {{"a.bin", {1, 2, 3}}};
  plan.display_names = {u"Save\x1b[2J", u"Bell\x07"};
  plan.descriptions = {u"line\rover"};
  plan.publisher = u"Pub\x1b]0;title\x07";
  plan.title_name = u"Tab\there \"quoted\"";
  const fs::path package = dir.path() / "texts.bin";
  orb::testkit::BuildStfs(plan).WriteTo(package);

  const auto [status, out] = PackageInfo(package, dir.path());
  ASSERT_EQ(status, 0) << out;
  for (const unsigned char c : out) {
    EXPECT_TRUE(c == '\n' || (c >= 0x20 && c != 0x7F)) << "raw control byte 0x" << std::hex << int{c} << " in\n" << out;
  }
  for (const char* line : {"display name [1 English]: Save\\x1B[2J\n", "display name [2 Japanese]: Bell\\x07\n",
                           "description [1 English]: line\\x0Dover\n", "publisher: Pub\\x1B]0;title\\x07\n",
                           "title name: Tab\\x09here \\x22quoted\\x22\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "in:\n" << out;
  }
}

}  // namespace
