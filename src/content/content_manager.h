#pragma once
// The running title's content on the host disk: one directory per content item under the
// content root, a header file beside each, a thumbnail inside, and the open items mounted in
// the host's file system under the title's root names.
//
// Layout (components marked * are matched ignoring case against what is already on disk):
//   root / XUID* / TITLE* / TYPE* / name*                        the item's directory
//   root / XUID* / TITLE* / "Headers"* / TYPE* / name + ".header"*   its header file
//   root / XUID* / TITLE* / "Headers"* / TYPE* / name + ".package.toml"*   an installed package's
//                                                                  manifest (package_install.cpp)
//   root / "content_state.toml"                                   which items are enabled
//   root / TITLE / "profile" / profile name                       the profile's settings
// XUID is "{:016X}", TITLE and TYPE "{:08X}".
//
// Crashes. A new item's header is written before its directory appears, and a deleted item's
// directory is first renamed to a host temporary name (platform::MakeTemporaryName): killed at
// any moment, the title leaves each item with its header or no item at all. Listings skip
// host temporaries and sweep those of gone processes from the type and header directories;
// opening an item sweeps its own directory, loading the content state the content root.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/lock_rank.h"
#include "base/string_util.h"
#include "content/content_state.h"
#include "host/content_manager.h"
#include "host/kernel.h"
#include "host/xam.h"

namespace orb::platform {
class DirHandle;
}  // namespace orb::platform

namespace orb::xam {

class XamState;
class UserProfile;

inline constexpr uint32_t kContentManagerLockRank = 0xFF;

// Runs a manager operation that answers with an expected value; a host disk failure raised while
// testing, creating or listing directories becomes an error instead of leaving the operation
// halfway through its caller.
template <class F>
auto GuardContentDisk(F&& operation) -> decltype(operation()) {
  try {
    return operation();
  } catch (const std::filesystem::filesystem_error& e) {
    return std::unexpected(Error(ErrorCode::kIo, e.what(), static_cast<uint32_t>(e.code().value())));
  }
}

// An open root: the item mounted under a fresh device path and linked as root name + ":".
// Destroying it removes the link and the mount it made.
class MountedContent {
 public:
  MountedContent(kernel::IFileSystem* file_system, std::string root_name, std::string device_path,
                 std::filesystem::path host_path, const XCONTENT_AGGREGATE_DATA& descriptor);
  ~MountedContent();
  MountedContent(const MountedContent&) = delete;
  MountedContent& operator=(const MountedContent&) = delete;

  kernel::IFileSystem* file_system;
  std::string root_name;
  std::string device_path;
  std::filesystem::path host_path;
  XCONTENT_AGGREGATE_DATA descriptor;  // its title id resolved to the running title's
  uint32_t license_mask = 0;
  // What this record made, and so undoes: a link or mount of the same name made by someone
  // else is never removed.
  bool mounted = false;
  bool linked = false;
};

class ContentManager final : public IContentManager {
 public:
  ContentManager(const XamState& state, const UserProfile& profile);
  ~ContentManager() override;

