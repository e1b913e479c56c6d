// System link between two consoles on two hosts: two network namespaces joined by a veth pair,
// an orbxam-host run script in each. They find each other by a broadcast on port 3074 and
// exchange a TCP stream through the guest socket exports; each sees its own LAN address in its
// XNADDR. Traffic stays on the veth pair between the two namespaces the test makes.
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "testkit/temp_dir.h"
#include "tools/host_process.h"

namespace orb::testkit {
namespace {

using host_process::HostRun;
namespace fs = std::filesystem;

struct Command {
  bool started = false;
  int status = -1;
  std::string err;
};

// Runs iproute2's `ip` with `args`, for at most ten seconds.
Command Ip(const std::vector<std::string>& args, const fs::path& dir) {
  std::vector<std::string> words = {"ip"};
  words.insert(words.end(), args.begin(), args.end());
  const fs::path out = dir / "ip.stdout";
  const fs::path err = dir / "ip.stderr";
  host_process::ChildProcess child =
      host_process::SpawnToFiles(words, host_process::HostEnvironment(dir / "data", {}), out, err);
  Command command;
  if (!child.started()) return command;
  const HostRun run = host_process::FinishSpawned(child, out, err, std::chrono::seconds(10));
  command.started = true;
  command.status = run.status;
  command.err = run.err;
  return command;
}

// Two network namespaces of this test, removed again in every path (with them goes the veth
// pair between them).
class NamespacePair {
 public:
  explicit NamespacePair(const fs::path& dir) : dir_(dir) {
    const std::string stem = "orbx-link-" + std::to_string(getpid());
    names_[0] = stem + "-a";
    names_[1] = stem + "-b";
  }
  ~NamespacePair() {
    for (int i = 0; i < 2; ++i) {
      if (made_[i]) Ip({"netns", "del", names_[i]}, dir_);
    }
  }
  NamespacePair(const NamespacePair&) = delete;
  NamespacePair& operator=(const NamespacePair&) = delete;

  // Makes both namespaces; the reason when this host does not let the test.
  std::optional<std::string> Create() {
    for (int i = 0; i < 2; ++i) {
      const Command made = Ip({"netns", "add", names_[i]}, dir_);
      if (!made.started) return "iproute2's ip is not installed (scripts/install-deps.sh installs it)";
      if (made.status != 0) return "cannot create a network namespace here (root or CAP_NET_ADMIN needed): " + made.err;
      made_[i] = true;
    }
    return std::nullopt;
  }

  // One command inside namespace `index`; false (and a failure) when it fails.
  bool In(int index, std::vector<std::string> args) {
    args.insert(args.begin(), {"-n", names_[index]});
    const Command run = Ip(args, dir_);
    EXPECT_EQ(run.status, 0) << "ip " << testing::PrintToString(args) << ": " << run.err;
    return run.status == 0;
  }

  const std::string& name(int index) const { return names_[index]; }

 private:
  fs::path dir_;
  std::string names_[2];
  bool made_[2] = {false, false};
};

TEST(SystemLinkTest, TwoHostsFindEachOtherByBroadcastAndExchangeAStream) {
#if defined(_WIN32)
  GTEST_SKIP() << "network namespaces and iproute2 are Linux's";
#endif
  TempDir dir;
  NamespacePair hosts(dir.path());
  if (const std::optional<std::string> refused = hosts.Create()) GTEST_SKIP() << *refused;

  const std::string addresses[2] = {"10.250.74.1", "10.250.74.2"};
  const std::string links[2] = {"sl0", "sl1"};
  ASSERT_TRUE(hosts.In(0, {"link", "add", links[0], "type", "veth", "peer", "name", links[1], "netns", hosts.name(1)}));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(hosts.In(i, {"addr", "add", addresses[i] + "/24", "dev", links[i]}));
    ASSERT_TRUE(hosts.In(i, {"link", "set", links[i], "up"}));
    ASSERT_TRUE(hosts.In(i, {"link", "set", "lo", "up"}));
    // The only route out of the namespace is the link to the other host: the console's
    // address probe and the limited broadcast both take it.
    ASSERT_TRUE(hosts.In(i, {"route", "add", "default", "dev", links[i]}));
  }

  const fs::path scripts = fs::path(ORBXAM_SOURCE_DIR) / "tests" / "tools" / "system_link";
  const char* roles[2] = {"system_link_host.lua", "system_link_join.lua"};
  host_process::ChildProcess consoles[2];
  fs::path outs[2], errs[2];
  for (int i = 0; i < 2; ++i) {
    const fs::path work = dir.path() / ("console" + std::to_string(i));
    fs::create_directories(work);
    std::ofstream(work / "expect_ina") << addresses[i];
    outs[i] = dir.path() / ("console" + std::to_string(i) + ".stdout");
    errs[i] = dir.path() / ("console" + std::to_string(i) + ".stderr");
    consoles[i] = host_process::SpawnToFiles(
        {"ip", "netns", "exec", hosts.name(i), ORBXAM_HOST_PATH, "run", "--timeout", "25", "--workdir", work.string(),
         (scripts / roles[i]).string()},
        host_process::HostEnvironment(work / "data", {}), outs[i], errs[i]);
    EXPECT_TRUE(consoles[i].started()) << "cannot start the console in " << hosts.name(i);
  }
  for (int i = 0; i < 2; ++i) {
    if (!consoles[i].started()) continue;
    const HostRun run = host_process::FinishSpawned(consoles[i], outs[i], errs[i], std::chrono::seconds(40));
    EXPECT_EQ(run.status, 0) << roles[i] << "\n" << run.out << run.err;
    EXPECT_TRUE(run.Last().ends_with(" passed, 0 failed")) << roles[i] << "\n" << run.out;
  }
}

}  // namespace
}  // namespace orb::testkit
