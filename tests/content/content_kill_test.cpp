// A title process killed at random moments while it creates, replaces and rewrites its saved
// games (their headers and thumbnails) and the content state. Afterwards every item is whole
// (its header readable, with its display name and creator) or absent, every file the module
// wrote is an old or a new version, never cut, empty or missing, and once the next title has
// listed and opened the items no temporary is left.
//
// The suite kills the writer some dozens of times; ORBXAM_CONTENT_KILLS=N sets another count
// for a longer run, for example:
//   ORBXAM_CONTENT_KILLS=2000 build/default/tests/orbxam_tests --gtest_filter='ContentKillTest.*'
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <set>

#include "base/host_file.h"
#include "base/string_util.h"
#include "content/content_fixture.h"
#include "testkit/console_codes.h"
#include "testkit/title_harness.h"
#endif

namespace orb::testkit {
namespace {

#if defined(_WIN32)
TEST(ContentKillTest, KilledWritersLeaveWholeItemsAndNoVisibleTemporaries) {
  GTEST_SKIP() << "needs fork: the writer is a child process killed at random moments";
}
#else
constexpr int kSlots = 3;
constexpr int kDefaultKills = 40;
constexpr auto kProgressTimeout = std::chrono::seconds(20);

std::string SlotName(int slot) { return fmt::format("SAVE{:02}", slot); }
std::string DisplayName(int slot, uint32_t generation) { return fmt::format("Slot {} gen {}", slot, generation); }
// The license mask the host's header rewrite of a generation stores.
uint32_t MaskOf(uint32_t generation) { return generation | 1; }

// A thumbnail whose length and filler both follow from its generation, so that a cut or mixed
// one shows.
std::vector<uint8_t> Thumbnail(uint32_t generation) {
  std::vector<uint8_t> image = {'T', 'H', 'U', 'M', 'B'};
  for (int i = 0; i < 4; ++i) image.push_back(static_cast<uint8_t>(generation >> (8 * i)));
  image.resize(image.size() + (generation % 97 + 1) * 64, static_cast<uint8_t>(generation));
  return image;
}

uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// The writer: a title on `root` that never stops on its own. It reports each finished
// operation with one byte on `progress`.
class Writer {
 public:
  Writer(const fs::path& root, uint32_t seed) : root_(root), rng_(seed), generation_(seed * 10000) {}

  [[noreturn]] void Run(int progress) {
    refhost::TitleOptions options;
    options.content_root = root_;
    auto harness = TitleHarness::Start(options, /*capture_log=*/false);
    if (!harness) _exit(3);
    harness_ = std::move(*harness);
    // Shared content whose enabled flag the host keeps switching: the content state file.
    const fs::path dlc = root_ / "0000000000000000" / fmt::format("{:08X}", kTitleId) / "00000002" / "DLC01";
    if (!fs::exists(dlc) && Create("dlc", NewContentData("DLC01", kMarketplace, u"Pack"), kOpenAlways) == 0) {
      Call("__imp__XamContentClose", Root("dlc"), 0);
    }
    for (;;) {
      Step();
      const char done = 1;
      if (::write(progress, &done, 1) != 1) _exit(4);
    }
  }