  std::vector<XCONTENT_AGGREGATE_DATA> EnumerateContent(uint32_t device_id, uint64_t xuid, uint32_t content_type,
                                                        uint32_t title_id) override;
  // The same listing with each item handed to `visit` as it is read, in the same order, with
  // no list of its own; `expect` hears first how many items there can be at most.
  void ForEachContent(uint32_t device_id, uint64_t xuid, uint32_t content_type, uint32_t title_id,
                      const std::function<void(size_t)>& expect,
                      const std::function<void(const XCONTENT_AGGREGATE_DATA&)>& visit);
  bool ContentExists(uint64_t xuid, const XCONTENT_AGGREGATE_DATA& descriptor) override;
  Expected<void> CreateContent(std::string_view root_name, uint64_t xuid,
                               const XCONTENT_AGGREGATE_DATA& descriptor) override;
  Expected<uint32_t> OpenContent(std::string_view root_name, uint64_t xuid,
                                 const XCONTENT_AGGREGATE_DATA& descriptor) override;
  Expected<void> CloseContent(std::string_view root_name) override;
  // Puts the replacing writes under an open root in place now (nothing for a root not open).
  Expected<void> FlushContent(std::string_view root_name);
  Expected<std::vector<uint8_t>> GetThumbnail(uint64_t xuid, const XCONTENT_AGGREGATE_DATA& descriptor) override;
  Expected<void> SetThumbnail(uint64_t xuid, const XCONTENT_AGGREGATE_DATA& descriptor,
                              std::vector<uint8_t> image) override;
  Expected<void> DeleteContent(uint64_t xuid, const XCONTENT_AGGREGATE_DATA& descriptor) override;
  Expected<void> WriteHeader(uint64_t xuid, XCONTENT_AGGREGATE_DATA descriptor, uint32_t license_mask) override;
  Expected<XCONTENT_AGGREGATE_DATA> ReadHeader(std::string_view file_name, uint64_t xuid, uint32_t title_id,
                                               uint32_t content_type) override;
  std::filesystem::path GetProfileDirectory() override;
  bool IsContentOpen(const XCONTENT_AGGREGATE_DATA& descriptor) override;
  void CloseFilesUnderRoot(std::string_view root_name) override;
  Expected<PackageInfo> ReadPackageInfo(const std::filesystem::path& package,
                                        const kernel::InstallOptions* options) override;
  Expected<XCONTENT_AGGREGATE_DATA> InstallPackage(const std::filesystem::path& package,
                                                   const kernel::InstallOptions* options) override;
  Expected<void> SetPackageEnabled(XCONTENT_AGGREGATE_DATA descriptor, bool enabled,
                                   std::optional<uint64_t> xuid) override;
  std::vector<InstalledPackage> ListInstalledPackages(uint32_t title_id) override;
  ScopeGuard AddChangeListener(std::move_only_function<void()> listener) override;
  Expected<uint32_t> GetRootDeviceId(std::string_view root_name) override;

  // The running title's id from its executable's execution info; 0 when no title module runs.
  uint32_t GetRunningTitleId() const;
  // The further titles the running module reports (none without a running module).
  std::vector<uint32_t> GetExtraTitleIds() const;
  // The title's own data resource (named by its title id in hex), read by the package services.
  Expected<void> GetTitleResource(std::unique_ptr<kernel::ITitleData>& out);
  // XResultError(183) when the host's file system has a link of this root name (root name +
  // ":"): the title's own devices, a link of the host's, another open root. The title's files
  // would go there, so an item is never opened under such a name.
  Expected<void> CheckRootNameFree(std::string_view root_name);
  // Whether the content state leaves the item visible to the signed-in user.
  bool IsContentEnabled(uint32_t title_id, uint32_t content_type, std::string_view file_name);

  // Host paths of an item.
  std::filesystem::path ContentDirectory(uint64_t xuid, const XCONTENT_AGGREGATE_DATA& descriptor) const;
  std::filesystem::path HeaderPath(uint64_t xuid, const XCONTENT_AGGREGATE_DATA& descriptor) const;
  std::filesystem::path ContentStatePath() const;

