#pragma once
// The content manager as the host reaches it (IXAMTitleServices::GetContentManager): the running
// title's saved games and downloadable content on the host disk, and the records it passes.
//
// Content descriptors are kept exactly as the guest holds them: big-endian fields, byte for
// byte. Their fields are byte arrays here so that the records carry no byte order of their own.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/scope_guard.h"
#include "host/interface.h"
#include "host/package_services.h"

namespace orb::xam {

// Content types of the console.
inline constexpr uint32_t kContentTypeSavedGame = 1;
inline constexpr uint32_t kContentTypeMarketplace = 2;  // downloadable content, shared by all users

// A title id that stands for the running title.
inline constexpr uint32_t kRunningTitle = 0xFFFFFFFF;

inline constexpr size_t kContentFileNameSize = 42;
inline constexpr size_t kContentDisplayNameUnits = 128;

// A content descriptor: 308 bytes, every multi-byte field big-endian.
struct XCONTENT_DATA {
  uint8_t device_id[4];       // 1: the hard disk, 2: the optical disc
  uint8_t content_type[4];    // kContentTypeSavedGame, kContentTypeMarketplace, or the title's own
  uint8_t display_name[256];  // 128 UTF-16 units, NUL-terminated
  char file_name[42];         // 8-bit text, NUL-terminated unless all 42 bytes are used
  uint8_t padding[2];
};
static_assert(sizeof(XCONTENT_DATA) == 308);
static_assert(offsetof(XCONTENT_DATA, display_name) == 8);
static_assert(offsetof(XCONTENT_DATA, file_name) == 264);

// A content descriptor with its owner: 328 bytes, every multi-byte field big-endian.
struct XCONTENT_AGGREGATE_DATA {
  XCONTENT_DATA content;
  uint8_t padding[4];
  uint8_t xuid_creator[8];  // 0 and all-ones: no creator given
  uint8_t title_id[4];      // kRunningTitle: the running title
  uint8_t padding2[4];
};
static_assert(sizeof(XCONTENT_AGGREGATE_DATA) == 328);
static_assert(offsetof(XCONTENT_AGGREGATE_DATA, xuid_creator) == 312);
static_assert(offsetof(XCONTENT_AGGREGATE_DATA, title_id) == 320);

// What a console package is, as read from its header or from the manifest of an installed one.
struct PackageInfo {
  uint32_t title_id = 0;
  uint32_t content_type = 0;
  std::map<uint8_t, std::u16string> display_names;  // by console language number
  std::u16string description;
  std::u16string publisher;
  std::array<uint8_t, 20> content_id{};
  uint32_t license_mask = 0;
  std::vector<uint8_t> thumbnail;
  std::optional<std::filesystem::path> source;  // the package file of an in-place install
};

// One installed package of a title.
struct InstalledPackage {
  XCONTENT_AGGREGATE_DATA descriptor{};
  PackageInfo info;
  bool enabled = true;
  bool in_place = false;
};

// The running title's content. Every operation may be called from any thread. `xuid` arguments
// are the caller's user (the signed-in user's XUID). Failures that carry a console result code
// come back as kernel::XResultError(code): 2 not found, 5 access denied, 183 already exists.
// Operations that answer a plain value (ContentExists, EnumerateContent) raise
// std::filesystem::filesystem_error when the host disk fails while a directory is tested or
// listed.
class IContentManager : public IInterface {
 public:
  // slot 1: the content items of one user, title and content type (title kRunningTitle: the
  // running title), in the order the host lists their directories. Disabled items are left out;
  // an item without a header file gets a descriptor made from its directory name.
  virtual std::vector<XCONTENT_AGGREGATE_DATA> EnumerateContent(uint32_t device_id, uint64_t xuid,
                                                                uint32_t content_type, uint32_t title_id) = 0;
  // slot 2: whether the item is enabled and its directory exists.
  virtual bool ContentExists(uint64_t xuid, const XCONTENT_AGGREGATE_DATA& descriptor) = 0;
  // slot 3: creates the item's directory and opens it under `root_name` (the guest then reaches
  // it as root_name + ":").
  virtual Expected<void> CreateContent(std::string_view root_name, uint64_t xuid,
                                       const XCONTENT_AGGREGATE_DATA& descriptor) = 0;
  // slot 4: opens an existing item under `root_name`; its license mask.
  virtual Expected<uint32_t> OpenContent(std::string_view root_name, uint64_t xuid,
                                         const XCONTENT_AGGREGATE_DATA& descriptor) = 0;
  // slot 5: closes a root: the files open under it, its link and its mount.
  virtual Expected<void> CloseContent(std::string_view root_name) = 0;
  // slot 6: the item's thumbnail image.
  virtual Expected<std::vector<uint8_t>> GetThumbnail(uint64_t xuid, const XCONTENT_AGGREGATE_DATA& descriptor) = 0;
  // slot 7: replaces the item's thumbnail image.
  virtual Expected<void> SetThumbnail(uint64_t xuid, const XCONTENT_AGGREGATE_DATA& descriptor,
                                      std::vector<uint8_t> image) = 0;
  // slot 8: deletes the item (directory, header file, package manifest, content state); refused
  // (5) while it is open under any root.
  virtual Expected<void> DeleteContent(uint64_t xuid, const XCONTENT_AGGREGATE_DATA& descriptor) = 0;
  // slot 9: writes the item's header file (the descriptor, and the license mask when not 0).
  virtual Expected<void> WriteHeader(uint64_t xuid, XCONTENT_AGGREGATE_DATA descriptor, uint32_t license_mask) = 0;
  // slot 10: reads an item's header file.
  virtual Expected<XCONTENT_AGGREGATE_DATA> ReadHeader(std::string_view file_name, uint64_t xuid, uint32_t title_id,
                                                       uint32_t content_type) = 0;
  // slot 11: where the signed-in user's profile settings of the running title are kept.
  virtual std::filesystem::path GetProfileDirectory() = 0;
  // slot 12: whether the item is open under some root.
  virtual bool IsContentOpen(const XCONTENT_AGGREGATE_DATA& descriptor) = 0;
  // slot 13: closes the title's file handles under a root.
  virtual void CloseFilesUnderRoot(std::string_view root_name) = 0;
  // slot 14: what a package file holds.
  virtual Expected<PackageInfo> ReadPackageInfo(const std::filesystem::path& package,
                                                const kernel::InstallOptions* options) = 0;
  // slot 15: installs a package for the running title; the installed item's descriptor.
  virtual Expected<XCONTENT_AGGREGATE_DATA> InstallPackage(const std::filesystem::path& package,
                                                           const kernel::InstallOptions* options) = 0;
  // slot 16: enables or disables an item, for one user or (no xuid) for every user.
  virtual Expected<void> SetPackageEnabled(XCONTENT_AGGREGATE_DATA descriptor, bool enabled,
                                           std::optional<uint64_t> xuid) = 0;
  // slot 17: the installed packages of a title (kRunningTitle: the running title), by file name.
  virtual std::vector<InstalledPackage> ListInstalledPackages(uint32_t title_id) = 0;
  // slot 18: calls `listener` (on the thread that made the change) whenever installed content
  // changes; the registration ends when the guard is destroyed.
  virtual ScopeGuard AddChangeListener(std::move_only_function<void()> listener) = 0;
  // slot 19: the device id of the item open under a root.
  virtual Expected<uint32_t> GetRootDeviceId(std::string_view root_name) = 0;
};

}  // namespace orb::xam
