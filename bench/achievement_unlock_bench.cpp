// Unlock with its save (the whole unlock file rewritten atomically) against one atomic
// WriteHostFile of the same bytes: what the manager adds to the file write an unlock costs.
#include <filesystem>
#include <string>
#include <vector>

#include "base/host_file.h"
#include "bench/ratio_bench.h"
#include "testkit/temp_dir.h"
#include "users/achievement_manager.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kTitle = 0x4F524258;

// A manager with one definition and its unlock save in a fresh directory.
struct Setup {
  orb::testkit::TempDir dir{"orbxam-bench"};
  orb::xam::AchievementManager manager;
  fs::path save;

  Setup() {
    fs::create_directories(dir.path() / "achievements");
    manager.OpenUnlockSave(dir.path(), kTitle);
    save = manager.GetUnlockSavePath();
    orb::xam::AchievementDefinition d;
    d.id = 1;
    d.label = "First";
    (void)manager.AddDefinition(std::move(d));
  }
};

}  // namespace

int main(int argc, char** argv) {
  Setup setup;
  setup.manager.Unlock(1, false);
  auto bytes = orb::platform::ReadHostFile(setup.save);
  if (!bytes) {
    std::fprintf(stderr, "%s\n", bytes.error().message.c_str());
    return 1;
  }
  const fs::path floor_file = setup.save.parent_path() / "floor.toml";

  orb::bench::RatioBench bench;
  // The floor writes the bytes the unlock saves, replacing the file atomically as the save does
  // (temporary file, flush, rename, directory flush); it leaves out the unlock itself and
  // making the file's text.
  bench.Add({"Unlock with its save vs one atomic write", "<=1.1",
             [&] {
               setup.manager.SetUnlockSavePath(setup.save);  // forget the unlock, in memory only
               bool ok = false;
               const double seconds = orb::bench::Time([&] { ok = setup.manager.Unlock(1, false) == orb::xam::UnlockResult::kNewlyUnlocked; });
               return ok ? seconds : -1.0;
             },
             [&] {
               bool ok = false;
               const double seconds =
                   orb::bench::Time([&] { ok = static_cast<bool>(orb::platform::WriteHostFile(floor_file, *bytes)); });
               return ok ? seconds : -1.0;
             },
             31});
  return bench.Main(argc, argv);
}
