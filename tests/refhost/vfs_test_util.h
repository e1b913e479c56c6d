#pragma once
// Helpers of the virtual file system tests: a temporary tree with one directory mounted as
// "\Device\Content\1\" and linked as "save:", host-side file helpers and status checks.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/string_util.h"
#include "refhost/virtual_file_system.h"
#include "testkit/title_fixture.h"

namespace orb::vfs_test {

namespace fs = std::filesystem;
using kernel::CreateDisposition;
using kernel::FileOpenRequest;
using kernel::HostFile;

inline constexpr std::string_view kDevice = "\\Device\\Content\\1\\";

// The NTSTATUS an error carries, 0 for an error without one.
inline uint32_t Status(const Error& error) { return kernel::ToXStatus(error, 0); }

template <class T>
uint32_t StatusOf(const Expected<T>& result) {
  return result ? 0u : Status(result.error());
}

inline void WriteHostText(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

inline std::string ReadHostText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The names a host directory lists, as it spells them (a test of spelling cannot ask the host
// whether a name exists: Windows finds names ignoring case).
inline std::set<std::string> HostNames(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.insert(string::PathToUTF8(entry.path().filename()));
  return names;
}

// Whether the host changes a name's spelling on a rename to another case of it (Wine 8 reports
// success and keeps the old spelling; Linux and Windows change it).
inline bool HostRenamesCase(const fs::path& directory) {
  const fs::path from = directory / "case-probe";
  const fs::path to = directory / "CASE-PROBE";
  WriteHostText(from, "");
  std::error_code ec;
  fs::rename(from, to, ec);
  const bool renamed = !ec && HostNames(directory).contains("CASE-PROBE");
  fs::remove(renamed ? to : from, ec);
  return renamed;
}

inline FileOpenRequest Request(CreateDisposition disposition, uint32_t access, uint8_t directory = 0,
                               uint8_t file = 0) {
  FileOpenRequest request;
  request.disposition = disposition;
  request.desired_access = access;
  request.directory = directory;
  request.file = file;
  return request;
}

inline constexpr uint32_t kReadWrite = kernel::kAccessGenericRead | kernel::kAccessGenericWrite;

inline std::string ReadAll(HostFile& file) {
  std::string out(file.GetSize(), '\0');
  auto n = file.ReadAt(std::span(reinterpret_cast<uint8_t*>(out.data()), out.size()), 0);
  EXPECT_TRUE(n) << n.error().message;
  out.resize(n ? *n : 0);
  return out;
}

inline std::span<const uint8_t> Bytes(std::string_view text) {
  return std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

class VfsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = temp_.path() / "mount";
    fs::create_directories(root_);
    ASSERT_TRUE(vfs_.MountDirectory(kDevice, root_));
    ASSERT_TRUE(vfs_.CreateLink("save:", kDevice));
  }

  std::unique_ptr<HostFile> MustOpen(std::string_view path, const FileOpenRequest& request) {
    auto file = vfs_.OpenFile(path, request);
    EXPECT_TRUE(file) << path << ": " << (file ? "" : file.error().message);
    return file ? std::move(*file) : nullptr;
  }

  testkit::TempDir temp_;
  fs::path root_;
  refhost::VirtualFileSystem vfs_;
};

}  // namespace orb::vfs_test
