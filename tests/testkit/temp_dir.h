#pragma once
// A fresh temporary directory for a test or a benchmark, removed with everything in it when
// the object dies. Header-only, so that every test program (the base library's too) and every
// benchmark uses this one.
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace orb::testkit {

class TempDir {
 public:
  // `<system temporary directory>/<prefix>-<16 random hex digits>`.
  explicit TempDir(std::string_view prefix = "orbxam-test") {
    std::random_device rd;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0;; ++attempt) {
      path_ = base / fmt::format("{}-{:016x}", prefix, (static_cast<uint64_t>(rd()) << 32) | rd());
      std::error_code ec;
      if (std::filesystem::create_directory(path_, ec)) break;
      if (ec || attempt == 100) throw std::filesystem::filesystem_error("no temporary directory", path_, ec);
    }
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace orb::testkit