 private:
  void Step() {
    const int slot = static_cast<int>(rng_() % kSlots);
    const uint32_t generation = ++generation_;
    const std::u16string display = string::ToUTF16(DisplayName(slot, generation));
    switch (rng_() % 4) {
      case 0:  // the title replaces its saved game
        if (Create("save", NewContentData(SlotName(slot), kSavedGame, display), kCreateAlways) != 0) _exit(5);
        Call("__imp__XamContentClose", Root("save"), 0);
        break;
      case 1: {  // the title opens (or creates) it and sets its thumbnail
        if (Create("save", NewContentData(SlotName(slot), kSavedGame, display), kOpenAlways) != 0) _exit(6);
        const std::vector<uint8_t> image = Thumbnail(generation);
        const uint32_t buffer = Alloc(static_cast<uint32_t>(image.size()));
        std::memcpy(Host(buffer), image.data(), image.size());
        if (Call("__imp__XamContentSetThumbnail", 0, NewContentData(SlotName(slot), kSavedGame), buffer,
                 static_cast<uint32_t>(image.size()), 0) != 0) {
          _exit(7);
        }
        Call("__imp__XamContentClose", Root("save"), 0);
        break;
      }
      case 2: {  // the host rewrites an existing item's header with a license mask
        xam::XCONTENT_AGGREGATE_DATA descriptor{};
        std::memcpy(&descriptor, Host(NewContentData(SlotName(slot), kSavedGame, display)), kContentDataSize);
        SetBe64(descriptor.xuid_creator, kUserXuid);
        SetBe32(descriptor.title_id, xam::kRunningTitle);
        if (manager().ContentExists(kUserXuid, descriptor) &&
            !manager().WriteHeader(kUserXuid, descriptor, MaskOf(generation))) {
          _exit(8);
        }
        break;
      }
      case 3: {  // the host switches the shared content on or off
        xam::XCONTENT_AGGREGATE_DATA descriptor{};
        std::memcpy(&descriptor, Host(NewContentData("DLC01", kMarketplace, u"Pack")), kContentDataSize);
        SetBe32(descriptor.title_id, xam::kRunningTitle);
        (void)manager().SetPackageEnabled(descriptor, generation % 2 == 0, std::nullopt);
        break;
      }
    }
    // Guest memory goes back after each step, so that the loop never runs out of it.
    for (uint32_t address : allocations_) harness_->host().memory.Free(address, 0);
    allocations_.clear();
  }

  static void SetBe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  }
  static void SetBe64(uint8_t* p, uint64_t v) {
    SetBe32(p, static_cast<uint32_t>(v >> 32));
    SetBe32(p + 4, static_cast<uint32_t>(v));
  }
  xam::IContentManager& manager() { return *harness_->module().title_services()->GetContentManager(); }
  uint8_t* Host(uint32_t address) { return harness_->host().memory.membase() + address; }
  uint32_t Alloc(uint32_t size) {
    const uint32_t address = harness_->host().memory.Allocate(size, 32, 1);
    if (address == 0) _exit(9);
    allocations_.push_back(address);
    return address;
  }
  uint64_t Call(std::string_view name, auto... args) {
    const uint64_t values[] = {static_cast<uint64_t>(args)...};
    auto result = harness_->Call(name, values);
    if (!result) _exit(10);
    return *result;
  }
  uint32_t Root(std::string_view name) {
    const uint32_t address = Alloc(static_cast<uint32_t>(name.size()) + 1);
    std::memcpy(Host(address), name.data(), name.size());
    Host(address)[name.size()] = 0;
    return address;
  }
  uint32_t NewContentData(std::string_view file_name, uint32_t type, std::u16string_view display = u"") {
    const uint32_t data = Alloc(kContentDataSize);
    uint8_t* p = Host(data);
    std::memset(p, 0, kContentDataSize);
    SetBe32(p, 1);
    SetBe32(p + 4, type);
    const std::u16string text = display.empty() ? std::u16string(file_name.begin(), file_name.end()) : std::u16string(display);
    for (size_t i = 0; i < text.size() && i < 127; ++i) {
      p[8 + i * 2] = static_cast<uint8_t>(text[i] >> 8);
      p[9 + i * 2] = static_cast<uint8_t>(text[i]);
    }
    std::memcpy(p + 264, file_name.data(), std::min<size_t>(file_name.size(), 42));
    return data;
  }
  uint32_t Create(std::string_view root, uint32_t data, uint32_t flags) {
    const uint32_t out = Alloc(8);
    return static_cast<uint32_t>(Call("__imp__XamContentCreate", 0, Root(root), data, flags, out, out + 4, 0));
  }

