// Extraction of a 256 MiB STFS package (every block's hash checked) against copying the
// package file with a plain read/write loop, and against the same copy hashing every block as
// it goes. Ratios are throughputs: the floor's time over the extraction's.
//
// ratios.sh runs the rows pinned to two cores, and "extraction vs plain copy (all cores)" on
// every core the machine has.
#include <fcntl.h>
#include <nettle/sha1.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/ratio_bench.h"
#include "refhost/stfs/stfs_package.h"
#include "testkit/stfs_writer.h"
#include "testkit/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kMiB = 1 << 20;
constexpr size_t kBlock = 4096;

struct Fixture {
  orb::testkit::TempDir dir{"orbxam-bench"};
  fs::path package;

  Fixture() {
    package = dir / "package.bin";
    orb::testkit::StfsPlan plan;
    plan.magic = "PIRS";
    for (int i = 0; i < 4; ++i) {
      plan.files.push_back(
          {"data/component" + std::to_string(i) + ".bin", orb::testkit::StfsTestBytes(64 * kMiB - 4096, i)});
    }
    for (int i = 0; i < 64; ++i) {
      plan.files.push_back({"small/f" + std::to_string(i) + ".bin", orb::testkit::StfsTestBytes(4096 - 100, 100 + i)});
    }
    orb::testkit::BuildStfs(plan).WriteTo(package);
  }
};

// Copies the package file in 1 MiB pieces; with `hash`, every 4 KiB block read is hashed
// (SHA-1) before it is written. Seconds, or -1 on failure.
double Copy(const fs::path& from, const fs::path& to, bool hash) {
  std::vector<uint8_t> buffer(kMiB);
  bool ok = true;
  const double seconds = orb::bench::Time([&] {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (in < 0 || out < 0) ok = false;
    while (ok) {
      const ssize_t got = ::read(in, buffer.data(), buffer.size());
      if (got < 0) ok = false;
      if (got <= 0) break;
      if (hash) {
        for (ssize_t at = 0; at < got; at += kBlock) {
          sha1_ctx ctx;
          uint8_t digest[SHA1_DIGEST_SIZE];
          sha1_init(&ctx);
          sha1_update(&ctx, std::min<size_t>(kBlock, static_cast<size_t>(got - at)), buffer.data() + at);
          sha1_digest(&ctx, sizeof digest, digest);
          orb::bench::Keep(digest[0]);
        }
      }
      for (ssize_t put = 0; put < got && ok;) {
        const ssize_t n = ::write(out, buffer.data() + put, static_cast<size_t>(got - put));
        if (n <= 0) ok = false;
        put += n;
      }
    }
    if (in >= 0) ::close(in);
    if (out >= 0 && ::close(out) != 0) ok = false;
  });
  std::error_code ec;
  fs::remove(to, ec);
  return ok ? seconds : -1.0;
}

}  // namespace

int main(int argc, char** argv) {
  const Fixture f;
  auto package = orb::refhost::stfs::OpenPackage(f.package);
  if (!package) {
    std::fprintf(stderr, "%s\n", package.error().message.c_str());
    return 1;
  }
  const fs::path out = f.dir / "out";
  const fs::path copy = f.dir / "copy.bin";
  auto extract = [&] {
    double seconds = -1;
    const double timed = orb::bench::Time([&] { seconds = package->ExtractTo(out) ? 0.0 : -1.0; });
    fs::remove_all(out);
    return seconds < 0 ? -1.0 : timed;
  };
  auto plain = [&] { return Copy(f.package, copy, false); };
  auto hashed = [&] { return Copy(f.package, copy, true); };

  orb::bench::RatioBench bench;
  // The plain copy leaves out the hashes, the file table, the staging directory and the
  // files' times; the hashing copy leaves out all but the hashes of the data blocks (no hash
  // tables are read) and runs on one thread.
  bench.Add({"extraction vs plain copy", ">=0.6", extract, plain, 11});
  bench.Add({"extraction vs copy plus hashing", ">=1.0", extract, hashed, 11});
  bench.Add({"extraction vs plain copy (all cores)", ">=1.0", extract, plain, 11});
  return bench.Main(argc, argv);
}
