#pragma once
// A title with helpers for content tests: guest descriptors, the creation and enumeration
// exports as a title calls them, the host paths of the content layout, and tree snapshots.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "host/content_manager.h"
#include "testkit/title_fixture.h"

namespace orb::testkit {

namespace fs = std::filesystem;

inline constexpr uint64_t kUserXuid = 0xB13EBABEBABEBABEull;
inline constexpr uint32_t kTitleId = 0x4F524258;
inline constexpr uint32_t kSavedGame = 1;
inline constexpr uint32_t kMarketplace = 2;
inline constexpr uint32_t kContentDataSize = 308;
inline constexpr uint32_t kAggregateDataSize = 328;

// What a directory tree holds: every entry's relative path, with file bytes ("<dir>" and
// "<link>" for the others).
using TreeSnapshot = std::map<std::string, std::string>;

inline TreeSnapshot SnapshotTree(const fs::path& root) {
  TreeSnapshot snapshot;
  if (!fs::exists(root)) return snapshot;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string key = fs::relative(it->path(), root).generic_string();
    const fs::file_status status = it->symlink_status();
    if (fs::is_symlink(status)) {
      snapshot[key] = "<link>";
    } else if (fs::is_directory(status)) {
      snapshot[key] = "<dir>";
    } else {
      std::ifstream in(it->path(), std::ios::binary);
      snapshot[key] = std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return snapshot;
}

inline void WriteFile(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ContentFixture : public TitleFixture {
 protected:
  xam::IContentManager& manager() { return *module().title_services()->GetContentManager(); }

  // root / XUID / TITLE as the module names them.
  fs::path TitleDir(uint64_t xuid = kUserXuid) const {
    return content_root() / fmt::format("{:016X}", xuid) / fmt::format("{:08X}", kTitleId);
  }
  fs::path ContentDir(std::string_view name, uint32_t type = kSavedGame, uint64_t xuid = kUserXuid) const {
    return TitleDir(xuid) / fmt::format("{:08X}", type) / std::string(name);
  }
  fs::path HeaderFile(std::string_view name, uint32_t type = kSavedGame, uint64_t xuid = kUserXuid) const {
    return TitleDir(xuid) / "Headers" / fmt::format("{:08X}", type) / (std::string(name) + ".header");
  }
  fs::path StateFile() const { return content_root() / "content_state.toml"; }

  // A guest XCONTENT_DATA (device 1).
  uint32_t NewContentData(std::string_view file_name, uint32_t type = kSavedGame, std::u16string_view display = u"",
                          uint32_t device = 1) {
    const uint32_t data = Alloc(kContentDataSize);
    std::memset(Host(data), 0, kContentDataSize);
    Write32(data, device);
    Write32(data + 4, type);
    WriteWString(data + 8, display.empty() ? std::u16string(file_name.begin(), file_name.end()) : std::u16string(display));
    std::memcpy(Host(data + 264), file_name.data(), std::min<size_t>(file_name.size(), 42));
    return data;
  }
  // A guest XCONTENT_AGGREGATE_DATA with an explicit owner and title.
  uint32_t NewAggregateData(std::string_view file_name, uint32_t type, uint64_t creator, uint32_t title) {
    const uint32_t data = Alloc(kAggregateDataSize);
    const uint32_t content = NewContentData(file_name, type);
    std::memcpy(Host(data), Host(content), kContentDataSize);
    std::memset(Host(data + kContentDataSize), 0, kAggregateDataSize - kContentDataSize);
    Write64(data + 312, creator);
    Write32(data + 320, title);
    return data;
  }
  // The host's form of an item of the signed-in user in the running title.
  xam::XCONTENT_AGGREGATE_DATA Descriptor(std::string_view name, uint32_t type = kSavedGame) {
    const uint32_t data = NewAggregateData(name, type, kUserXuid, xam::kRunningTitle);
    xam::XCONTENT_AGGREGATE_DATA descriptor;
    std::memcpy(&descriptor, Host(data), sizeof(descriptor));
    return descriptor;
  }
  uint32_t NewRoot(std::string_view root) {
    const uint32_t address = Alloc(static_cast<uint32_t>(root.size()) + 1);
    WriteString(address, root);
    return address;
  }

  struct Created {
    uint32_t result;
    uint32_t disposition;
    uint32_t license_mask;
  };
  // XamContentCreate without an XOVERLAPPED; the out words start as 0xCCCCCCCC.
  Created Create(std::string_view root, uint32_t data, uint32_t flags) {
    const uint32_t disposition = Alloc(4), mask = Alloc(4);
    Write32(disposition, 0xCCCCCCCC);
    Write32(mask, 0xCCCCCCCC);
    const auto result =
        static_cast<uint32_t>(Call("__imp__XamContentCreate", 0, NewRoot(root), data, flags, disposition, mask, 0));
    return {result, Read32(disposition), Read32(mask)};
  }
  uint32_t Close(std::string_view root) {
    return static_cast<uint32_t>(Call("__imp__XamContentClose", NewRoot(root), 0));
  }

  // Every item of a content enumeration handle, read with XamEnumerate `per_call` at a time.
  std::vector<std::vector<uint8_t>> ReadAll(uint32_t handle, uint32_t per_call, uint32_t item_size) {
    std::vector<std::vector<uint8_t>> items;
    const uint32_t buffer = Alloc(per_call * item_size);
    const uint32_t returned = Alloc(4);
    for (;;) {
      const auto result = Call("__imp__XamEnumerate", handle, 0, buffer, per_call * item_size, returned, 0);
      if (result != 0) {
        EXPECT_EQ(result, 18u);
        break;
      }
      const uint32_t count = Read32(returned);
      EXPECT_GT(count, 0u);
      EXPECT_LE(count, per_call);
      for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* item = Host(buffer + i * item_size);
        items.emplace_back(item, item + item_size);
      }
    }
    return items;
  }
  // The file names the content enumerator hands out, in order.
  std::vector<std::string> EnumerateNames(uint32_t type = kSavedGame, uint32_t device = 0) {
    const uint32_t size = Alloc(4), handle = Alloc(4);
    EXPECT_EQ(Call("__imp__XamContentCreateEnumerator", 0, device, type, 0, 3, size, handle), 0u);
    std::vector<std::string> names;
    for (const auto& item : ReadAll(Read32(handle), 3, kContentDataSize)) names.push_back(FileNameOf(item.data()));
    return names;
  }
  static std::string FileNameOf(const uint8_t* descriptor) {
    const char* name = reinterpret_cast<const char*>(descriptor + 264);
    return std::string(name, strnlen(name, 42));
  }
  static std::u16string DisplayNameOf(const uint8_t* descriptor) {
    std::u16string name;
    for (size_t i = 0; i < 128; ++i) {
      const char16_t unit = LoadBe<char16_t>(descriptor + 8 + i * 2);
      if (unit == 0) break;
      name.push_back(unit);
    }
    return name;
  }
  // Big-endian words of host copies of guest records and header files.
  static uint32_t Be32(const uint8_t* p) { return LoadBe<uint32_t>(p); }
  static uint64_t Be64(const uint8_t* p) { return LoadBe<uint64_t>(p); }

  // Whether any content item is mounted.
  bool HasContentMount() {
    for (const auto& mount : host().vfs.ListMounts()) {
      if (mount.device_path.starts_with("\\Device\\Content\\")) return true;
    }
    return false;
  }
  // Restarts the title so that the content state file is read afresh.
  void Restart() { RestartTitle(DefaultOptions()); }
};

}  // namespace orb::testkit
