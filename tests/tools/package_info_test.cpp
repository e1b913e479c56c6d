// `orbxam-host package info` on a package whose texts hold terminal control characters: the
// host binary run as a user runs it, on a package built by the test kit's writer.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include "testkit/stfs_writer.h"
#include "testkit/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// stdout of `orbxam-host package info FILE` (stderr discarded) and the exit status.
std::pair<int, std::string> PackageInfo(const fs::path& package) {
  const std::string command = std::string(ORBXAM_HOST_PATH) + " package info '" + package.string() + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, {}};
  std::string out;
  std::array<char, 4096> chunk;
  size_t n;
  while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) out.append(chunk.data(), n);
  const int raw = pclose(pipe);
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, out};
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

  const auto [status, out] = PackageInfo(package);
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
