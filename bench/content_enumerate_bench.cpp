// Listing 2,000 saved games with XamContentCreateEnumerator and XamEnumerate (through their
// thunks, taken from the export table once), against a plain directory walk that reads the
// same header files.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "base/endian.h"
#include "bench/bench_title.h"
#include "bench/ratio_bench.h"
#include "testkit/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kSaves = 2000;
constexpr uint32_t kHeaderSize = 328;
constexpr uint32_t kContentDataSize = 308;
constexpr uint32_t kPerCall = 100;
constexpr uint32_t kTitleId = 0x4F524258;
constexpr uint64_t kXuid = 0xB13EBABEBABEBABEull;

// A content root holding kSaves saved games of the signed-in user, each with its header file.
class SaveTree {
 public:
  SaveTree() {
    const fs::path title = root_.path() / fmt::format("{:016X}", kXuid) / fmt::format("{:08X}", kTitleId);
    type_ = title / "00000001";
    headers_ = title / "Headers" / "00000001";
    fs::create_directories(type_);
    fs::create_directories(headers_);
    for (uint32_t i = 0; i < kSaves; ++i) {
      const std::string name = fmt::format("SAVE{:04}", i);
      fs::create_directory(type_ / name);
      uint8_t header[kHeaderSize] = {};
      header[3] = 1;  // device 1
      header[7] = 1;  // saved game
      for (size_t c = 0; c < name.size(); ++c) header[9 + c * 2] = static_cast<uint8_t>(name[c]);
      std::memcpy(header + 264, name.data(), name.size());
      std::ofstream(headers_ / (name + ".header"), std::ios::binary).write(reinterpret_cast<char*>(header), kHeaderSize);
    }
  }
  const fs::path& root() const { return root_.path(); }
  const fs::path& type_directory() const { return type_; }
  const fs::path& header_directory() const { return headers_; }

 private:
  orb::testkit::TempDir root_{"orbxam-bench"};
  fs::path type_, headers_;
};

// The walk a host tool would write: list the type directory, and for each directory in it
// open its header beside the others and read the descriptor. It leaves out the user and title
// directories found ignoring case, the content state, the sweep of temporaries, the
// enumerator and the copies into guest memory.
size_t RawWalk(const SaveTree& tree, std::vector<uint8_t>& descriptors) {
  descriptors.clear();
  DIR* type = ::opendir(tree.type_directory().c_str());
  DIR* headers = ::opendir(tree.header_directory().c_str());
  if (type == nullptr || headers == nullptr) std::abort();
  const int header_fd = ::dirfd(headers);
  while (const dirent* entry = ::readdir(type)) {
    if (entry->d_type != DT_DIR || entry->d_name[0] == '.') continue;
    const std::string header = std::string(entry->d_name) + ".header";
    const int fd = ::openat(header_fd, header.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    uint8_t bytes[kHeaderSize];
    if (::pread(fd, bytes, kHeaderSize, 0) == kHeaderSize) {
      descriptors.insert(descriptors.end(), bytes, bytes + kContentDataSize);
    }
    ::close(fd);
  }
  ::closedir(headers);
  ::closedir(type);
  return descriptors.size() / kContentDataSize;
}

}  // namespace

int main(int argc, char** argv) {
  const SaveTree tree;
  auto title = orb::bench::StartTitle(tree.root());
  auto& memory = title->host().memory;
  uint8_t* membase = memory.membase();
  const uint32_t buffer = memory.Allocate(kPerCall * kContentDataSize, 32, 1);
  const uint32_t size = memory.Allocate(4, 32, 1);
  const uint32_t handle_out = memory.Allocate(4, 32, 1);
  const uint32_t returned = memory.Allocate(4, 32, 1);
  const orb::xam::GuestThunk create = orb::bench::Export(*title, "__imp__XamContentCreateEnumerator");
  const orb::xam::GuestThunk enumerate = orb::bench::Export(*title, "__imp__XamEnumerate");
  const orb::xam::GuestThunk close = orb::bench::Export(*title, "__imp__CloseHandle");
  auto word = [&](uint32_t address) { return orb::LoadBe<uint32_t>(membase + address); };
  std::vector<uint8_t> descriptors;
  descriptors.reserve(kSaves * kContentDataSize);

  orb::bench::RatioBench bench;
  bench.Add({"saved-game listing vs raw walk", "<=1.15",
             [&] {
               uint32_t seen = 0;
               const double seconds = orb::bench::Time([&] {
                 if (orb::bench::CallThunk(*title, create, 0, 0, 1, 0, kPerCall, size, handle_out) != 0) return;
                 const uint32_t handle = word(handle_out);
                 while (orb::bench::CallThunk(*title, enumerate, handle, 0, buffer, kPerCall * kContentDataSize,
                                              returned, 0) == 0) {
                   seen += word(returned);
                 }
                 orb::bench::CallThunk(*title, close, handle);
               });
               return seen == kSaves ? seconds : -1.0;
             },
             [&] {
               size_t seen = 0;
               const double seconds = orb::bench::Time([&] { seen = RawWalk(tree, descriptors); });
               return seen == kSaves ? seconds : -1.0;
             },
             15});
  return bench.Main(argc, argv);
}
