// No guest path leaves the directory its device is mounted on: every escape shape is refused
// by every operation, and the disk outside the mount is left exactly as it was.
#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "base/platform/dir_handle.h"
#include "base/string_util.h"
#include "testkit/host_links.h"
#include "vfs_test_util.h"

namespace orb::vfs_test {
namespace {

// The tree: temp/outside/{secret.txt, dir/} beside the mount temp/mount, which holds
// inside.txt, sub/f.txt and symbolic links: out -> ../outside, outfile -> <abs>/outside/secret.txt,
// abs -> <abs>/outside, dangling -> ../outside/new.txt, sub/up -> ../../outside (all leading
// out) and inlink -> sub (staying in).
class VfsConfinementTest : public VfsFixture {
 protected:
  void SetUp() override {
    VfsFixture::SetUp();
    no_links_ = testkit::SymlinksUnavailableIn(root_);
    ASSERT_TRUE(vfs_.CreateLink("game:", kDevice));
    outside_ = temp_.path() / "outside";
    WriteHostText(outside_ / "secret.txt", "secret");
    fs::create_directories(outside_ / "dir");
    WriteHostText(root_ / "inside.txt", "inside");
    WriteHostText(root_ / "sub" / "f.txt", "sub f");
    if (no_links_.empty()) {
      Link("../outside", root_ / "out", true);
      Link(outside_ / "secret.txt", root_ / "outfile", false);
      Link(outside_, root_ / "abs", true);
      Link("../outside/new.txt", root_ / "dangling", false);
      Link("../../outside", root_ / "sub" / "up", true);
      Link("sub", root_ / "inlink", true);
    }
    before_ = Snapshot(temp_.path());
  }

  static void Link(const fs::path& target, const fs::path& link, bool directory) {
    ASSERT_FALSE(testkit::MakeSymlink(target, link, directory)) << string::PathToUTF8(link);
  }

  // The text of the link at `path`, none when it is no link.
  static std::optional<std::string> LinkText(const fs::path& path) {
    auto parent = platform::DirHandle::Open(path.parent_path());
    if (!parent) return std::nullopt;
    auto text = parent->ReadLinkAt(string::PathToUTF8(path.filename()));
    return text ? std::optional(*text) : std::nullopt;
  }

  // Every entry below a directory (links not followed) with the contents of its files.
  static std::map<std::string, std::string> Snapshot(const fs::path& top) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
      const std::string rel = string::PathToUTF8(it->path().lexically_relative(top));
      if (auto link = LinkText(it->path())) {
        out[rel] = "-> " + *link;
        it.disable_recursion_pending();
      } else if (it->is_directory()) {
        out[rel] = "<dir>";
      } else {
        out[rel] = ReadHostText(it->path());
      }
    }
    return out;
  }

  fs::path outside_;
  std::map<std::string, std::string> before_;
  std::string no_links_;  // why the host makes no symbolic links, empty when it does
};

#define ORB_NEEDS_LINKS() \
  if (!no_links_.empty()) GTEST_SKIP() << no_links_

struct Escape {
  std::string path;
  uint32_t status;
  bool through_link = false;  // leads out through one of the tree's links
};

std::vector<Escape> Escapes(const fs::path& outside) {
  using namespace std::string_literals;
  return {
      {"game:\\..\\outside\\secret.txt", 0xC0000022},
      {"game:\\..", 0xC0000022},
      {"game:..\\outside\\secret.txt", 0xC0000022},
      {"game:\\a\\..\\..\\outside\\secret.txt", 0xC0000022},
      {"game:/../outside/secret.txt", 0xC0000022},
      {"game:\\\\..\\\\outside\\\\secret.txt", 0xC0000022},
      {"game:\\/..\\/outside/\\secret.txt", 0xC0000022},
      {"game:\\sub\\..\\..\\outside\\secret.txt", 0xC0000022},
      {"game:\\..\\mount\\inside.txt", 0xC0000022},  // out and back in is still out
      {"game:\\inlink\\..\\..\\outside\\secret.txt", 0xC0000022, true},
      {"\\Device\\Content\\1\\..\\..\\outside\\secret.txt", 0xC0000022},
      {"\\Device\\Content\\1\\..\\2\\x", 0xC0000022},
      {"game:\\out\\secret.txt", 0xC0000022, true},
      {"game:\\out", 0xC0000022, true},
      {"game:\\OUT\\dir\\new.txt", 0xC0000022, true},
      {"game:\\outfile", 0xC0000022, true},
      {"game:\\abs\\secret.txt", 0xC0000022, true},
      {"game:\\dangling", 0xC0000022, true},
      {"game:\\sub\\up\\secret.txt", 0xC0000022, true},
      {"game:\\inlink\\up\\secret.txt", 0xC0000022, true},
      {"game:\\C:\\outside\\secret.txt", 0xC0000033},
      {"game:\\C:", 0xC0000033},
      {"game:\\inside.txt:stream", 0xC0000033},
      {"game:\\inside.txt\0\\..\\..\\outside\\secret.txt"s, 0xC0000033},
      {"game:\\a\x01\\x", 0xC0000033},
      {"game:\\...\\outside\\secret.txt", 0xC0000033},
      {"game:\\.. \\outside\\secret.txt", 0xC0000033},
      {"game:\\. .\\outside", 0xC0000033},
      {"game:\\inside.txt.", 0xC0000033},
      {"game:\\inside.txt ", 0xC0000033},
      // Host-absolute paths are device paths of no mounted device.
      {string::PathToUTF8(outside / "secret.txt"), 0xC000003A},
      {"game:\\/etc/passwd", 0xC000003A},  // stays inside the mount: its etc does not exist
  };
}

