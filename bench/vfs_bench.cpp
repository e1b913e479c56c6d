// The virtual file system on a directory mount: opening and reading a small file three
// directories down (the path spelled in another letter case, as titles do), and listing a
// directory of 200 entries, against the host's own calls on the exact host names.
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <initializer_list>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "bench/ratio_bench.h"
#include "refhost/virtual_file_system.h"
#include "testkit/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr int kOpens = 200;     // per timed batch
constexpr int kListings = 20;   // per timed batch

// What a host program does to find a path whose letter case may differ from the disk's: each
// component found by scanning its directory, ignoring case.
std::string FindIgnoringCase(std::string path, std::initializer_list<const char*> components) {
  for (const char* component : components) {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return {};
    std::string found;
    while (const dirent* entry = ::readdir(dir)) {
      if (::strcasecmp(entry->d_name, component) == 0) {
        found = entry->d_name;
        break;
      }
    }
    ::closedir(dir);
    if (found.empty()) return {};
    path += "/" + found;
  }
  return path;
}

void WriteText(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

int main(int argc, char** argv) {
  orb::testkit::TempDir temp{"orbxam-bench"};
  const fs::path root = temp.path() / "mount";
  const fs::path level = root / "Data" / "Levels" / "Area1" / "level.bin";
  WriteText(level, std::string(4096, 'x'));
  for (int i = 0; i < 200; ++i) WriteText(root / "List" / fmt::format("entry{:03}.dat", i), "e");
  orb::refhost::VirtualFileSystem vfs;
  if (!vfs.MountDirectory("\\Device\\Content\\1\\", root) || !vfs.CreateLink("game:", "\\Device\\Content\\1\\")) {
    std::fprintf(stderr, "the mount failed\n");
    return 1;
  }
  orb::kernel::FileOpenRequest request;
  request.disposition = orb::kernel::CreateDisposition::kOpen;
  request.desired_access = orb::kernel::kAccessGenericRead;
  uint8_t buffer[4096];

  orb::bench::RatioBench bench;
  // The floor finds each component ignoring case by scanning its directory, then opens the
  // host path and reads it: it leaves out resolving the link, confinement to the mount, the
  // choice among names differing only in case, and the file object.
  bench.Add({"VFS open and read vs host open and read", "<=1.5",
             [&] {
               bool ok = true;
               const double seconds = orb::bench::Time([&] {
                 for (int i = 0; i < kOpens; ++i) {
                   auto file = vfs.OpenFile("game:\\data\\levels\\AREA1\\Level.bin", request);
                   if (!file || !(*file)->ReadAt(buffer, 0)) ok = false;
                 }
               });
               return ok ? seconds : -1.0;
             },
             [&] {
               bool ok = true;
               const double seconds = orb::bench::Time([&] {
                 for (int i = 0; i < kOpens; ++i) {
                   const std::string found =
                       FindIgnoringCase(root.string(), {"data", "levels", "AREA1", "Level.bin"});
                   const int fd = ::open(found.c_str(), O_RDONLY | O_CLOEXEC);
                   if (fd < 0 || ::pread(fd, buffer, sizeof buffer, 0) != sizeof buffer) ok = false;
                   if (fd >= 0) ::close(fd);
                 }
               });
               return ok ? seconds : -1.0;
             }});
  // The floor lists the host directory, matches the pattern and looks at each match (its size
  // and times): it leaves out the guest path, the stored attributes and the letter-case rules
  // of the match.
  bench.Add({"VFS find vs host listing", "<=1.5",
             [&] {
               bool ok = true;
               const double seconds = orb::bench::Time([&] {
                 for (int i = 0; i < kListings; ++i) {
                   auto listed = vfs.FindEntries("game:\\list", "*.dat");
                   if (!listed || listed->size() != 200) ok = false;
                 }
               });
               return ok ? seconds : -1.0;
             },
             [&] {
               const std::string directory = (root / "List").string();
               size_t found = 0;
               const double seconds = orb::bench::Time([&] {
                 for (int i = 0; i < kListings; ++i) {
                   std::vector<std::string> names;
                   DIR* dir = ::opendir(directory.c_str());
                   if (dir == nullptr) return;
                   while (const dirent* entry = ::readdir(dir)) {
                     if (::fnmatch("*.dat", entry->d_name, 0) != 0) continue;
                     struct stat st {};
                     if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                       names.emplace_back(entry->d_name);
                     }
                   }
                   ::closedir(dir);
                   found += names.size();
                 }
               });
               return found == 200u * kListings ? seconds : -1.0;
             }});
  return bench.Main(argc, argv);
}
