// Removing trees by host path: everything below goes, links go themselves and never what they
// point to, and the path may end in a separator or be a link itself.
#include "base/platform/remove_tree.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "testkit/host_links.h"
#include "testkit/temp_dir.h"

namespace orb::platform {
namespace {

namespace fs = std::filesystem;

// The error of a failed removal, 0 when it succeeded.
int ErrorOf(const SysResult<uint64_t>& result) { return result ? 0 : result.error(); }

void Touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

class RemoveTreeTest : public ::testing::Test {
 protected:
  testkit::TempDir temp_{"orbxam-remove-tree"};
  fs::path dir_ = temp_.path();
};

TEST_F(RemoveTreeTest, RemovesEverythingBelowAndCountsIt) {
  Touch(dir_ / "tree" / "a" / "b" / "file");
  Touch(dir_ / "tree" / "top");
  fs::create_directories(dir_ / "tree" / "empty");
  const auto removed = RemoveTree(dir_ / "tree/");  // a trailing separator names the directory
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, 6u);  // tree, a, b, file, top, empty
  EXPECT_FALSE(fs::exists(dir_ / "tree"));
  EXPECT_TRUE(fs::exists(dir_));

  Touch(dir_ / "single");
  EXPECT_EQ(RemoveTree(dir_ / "single").value_or(0), 1u);
  EXPECT_EQ(ErrorOf(RemoveTree(dir_ / "single")), ENOENT);
  EXPECT_EQ(ErrorOf(RemoveTree(dir_ / "missing" / "below")), ENOENT);
  EXPECT_EQ(ErrorOf(RemoveTree(dir_ / "..")), EINVAL);
  EXPECT_TRUE(fs::exists(dir_));
}

TEST_F(RemoveTreeTest, LinksGoThemselvesAndWhatTheyPointToStays) {
  Touch(dir_ / "outside" / "deep" / "kept");
  Touch(dir_ / "outside" / "kept-file");
  fs::create_directories(dir_ / "tree");
  if (const std::string why = testkit::SymlinksUnavailableIn(dir_); !why.empty()) GTEST_SKIP() << why;
  ASSERT_FALSE(testkit::MakeSymlink(dir_ / "outside", dir_ / "tree" / "to-dir", true));
  ASSERT_FALSE(testkit::MakeSymlink(dir_ / "outside" / "kept-file", dir_ / "tree" / "to-file", false));
  ASSERT_FALSE(testkit::MakeSymlink(dir_ / "outside", dir_ / "link-itself", true));
  EXPECT_EQ(RemoveTree(dir_ / "tree").value_or(0), 3u);
  EXPECT_EQ(RemoveTree(dir_ / "link-itself").value_or(0), 1u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "tree")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "link-itself")));
  EXPECT_TRUE(fs::exists(dir_ / "outside" / "deep" / "kept"));
  EXPECT_TRUE(fs::exists(dir_ / "outside" / "kept-file"));
}

}  // namespace
}  // namespace orb::platform
