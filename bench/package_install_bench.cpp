// Installing a 256 MiB package with extraction (IContentManager::InstallPackage: header,
// staging directory, rename, header file, manifest) against the package reader's plain
// extraction of the same package.
#include <filesystem>
#include <string>

#include "bench/bench_title.h"
#include "bench/large_package.h"
#include "bench/ratio_bench.h"
#include "host/content_manager.h"
#include "refhost/stfs/stfs_package.h"
#include "testkit/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kTitleId = 0x4F524258;

struct Fixture {
  orb::testkit::TempDir dir{"orbxam-bench"};
  fs::path package;

  Fixture() {
    package = dir / "dlc.pkg";
    orb::testkit::StfsPlan plan = orb::bench::LargePackagePlan();
    plan.title_id = kTitleId;
    plan.display_names = {u"Large map pack"};
    orb::testkit::BuildStfs(plan).WriteTo(package);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const Fixture f;
  auto package = orb::refhost::stfs::OpenPackage(f.package);
  if (!package) {
    std::fprintf(stderr, "%s\n", package.error().message.c_str());
    return 1;
  }
  const fs::path root = f.dir / "content";
  fs::create_directories(root);
  auto title = orb::bench::StartTitle(root);
  orb::xam::IContentManager& manager = *title->module().title_services()->GetContentManager();
  const orb::kernel::InstallOptions install{.match_running_title = true, .extract = true};
  const fs::path out = f.dir / "out";

  orb::bench::RatioBench bench;
  // The floor extracts the same package with the reader alone: it leaves out reading the
  // header for the descriptor, the item's staging directory and rename, the header file and
  // the manifest.
  bench.Add({"package install vs reader extraction", "<=1.1",
             [&] {
               bool ok = false;
               const double seconds = orb::bench::Time([&] { ok = static_cast<bool>(manager.InstallPackage(f.package, &install)); });
               fs::remove_all(root / "0000000000000000");
               return ok ? seconds : -1.0;
             },
             [&] {
               bool ok = false;
               const double seconds = orb::bench::Time([&] { ok = static_cast<bool>(package->ExtractTo(out)); });
               fs::remove_all(out);
               return ok ? seconds : -1.0;
             },
             11});
  return bench.Main(argc, argv);
}