  fs::path root_;
  std::mt19937 rng_;
  uint32_t generation_;
  std::unique_ptr<TitleHarness> harness_;
  std::vector<uint32_t> allocations_;
};

class ContentKillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_.path() / "content";
    fs::create_directories(root_);
  }

  fs::path TitleDir(uint64_t xuid) const {
    return root_ / fmt::format("{:016X}", xuid) / fmt::format("{:08X}", kTitleId);
  }
  fs::path ItemDir(int slot) const { return TitleDir(kUserXuid) / "00000001" / SlotName(slot); }
  fs::path HeaderOf(int slot) const {
    return TitleDir(kUserXuid) / "Headers" / "00000001" / (SlotName(slot) + ".header");
  }

  // Starts a writer and kills it after a random number of finished operations, at a random
  // moment inside the next one. Returns false when the writer ended by itself.
  bool KillOnce(uint32_t seed, std::mt19937& rng) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return false;
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pipe_fds[0]);
      Writer(root_, seed).Run(pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    const int wanted = 1 + static_cast<int>(rng() % 4);
    int seen = 0;
    bool alive = true;
    const auto deadline = std::chrono::steady_clock::now() + kProgressTimeout;
    while (alive && seen < wanted && std::chrono::steady_clock::now() < deadline) {
      pollfd fd{pipe_fds[0], POLLIN, 0};
      if (::poll(&fd, 1, 1000) <= 0) continue;
      char byte;
      alive = ::read(pipe_fds[0], &byte, 1) == 1;
      seen += alive ? 1 : 0;
    }
    operations_ += seen;
    // The moment of the kill: up to a few milliseconds into the next operation.
    const auto kill_at = std::chrono::steady_clock::now() + std::chrono::microseconds(rng() % 4000);
    while (alive && std::chrono::steady_clock::now() < kill_at) {
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(pipe_fds[0]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the writer ended by itself with status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return WIFSIGNALED(status);
  }

  // Every item whole or absent, every file an old or new version.
  void CheckDisk(int kill) {
    SCOPED_TRACE(fmt::format("after kill {}", kill));
    for (int slot = 0; slot < kSlots; ++slot) {
      if (!fs::exists(ItemDir(slot))) continue;
      SCOPED_TRACE(SlotName(slot));
      ASSERT_TRUE(fs::exists(HeaderOf(slot))) << "an item without its header";
      const std::string header = ReadFile(HeaderOf(slot));
      ASSERT_TRUE(header.size() == kAggregateDataSize || header.size() == kAggregateDataSize + 4)
          << "an item with a header of " << header.size() << " bytes";
      const auto* bytes = reinterpret_cast<const uint8_t*>(header.data());
      EXPECT_EQ(Be32(bytes + 4), kSavedGame);
      EXPECT_EQ(std::string(header.data() + 264, strnlen(header.data() + 264, 42)), SlotName(slot));
      EXPECT_EQ(Be32(bytes + 320), kTitleId);
      std::string display;
      for (size_t i = 0; i < 128 && bytes[9 + i * 2] != 0; ++i) display.push_back(static_cast<char>(bytes[9 + i * 2]));
      const std::string prefix = fmt::format("Slot {} gen ", slot);
      ASSERT_TRUE(display.starts_with(prefix)) << display;
      const auto generation = static_cast<uint32_t>(std::stoul(display.substr(prefix.size())));
      const uint64_t creator = static_cast<uint64_t>(Be32(bytes + 312)) << 32 | Be32(bytes + 316);
      if (header.size() == kAggregateDataSize) {
        EXPECT_EQ(creator, 0u);  // as the title made it
      } else {
        EXPECT_EQ(creator, kUserXuid);  // as the host rewrote it, with its mask
        uint32_t mask = 0;
        for (int i = 0; i < 4; ++i) mask |= static_cast<uint32_t>(bytes[328 + i]) << (8 * i);
        EXPECT_EQ(mask, MaskOf(generation));
      }
      const fs::path thumbnail = ItemDir(slot) / "__thumbnail.png";
      if (fs::exists(thumbnail)) {
        const std::string image = ReadFile(thumbnail);
        ASSERT_GE(image.size(), 9u);
        uint32_t image_generation = 0;
        for (int i = 0; i < 4; ++i) image_generation |= static_cast<uint32_t>(static_cast<uint8_t>(image[5 + i])) << (8 * i);
        const std::vector<uint8_t> expected = Thumbnail(image_generation);
        EXPECT_EQ(image, std::string(expected.begin(), expected.end())) << "a cut or mixed thumbnail";
      }
    }
    const fs::path state = root_ / "content_state.toml";
    if (fs::exists(state)) {
      const std::string text = ReadFile(state);
      EXPECT_TRUE(text.find("[[package]]") != std::string::npos && text.find("DLC01") != std::string::npos &&
                  (text.find("enabled = true") != std::string::npos || text.find("enabled = false") != std::string::npos) &&
                  text.ends_with("\n"))
          << "content state:\n" << text;
    }
  }

  std::vector<std::string> Temporaries() const {
    std::vector<std::string> found;
    for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator(); ++it) {
      if (platform::IsTemporaryName(it->path().filename().string())) found.push_back(it->path().string());
    }
    return found;
  }

  TempDir temp_;
  fs::path root_;
  int operations_ = 0;
};

