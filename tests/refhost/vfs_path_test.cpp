// Guest path text of the virtual file system: splitting, name rules, device path normal
// form, find patterns and FILETIME conversion.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "refhost/vfs_path.h"

namespace orb::refhost::vfs {
namespace {

using Names = std::vector<std::string>;

// Both slashes separate, and runs of them or "." components disappear, so "save:\\\\a//\\b\\"
// gives a and b. ".." is passed through, because resolving it is the job of Normalize. A leading
// separator makes a device path with an empty link; otherwise the link is the text up to and
// including the first colon, in the letter case given.
TEST(VfsPathTest, SplitsPrefixesAndComponents) {
  struct Case {
    std::string path;
    bool device;
    std::string link;
    Names components;
  };
  const Case cases[] = {
      {"game:\\a\\b.txt", false, "game:", {"a", "b.txt"}},
      {"GAME:/a/b.txt", false, "GAME:", {"a", "b.txt"}},
      {"save:", false, "save:", {}},
      {"save:\\", false, "save:", {}},
      {"save:file.dat", false, "save:", {"file.dat"}},
      {"save:\\\\a//\\b\\", false, "save:", {"a", "b"}},
      {"save:\\.\\a\\.\\b", false, "save:", {"a", "b"}},
      {"save:\\a\\..\\b", false, "save:", {"a", "..", "b"}},
      {"\\Device\\Content\\1\\x", true, "", {"Device", "Content", "1", "x"}},
      {"/Device/Content/1", true, "", {"Device", "Content", "1"}},
      {"game:\\...name", false, "game:", {"...name"}},
      {"game:\\.hidden", false, "game:", {".hidden"}},
      {"game:\\ lead", false, "game:", {" lead"}},
  };
  for (const Case& c : cases) {
    // The assertion has to come before the dereferences below: a refused path holds an error and
    // no split.
    auto split = SplitGuestPath(c.path);
    ASSERT_TRUE(split) << c.path << ": " << split.error().message;
    EXPECT_EQ(split->is_device_path, c.device) << c.path;
    EXPECT_EQ(split->link, c.link) << c.path;
    EXPECT_EQ(split->components, c.components) << c.path;
  }
}

TEST(VfsPathTest, RefusesBadNamesAndPathsWithoutDevice) {
  // Two kinds of refusal: a path with a usable prefix but a bad name in it gives the name status,
  // and a path that names neither a link nor a device gives the path status. In "dir\\game:\\x"
  // the colon comes after a separator, so it ends no link name.
  struct Case {
    std::string path;
    uint32_t status;
  };
  // The explicit length 9 keeps the NUL inside the first path; built from the bare literal, the
  // string would end at "game:\\a", which is a good path. The literal "\x01" "b" is split because
  // a hex escape would otherwise take the b as another digit.
  const Case cases[] = {
      {std::string("game:\\a\0b", 9), kStatusObjectNameInvalid},
      {"game:\\a\x01" "b", kStatusObjectNameInvalid},
      {"game:\\a\x7F", kStatusObjectNameInvalid},
      {"game:\\C:\\x", kStatusObjectNameInvalid},
      {"game:\\x\\file:stream", kStatusObjectNameInvalid},
      {"game:\\...", kStatusObjectNameInvalid},
      {"game:\\...\\x", kStatusObjectNameInvalid},
      {"game:\\.. \\x", kStatusObjectNameInvalid},
      {"game:\\. .\\x", kStatusObjectNameInvalid},
      {"game:\\name.", kStatusObjectNameInvalid},
      {"game:\\name ", kStatusObjectNameInvalid},
      {"relative\\path", kStatusObjectPathNotFound},
      {"", kStatusObjectPathNotFound},
      {":\\x", kStatusObjectPathNotFound},
      {"dir\\game:\\x", kStatusObjectPathNotFound},
  };
  for (const Case& c : cases) {
    auto split = SplitGuestPath(c.path);
    ASSERT_FALSE(split) << c.path;
    EXPECT_EQ(kernel::ToXStatus(split.error(), 0), c.status) << c.path << ": " << split.error().message;
  }
}

// Walking the first list: b is taken back by "..", c is pushed, "." is skipped, the next ".."
// takes c back, and d is pushed, which leaves a and d.
TEST(VfsPathTest, NormalizeAppliesDotDotButNeverClimbsOut) {
  const Names inside = {"a", "b", "..", "c", ".", "..", "d"};
  auto normal = Normalize(inside, "p");
  ASSERT_TRUE(normal);
  EXPECT_EQ(*normal, (Names{"a", "d"}));

  // A ".." with nothing left to remove fails the whole path; it does not stop at the root. The
  // last list ends in c, below the root again, and is still refused.
  for (const Names& climbing : {Names{".."}, Names{"a", "..", ".."}, Names{"a", "b", "..", "..", "..", "c"}}) {
    auto out = Normalize(climbing, "p");
    ASSERT_FALSE(out);
    EXPECT_EQ(kernel::ToXStatus(out.error(), 0), kStatusAccessDenied);
  }
}

// The normal form has backslashes only, one in front and one at the end. This check is stricter
// than SplitGuestPath: empty, "." and ".." components are errors here, not dropped or passed on.
TEST(VfsPathTest, DevicePathNormalForm) {
  const std::pair<std::string, std::string> good[] = {
      {"\\Device\\Content\\1\\", "\\Device\\Content\\1\\"},
      {"\\Device\\Content\\1", "\\Device\\Content\\1\\"},
      {"/Device/Harddisk0/Partition1/", "\\Device\\Harddisk0\\Partition1\\"},
      {"\\Game", "\\Game\\"},
  };
  for (const auto& [in, out] : good) {
    auto normal = NormalizeDevicePath(in);
    ASSERT_TRUE(normal) << in << ": " << normal.error().message;
    EXPECT_EQ(*normal, out);
  }
  for (const char* bad : {"", "\\", "Device\\X\\", "game:", "\\Device\\..\\X\\", "\\Device\\.\\X", "\\Device\\\\X",
                          "\\Device\\X:\\"}) {
    auto normal = NormalizeDevicePath(bad);
    ASSERT_FALSE(normal) << bad;
    EXPECT_EQ(normal.error().kind(), ErrorCode::kInvalidArgument) << bad;
  }
  EXPECT_EQ(DevicePathComponents("\\Device\\Content\\1\\"), (Names{"Device", "Content", "1"}));
  // Joining nothing returns the device path with its closing backslash, while a path with
  // components ends without one.
  EXPECT_EQ(JoinDevicePath("\\Device\\Content\\1\\", Names{}), "\\Device\\Content\\1\\");
  EXPECT_EQ(JoinDevicePath("\\Device\\Content\\1\\", Names{"a", "b"}), "\\Device\\Content\\1\\a\\b");
  EXPECT_TRUE(StartsWithComponents(Names{"device", "CONTENT", "1", "x"}, Names{"Device", "Content", "1"}));
  // The comparison goes by whole components: as plain text "\\Device\\Content\\10" would begin
  // with "\\Device\\Content\\1", and one device would be taken for another.
  EXPECT_FALSE(StartsWithComponents(Names{"Device", "Content", "10"}, Names{"Device", "Content", "1"}));
  EXPECT_FALSE(StartsWithComponents(Names{"Device", "Content"}, Names{"Device", "Content", "1"}));
}

// A link name is some text and a single colon at its end; separators, control characters and an
// inner colon are refused.
TEST(VfsPathTest, LinkNames) {
  for (const char* good : {"game:", "SAVE:", "a:", "update-1:"}) {
    EXPECT_TRUE(CheckLinkName(good)) << good;
  }
  for (const char* bad : {"", ":", "game", "ga:me:", "a\\b:", "a/b:", "\x01:"}) {
    auto ok = CheckLinkName(bad);
    ASSERT_FALSE(ok) << bad;
    EXPECT_EQ(ok.error().kind(), ErrorCode::kInvalidArgument);
  }
}

TEST(VfsPathTest, FindPatterns) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  };
  // An empty pattern matches as "*" does, and a final ".*" also matches a name without a dot, so
  // "save.*" takes "save" but not "saved". "?" stands for exactly one character, counted in
  // characters and not bytes. "*a" against "banana" needs the star to grow past the earlier a's.
  const Case cases[] = {
      {"*", "anything.bin", true},
      {"", "anything.bin", true},
      {"*.*", "noext", true},
      {"*.*", "a.b.c", true},
      {"*.txt", "README.TXT", true},
      {"*.txt", "readme.txt.bak", false},
      {"*.txt", "txt", false},
      {"save.*", "save", true},
      {"save.*", "SAVE.dat", true},
      {"save.*", "saved", false},
      {"????????", "4F524258", true},
      {"????????", "4F52425", false},
      {"????????", "4F5242580", false},
      {"?", "\xC3\xA9", true},  // one character of two bytes
      {"\xC3\x89*", "\xC3\xA9t\xC3\xA9", true},  // É matches é
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"*a", "banana", true},
      {"**", "", true},
      {"?*", "", false},
      {"s?ve*", "SAVE01", true},
      {".*", ".profile", true},
      {".*", "profile", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchPattern(c.pattern, c.name), c.match) << "'" << c.pattern << "' vs '" << c.name << "'";
  }
}

