// What a lookup checked is what it opens: a host thread keeps swapping a symbolic link that
// leads out of the mount into the place of an entry inside it, while guest opens go through
// that place. No open may ever reach the outside, for reading or for creating.
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "base/string_util.h"
#include "testkit/host_links.h"
#include "vfs_test_util.h"

namespace orb::vfs_test {
namespace {

using Clock = std::chrono::steady_clock;

// At least this many opens; more, up to the time limit, until the race was seen from both sides
// (the swapper swapped and some open read the real entry): on a busy machine the swapper can
// sit descheduled with the link in place for all of the first opens.
constexpr int kMinOpens = 20000;
constexpr auto kMaxTime = std::chrono::milliseconds(3000);

class VfsRaceTest : public VfsFixture {
 protected:
  void SetUp() override {
    VfsFixture::SetUp();
    if (const std::string why = testkit::SymlinksUnavailableIn(root_); !why.empty()) GTEST_SKIP() << why;
    outside_ = temp_.path() / "outside";
    WriteHostText(outside_ / "f.txt", "secret");
    WriteHostText(root_ / "d" / "f.txt", "inside");
    WriteHostText(root_ / "f.txt", "inside");
  }

  // Runs `swap` on a host thread until the opens are done; each open is `open`, which returns
  // false when it reached the outside.
  template <class Swap, class Open>
  int Race(Swap swap, Open open) {
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        swap();
        swaps.fetch_add(1, std::memory_order_relaxed);
      }
    });
    int escapes = 0;
    const auto deadline = Clock::now() + kMaxTime;
    int opens = 0;
    const auto exercised = [&] { return swaps.load(std::memory_order_relaxed) > 0 && inside_reads_ > 0; };
    for (; (opens < kMinOpens || !exercised()) && Clock::now() < deadline; ++opens) {
      if (!open()) ++escapes;
    }
    stop = true;
    swapper.join();
    EXPECT_GT(swaps.load(), 0);
    EXPECT_GT(opens, 0);
    return escapes;
  }

  std::set<std::string> OutsideNames() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(outside_)) names.insert(string::PathToUTF8(entry.path().filename()));
    return names;
  }

  // A read of `path` that reached the outside file.
  bool ReadStaysInside(std::string_view path) {
    auto file = vfs_.OpenFile(path, Request(CreateDisposition::kOpen, kernel::kAccessGenericRead));
    if (!file) return true;  // refused, or caught mid-swap: both are fine
    char text[16] = {};
    auto n = (*file)->ReadAt(std::span(reinterpret_cast<uint8_t*>(text), sizeof(text)), 0);
    if (n && std::string_view(text, *n) == "inside") ++inside_reads_;
    return !n || std::string_view(text, *n) != "secret";
  }

  fs::path outside_;
  int inside_reads_ = 0;  // opens that went through the place while it held the real entry
};

TEST_F(VfsRaceTest, ALinkRenamedOverAFileIsNeverFollowedOut) {
  const fs::path link = root_ / "link.tmp";
  const fs::path copy = root_ / "copy.tmp";
  const fs::path target = root_ / "f.txt";
  const int escapes = Race(
      [&] {
        // A link to the outside file replaces f.txt, then a real file takes its place again.
        std::error_code ec;
        if (!testkit::MakeSymlink(outside_ / "f.txt", link, false)) fs::rename(link, target, ec);
        WriteHostText(copy, "inside");
        fs::rename(copy, target, ec);
      },
      [&] { return ReadStaysInside("save:\\f.txt"); });
  EXPECT_EQ(escapes, 0);
  EXPECT_GT(inside_reads_, 0);
}

TEST_F(VfsRaceTest, ALinkSwappedWithADirectoryOnTheWayIsNeverFollowedOut) {
  const fs::path evil = root_ / "evil";
  ASSERT_FALSE(testkit::MakeSymlink("../outside", evil, true));
  const fs::path directory = root_ / "d";
  int turn = 0;
  const int escapes = Race(
      [&] {
        // d and the link to the outside change places, back and forth.
        testkit::SwapEntries(directory, evil);
      },
      [&] {
        if (++turn % 2 == 0) return ReadStaysInside("save:\\d\\f.txt");
        // Creating through the place: a file made outside shows in the outside directory.
        (void)vfs_.OpenFile("save:\\d\\made.txt", Request(CreateDisposition::kOpenIf, kReadWrite));
        return true;
      });
  EXPECT_EQ(escapes, 0);
  EXPECT_GT(inside_reads_, 0);
  EXPECT_EQ(OutsideNames(), (std::set<std::string>{"f.txt"})) << "a file was created outside the mount";
}

}  // namespace
}  // namespace orb::vfs_test