TEST_F(ContentKillTest, KilledWritersLeaveWholeItemsAndNoVisibleTemporaries) {
  int kills = kDefaultKills;
  if (const char* text = std::getenv("ORBXAM_CONTENT_KILLS")) kills = std::max(1, std::atoi(text));
  std::mt19937 rng(0xC0FFEE);
  size_t most_left = 0;  // on the disk between two writers: the sweeps keep it small
  for (int kill = 0; kill < kills; ++kill) {
    ASSERT_TRUE(KillOnce(static_cast<uint32_t>(kill + 1), rng));
    ASSERT_NO_FATAL_FAILURE(CheckDisk(kill));
    most_left = std::max(most_left, Temporaries().size());
    if (HasFailure()) return;
  }
  // Each killed writer leaves a few at most (a header, a thumbnail, an item being removed, a
  // content state), and the next writers sweep them as they go: they never pile up.
  EXPECT_LE(most_left, 8u);
  RecordProperty("operations", operations_);
  RecordProperty("most_temporaries_after_a_kill", static_cast<int>(most_left));

  // The next title lists the items and opens each: what it lists is what is on the disk, each
  // with its header's display name, and the temporaries are gone.
  refhost::TitleOptions options;
  options.content_root = root_;
  auto started = TitleHarness::Start(options);
  ASSERT_TRUE(started) << started.error().message;
  TitleHarness& title = **started;
  auto& memory = title.host().memory;
  uint8_t* membase = memory.membase();
  auto call = [&](std::string_view name, auto... args) {
    const uint64_t values[] = {static_cast<uint64_t>(args)...};
    auto result = title.Call(name, values);
    EXPECT_TRUE(result);
    return result ? static_cast<uint32_t>(*result) : 0xFFFFFFFFu;
  };
  auto be32 = [&](uint32_t address) { return Be32(membase + address); };
  const uint32_t size = memory.Allocate(4, 4, 1), handle = memory.Allocate(4, 4, 1);
  const uint32_t buffer = memory.Allocate(8 * kContentDataSize, 32, 1), returned = memory.Allocate(4, 4, 1);
  std::set<std::string> listed;
  for (uint32_t type : {kSavedGame, kMarketplace}) {
    ASSERT_EQ(call("__imp__XamContentCreateEnumerator", 0, 0, type, 0, 8, size, handle), 0u);
    while (call("__imp__XamEnumerate", be32(handle), 0, buffer, 8 * kContentDataSize, returned, 0) == 0) {
      for (uint32_t i = 0; i < be32(returned); ++i) {
        const uint8_t* item = membase + buffer + i * kContentDataSize;
        const std::string name(reinterpret_cast<const char*>(item + 264), strnlen(reinterpret_cast<const char*>(item + 264), 42));
        EXPECT_FALSE(platform::IsTemporaryName(name));
        if (type != kSavedGame) continue;
        listed.insert(name);
        std::string display;
        for (size_t u = 0; u < 128 && item[9 + u * 2] != 0; ++u) display.push_back(static_cast<char>(item[9 + u * 2]));
        EXPECT_TRUE(display.starts_with("Slot ")) << name << " is listed without its header, as " << display;
      }
    }
  }
  std::set<std::string> on_disk;
  for (int slot = 0; slot < kSlots; ++slot) {
    if (fs::exists(ItemDir(slot))) on_disk.insert(SlotName(slot));
  }
  EXPECT_EQ(listed, on_disk);
  const uint32_t root = memory.Allocate(8, 4, 1);
  std::memcpy(membase + root, "save", 5);
  const uint32_t data = memory.Allocate(kContentDataSize, 32, 1), out = memory.Allocate(8, 4, 1);
  for (const std::string& name : on_disk) {
    std::memset(membase + data, 0, kContentDataSize);
    membase[data + 3] = 1;
    membase[data + 7] = kSavedGame;
    std::memcpy(membase + data + 264, name.data(), name.size());
    EXPECT_EQ(call("__imp__XamContentCreate", 0, root, data, kOpenExisting, out, out + 4, 0), 0u) << name;
    EXPECT_EQ(call("__imp__XamContentClose", root, 0), 0u);
  }
  EXPECT_EQ(Temporaries(), std::vector<std::string>{});
}
#endif  // !_WIN32

}  // namespace
}  // namespace orb::testkit