TEST(VfsPathTest, FileTimes) {
  // FILETIME counts 100 ns ticks from 1601, and 1970 lies 11644473600 seconds later, hence
  // 116444736000000000 ticks.
  EXPECT_EQ(UnixToFileTime(0, 0), 116444736000000000u);
  EXPECT_EQ(UnixToFileTime(981173106, 700000000), 126256467067000000u);  // 2001-02-03 04:05:06.7 UTC
  EXPECT_EQ(UnixToFileTime(-11644473600, 0), 0u);                         // 1601-01-01
  EXPECT_EQ(UnixToFileTime(-11644473601, 0), 0u);                         // before: clamped
  // One second before 1970 plus 999999900 ns is 100 ns before it, so the result is one tick below
  // the epoch value.
  EXPECT_EQ(UnixToFileTime(-1, 999999900), 116444735999999999u);

  const UnixTime t = FileTimeToUnix(126256467067000000u);
  EXPECT_EQ(t.seconds, 981173106);
  EXPECT_EQ(t.nanoseconds, 700000000);
  // Seconds round down, so the nanoseconds stay positive even before 1970: -100 ns is -1 s and
  // 999999900 ns.
  const UnixTime before = FileTimeToUnix(116444735999999999u);  // 100 ns before 1970
  EXPECT_EQ(before.seconds, -1);
  EXPECT_EQ(before.nanoseconds, 999999900);
}

}  // namespace
}  // namespace orb::refhost::vfs