TEST_F(VfsConfinementTest, EveryOperationRefusesEveryEscape) {
  const kernel::EntryUpdate touch{.last_write_time = 0};
  for (const Escape& e : Escapes(outside_)) {
    if (e.through_link && !no_links_.empty()) continue;  // no such link here
    SCOPED_TRACE(e.path);
    auto read = vfs_.OpenFile(e.path, Request(CreateDisposition::kOpen, kernel::kAccessGenericRead));
    ASSERT_FALSE(read) << "read " << ReadAll(**read);
    EXPECT_EQ(Status(read.error()), e.status) << read.error().message;
    const size_t printable = std::find_if(e.path.begin(), e.path.end(), [](char c) { return c >= 0 && c < 0x20; }) -
                             e.path.begin();
    EXPECT_NE(read.error().message.find(e.path.substr(0, printable)), std::string::npos)
        << "the message names the path: " << read.error().message;

    for (auto disposition : {CreateDisposition::kOpenIf, CreateDisposition::kOverwriteIf, CreateDisposition::kCreate}) {
      auto write = vfs_.OpenFile(e.path, Request(disposition, kReadWrite));
      if (write) (void)(*write)->Write(Bytes("pwned"), 0, 0);
      ASSERT_FALSE(write) << "disposition " << static_cast<int>(disposition);
      EXPECT_EQ(Status(write.error()), e.status);
    }
    EXPECT_EQ(StatusOf(vfs_.OpenFile(e.path, Request(CreateDisposition::kCreate, 0, 1))), e.status);
    EXPECT_EQ(StatusOf(vfs_.GetEntryInfo(e.path)), e.status);
    EXPECT_EQ(StatusOf(vfs_.FindEntries(e.path, "*")), e.status);
    EXPECT_EQ(StatusOf(vfs_.DeleteEntry(e.path)), e.status);
    EXPECT_EQ(StatusOf(vfs_.DeleteTree(e.path)), e.status);
    EXPECT_EQ(StatusOf(vfs_.SetEntryInfo(e.path, touch)), e.status);
    EXPECT_EQ(StatusOf(vfs_.RenameEntry("game:\\inside.txt", e.path, true)), e.status);
    EXPECT_EQ(StatusOf(vfs_.RenameEntry(e.path, "game:\\stolen", false)), e.status);
    auto host = vfs_.GetHostPath(e.path);
    if (host) {
      // A path that only names a missing entry inside the mount may be reported.
      EXPECT_EQ(e.status, 0xC000003Au);
      EXPECT_EQ(string::PathToUTF8(*host).rfind(string::PathToUTF8(fs::canonical(root_) / ""), 0), 0u)
          << string::PathToUTF8(*host);
    }
  }
  EXPECT_EQ(Snapshot(temp_.path()), before_);
}

TEST_F(VfsConfinementTest, ConfinedPathsThatStayInsideWork) {
  const std::pair<const char*, const char*> reads[] = {
      {"game:\\.\\inside.txt", "inside"},
      {"game:\\sub\\..\\inside.txt", "inside"},
      {"game:\\sub\\.\\f.txt", "sub f"},
      {"\\Device\\Content\\1\\sub\\..\\inside.txt", "inside"},
  };
  for (const auto& [path, text] : reads) {
    auto file = MustOpen(path, Request(CreateDisposition::kOpen, kernel::kAccessGenericRead));
    ASSERT_TRUE(file) << path;
    EXPECT_EQ(ReadAll(*file), text) << path;
  }
  // Names that merely hold dots are names.
  for (const char* name : {"game:\\..a", "game:\\.hidden", "game:\\a..b", "game:\\ lead"}) {
    auto file = MustOpen(name, Request(CreateDisposition::kCreate, kReadWrite));
    ASSERT_TRUE(file) << name;
  }
  EXPECT_TRUE(fs::exists(root_ / "..a"));
  EXPECT_TRUE(fs::exists(root_ / " lead"));
}