 private:
  struct CaseHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return string::utf8_hash_fnv1a_case(text); }
  };
  struct CaseEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return string::utf8_equal_case(a, b); }
  };
  using RootTable = std::unordered_map<std::string, std::unique_ptr<MountedContent>, CaseHash, CaseEqual>;

  // The manager mutex with its lock rank: locked on construction, unlocked on destruction or
  // by unlock().
  // The mutex with its lock rank.
  class Lock : public platform::RankedLock {
   public:
    explicit Lock(std::mutex& mutex);
  };

  uint32_t ResolveTitle(uint32_t title_id) const;
  uint64_t SelectXuid(uint64_t xuid, const XCONTENT_AGGREGATE_DATA& descriptor) const;
  std::filesystem::path TitleDirectory(uint64_t xuid, uint32_t title_id) const;
  std::filesystem::path HeaderDirectory(uint64_t xuid, uint32_t title_id, uint32_t content_type) const;
  Expected<XCONTENT_AGGREGATE_DATA> ReadHeaderFile(const std::filesystem::path& path);
  // The header file `file_name` of an open header directory at `path`: the exact name is
  // read first; only when that fails is the name resolved ignoring case.
  Expected<XCONTENT_AGGREGATE_DATA> ReadHeaderFileAt(const platform::DirHandle* directory,
                                                     const std::filesystem::path& path, const std::string& file_name);
  std::filesystem::path ManifestPath(uint64_t xuid, const XCONTENT_AGGREGATE_DATA& descriptor) const;
  // The package file an installed item is mounted from, when its manifest names one.
  std::optional<std::filesystem::path> GetPackageSource(uint64_t xuid, const XCONTENT_AGGREGATE_DATA& descriptor);
  // A package manifest's facts; none for a missing or unreadable file (a malformed one is logged).
  std::optional<PackageInfo> ReadManifest(const std::filesystem::path& path);
  // The package's files extracted into the item's directory `directory` through a staging
  // directory; the item there before stays unless the new one is complete. Mutex held.
  Expected<void> ExtractPackageInto(const std::filesystem::path& package, const std::filesystem::path& directory);
  // Mounts the item and links the root name to it. No item: XResultError(2); a root name
  // that is linked already (another root, the title's own devices): XResultError(183).
  Expected<std::unique_ptr<MountedContent>> MountContent(std::string_view root_name, uint64_t xuid,
                                                         const XCONTENT_AGGREGATE_DATA& descriptor);
  // Writes the header file (WriteHeader without the name check; disk errors are thrown).
  Expected<void> StoreHeader(uint64_t xuid, XCONTENT_AGGREGATE_DATA descriptor, uint32_t license_mask);
  // Removes the item's directory: first renamed to a temporary name, so that it vanishes at
  // once and a crash part way leaves only a temporary for a later sweep. Whether something
  // was removed; an error when the directory is still there.
  Expected<bool> RemoveContentDirectory(const std::filesystem::path& directory);
  // Closes the title's files whose device path lies under `target`.
  void CloseFilesUnder(std::string_view target);
  // Mutex held.
  bool IsContentOpenLocked(const XCONTENT_AGGREGATE_DATA& descriptor) const;
  bool IsOpenItem(const MountedContent& record, uint32_t title_id, uint32_t content_type,
                  std::string_view file_name) const;
  void CallChangeListeners();
  uint64_t SignedInXuid() const;

  // The content state (content_state.cpp); mutex held.
  std::vector<ContentStateEntry>& LoadContentState();
  Expected<void> SaveContentState();
  void RemoveContentState(uint32_t title_id, uint32_t content_type, std::string_view file_name);

  XAMKernelInterfaces kernel_;
  kernel::IObjectTable* object_table_;
  kernel::IThreadRegistry* thread_registry_;
  kernel::IModuleRegistry* module_registry_;
  kernel::INotificationBroadcaster* notifier_;
  kernel::IOverlappedDispatcher* overlapped_;
  std::atomic<uint32_t> mount_counter_{0};
  // Header directories this manager has swept of stale temporaries: each once, since only a
  // process that is gone leaves a stale one (one that goes later is swept by the next title).
  std::mutex swept_mutex_;
  std::set<std::filesystem::path> swept_header_directories_;
  std::filesystem::path root_;
  const UserProfile* profile_;
  // The manager mutex and the change listeners, in a block that a listener registration can
  // still reach (and find empty) after the manager is gone.
  struct Shared {
    std::mutex mutex;
    std::vector<std::pair<uint64_t, std::shared_ptr<std::move_only_function<void()>>>> listeners;
    uint64_t listener_ids = 0;
  };
  std::shared_ptr<Shared> shared_;
  RootTable roots_;
  std::optional<std::vector<ContentStateEntry>> content_state_;
  // The text of a content state file that could not be read in full, kept until it has been
  // copied aside; and whether the file could not be read at all (it is then never replaced).
  std::optional<std::string> unreadable_state_text_;
  bool content_state_unreadable_ = false;
};

}  // namespace orb::xam
