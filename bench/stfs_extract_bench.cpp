// Extraction of a 256 MiB STFS package (every block's hash checked) against copying the
// package file with a plain read/write loop, and against the same copy hashing every block as
// it goes. Ratios are throughputs: the floor's time over the extraction's.
//
// Hashing is most of the work: where SHA-1 runs at a third of the copy's speed, no two-core
// extraction can reach more than about half the plain copy's throughput. The row against a
// copy that hashes on every usable core shows how near extraction comes to that bound, and the
// program prints the bound itself (that copy's throughput over the plain copy's) under it.
//
// ratios.sh runs the rows pinned to two cores, and "extraction vs plain copy (all cores)" on
// every core the machine has.
#include <fcntl.h>
#include <nettle/sha1.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/platform/positional_file.h"
#include "bench/large_package.h"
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
    orb::testkit::StfsPlan plan = orb::bench::LargePackagePlan();
    plan.magic = "PIRS";
    orb::testkit::BuildStfs(plan).WriteTo(package);
  }
};

// SHA-1 of every 4 KiB block of `bytes`, each on its own as a package's hash entries are.
void HashBlocks(const uint8_t* bytes, size_t size) {
  for (size_t at = 0; at < size; at += kBlock) {
    sha1_ctx ctx;
    uint8_t digest[SHA1_DIGEST_SIZE];
    sha1_init(&ctx);
    sha1_update(&ctx, std::min(kBlock, size - at), bytes + at);
    sha1_digest(&ctx, sizeof digest, digest);
    orb::bench::Keep(digest[0]);
  }
}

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
      if (hash) HashBlocks(buffer.data(), static_cast<size_t>(got));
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

// Copies the package file in 1 MiB pieces taken in turn by one thread per usable processor,
// each hashing every 4 KiB block it read (SHA-1) and writing the piece at its own offset.
// Seconds, or -1 on failure.
double ParallelHashedCopy(const fs::path& from, const fs::path& to) {
  const unsigned threads = orb::platform::UsableProcessors();
  const size_t size = fs::file_size(from);
  std::atomic<bool> ok{true};
  const double seconds = orb::bench::Time([&] {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (in < 0 || out < 0) ok = false;
    std::atomic<size_t> next{0};
    auto work = [&] {
      std::vector<uint8_t> buffer(kMiB);
      while (ok) {
        const size_t at = next.fetch_add(kMiB);
        if (at >= size) break;
        const ssize_t got = ::pread(in, buffer.data(), std::min(kMiB, size - at), static_cast<off_t>(at));
        if (got <= 0) {
          ok = false;
          break;
        }
        HashBlocks(buffer.data(), static_cast<size_t>(got));
        for (ssize_t put = 0; put < got && ok;) {
          const ssize_t n = ::pwrite(out, buffer.data() + put, static_cast<size_t>(got - put),
                                     static_cast<off_t>(at + static_cast<size_t>(put)));
          if (n <= 0) ok = false;
          put += n;
        }
      }
    };
    if (ok) {
      std::vector<std::thread> pool;
      for (unsigned i = 1; i < threads; ++i) pool.emplace_back(work);
      work();
      for (std::thread& t : pool) t.join();
    }
    if (in >= 0) ::close(in);
    if (out >= 0 && ::close(out) != 0) ok = false;
  });
  std::error_code ec;
  fs::remove(to, ec);
  return ok ? seconds : -1.0;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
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
  auto parallel_hashed = [&] { return ParallelHashedCopy(f.package, copy); };

  orb::bench::RatioBench bench;
  // The plain copy leaves out the hashes, the file table, the staging directory and the
  // files' times; the hashing copy leaves out all but the hashes of the data blocks (no hash
  // tables are read) and runs on one thread.
  bench.Add({"extraction vs plain copy", ">=0.6", extract, plain, 11});
  bench.Add({"extraction vs copy plus hashing", ">=1.0", extract, hashed, 11});
  bench.Add({"extraction vs plain copy (all cores)", ">=1.0", extract, plain, 11});
  // The parallel hashing copy leaves out the hash tables, the file table, the staging
  // directory and the files' times.
  bench.Add({"extraction vs parallel copy plus hashing", ">=0.9", extract, parallel_hashed, 11});
  const int status = bench.Main(argc, argv);
  if (status == 0 && argc > 1 && std::string_view(argv[1]) == "--row=extraction vs plain copy") {
    // The bound of that row on these cores: the parallel hashing copy's throughput over the
    // plain copy's, from repetitions taken in turn.
    std::vector<double> plains, parallels;
    for (int i = 0; i < 7; ++i) {
      plains.push_back(plain());
      parallels.push_back(parallel_hashed());
      if (plains.back() < 0 || parallels.back() < 0) return 1;
    }
    std::printf("bound on %u cores with every block hashed: %.3f\n", orb::platform::UsableProcessors(),
                Median(plains) / Median(parallels));
  }
  return status;
}