TEST_F(VfsConfinementTest, LinksThatStayInsideAreFollowedListedAndDeletedThemselves) {
  ORB_NEEDS_LINKS();
  for (const char* path : {"game:\\inlink\\f.txt", "game:\\INLINK\\..\\sub\\f.txt"}) {
    auto file = MustOpen(path, Request(CreateDisposition::kOpen, kernel::kAccessGenericRead));
    ASSERT_TRUE(file) << path;
    EXPECT_EQ(ReadAll(*file), "sub f") << path;
  }
  auto up = MustOpen("game:\\INLINK\\..\\inside.txt", Request(CreateDisposition::kOpen, kernel::kAccessGenericRead));
  ASSERT_TRUE(up);
  EXPECT_EQ(ReadAll(*up), "inside");

  // Listings leave out the links that lead out; the one that stays in is listed.
  auto listed = vfs_.FindEntries("game:", "*");
  ASSERT_TRUE(listed);
  std::set<std::string> names;
  for (const auto& e : *listed) names.insert(e.name);
  for (const char* out : {"out", "outfile", "abs", "dangling"}) EXPECT_FALSE(names.contains(out)) << out;
  EXPECT_TRUE(names.contains("inlink"));
  EXPECT_TRUE(names.contains("inside.txt"));
  auto sub = vfs_.FindEntries("game:\\sub", "*");
  ASSERT_TRUE(sub);
  ASSERT_EQ(sub->size(), 1u);
  EXPECT_EQ((*sub)[0].name, "f.txt");

  // A link inside the mount is deleted itself, not what it points to.
  ASSERT_TRUE(vfs_.DeleteEntry("game:\\inlink"));
  EXPECT_FALSE(LinkText(root_ / "inlink"));
  EXPECT_FALSE(HostNames(root_).contains("inlink"));
  EXPECT_TRUE(fs::exists(root_ / "sub" / "f.txt"));
}

TEST_F(VfsConfinementTest, LinksThatEndInsideAreFollowedWhateverWayTheyTake) {
  ORB_NEEDS_LINKS();
  const fs::path real_root = fs::canonical(root_);
  Link("../mount/sub", root_ / "back", true);       // out through the parent and in again
  Link(real_root / "sub", root_ / "absin", true);  // absolute, inside
  Link("inlink", root_ / "chain", true);           // a link to a link
  Link("..", root_ / "sub" / "parent", true);      // up to the root itself
  Link("f.txt", root_ / "sub" / "alias", false);   // a file link beside its file
  const std::pair<const char*, const char*> reads[] = {
      {"game:\\back\\f.txt", "sub f"},          {"game:\\absin\\f.txt", "sub f"},
      {"game:\\chain\\F.TXT", "sub f"},         {"game:\\sub\\parent\\inside.txt", "inside"},
      {"game:\\sub\\alias", "sub f"},           {"game:\\chain\\parent\\sub\\alias", "sub f"},
  };
  for (const auto& [path, text] : reads) {
    auto file = MustOpen(path, Request(CreateDisposition::kOpen, kernel::kAccessGenericRead));
    ASSERT_TRUE(file) << path;
    EXPECT_EQ(ReadAll(*file), text) << path;
  }
  // Creating through a link that stays inside lands where it leads.
  ASSERT_TRUE(MustOpen("game:\\back\\made.txt", Request(CreateDisposition::kCreate, kReadWrite)));
  EXPECT_TRUE(fs::exists(root_ / "sub" / "made.txt"));
  // A link at the root's level that climbs to its parent leads out.
  Link("..", root_ / "up", true);
  EXPECT_EQ(StatusOf(vfs_.OpenFile("game:\\up\\outside\\secret.txt", Request(CreateDisposition::kOpen, 0))),
            0xC0000022u);
  EXPECT_EQ(StatusOf(vfs_.OpenFile("game:\\up", Request(CreateDisposition::kOpen, 0))), 0xC0000022u);
}

TEST_F(VfsConfinementTest, AMountedSymbolicLinkConfinesToItsTarget) {
  ORB_NEEDS_LINKS();
  Link(root_ / "sub", temp_.path() / "sublink", true);
  ASSERT_TRUE(vfs_.MountDirectory("\\Device\\Sub\\", temp_.path() / "sublink"));
  ASSERT_TRUE(vfs_.CreateLink("sub:", "\\Device\\Sub\\"));
  auto file = MustOpen("sub:\\f.txt", Request(CreateDisposition::kOpen, kernel::kAccessGenericRead));
  ASSERT_TRUE(file);
  EXPECT_EQ(ReadAll(*file), "sub f");
  // sub/up leads to outside: out of this mount as well.
  EXPECT_EQ(StatusOf(vfs_.OpenFile("sub:\\up\\secret.txt", Request(CreateDisposition::kOpen, 0))), 0xC0000022u);
  EXPECT_EQ(StatusOf(vfs_.OpenFile("sub:\\..\\inside.txt", Request(CreateDisposition::kOpen, 0))), 0xC0000022u);
}

}  // namespace
}  // namespace orb::vfs_test
