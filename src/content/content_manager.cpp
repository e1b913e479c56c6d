#include "content/content_manager.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "base/host_file.h"
#include "base/lock_rank.h"
#include "base/platform/dir_handle.h"
#include "content/content_data.h"
#include "content/package_manifest.h"
#include "host/file_system.h"
#include "host/package_services.h"
#include "module/guest.h"
#include "module/log_categories.h"
#include "module/result_codes.h"
#include "module/xam_state.h"
#include "users/user_profile.h"
#include "base/platform/remove_tree.h"

namespace orb::xam {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHeadersDirectory = "Headers";
constexpr std::string_view kHeaderSuffix = ".header";
constexpr std::string_view kProfileDirectory = "profile";
constexpr uint32_t kExecutionInfoKey = 0x00040006;
constexpr uint32_t kExecutionInfoTitleIdOffset = 12;
constexpr size_t kHeaderSize = sizeof(XCONTENT_AGGREGATE_DATA);
constexpr size_t kLicenseMaskSize = 4;

std::unexpected<Error> ConsoleError(uint32_t code) { return std::unexpected(kernel::XResultError(code)); }

bool IsPlainDirectory(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

// Whether a file's device path lies under a link target (both device paths, compared ignoring
// case): equal to it, or below it.
bool IsUnderTarget(std::string_view path, std::string_view target) {
  if (string::utf8_equal_case(path, target)) return true;
  if (!string::utf8_starts_with_case(path, target)) return false;
  const char last = target.back();
  if (last == '\\' || last == '/') return true;
  if (path.size() <= target.size()) return false;
  const char next = path[target.size()];
  return next == '\\' || next == '/';
}

}  // namespace

// --- MountedContent ---------------------------------------------------------------------------

MountedContent::MountedContent(kernel::IFileSystem* fs, std::string root, std::string device, fs::path host,
                               const XCONTENT_AGGREGATE_DATA& data)
    : file_system(fs),
      root_name(std::move(root)),
      device_path(std::move(device)),
      host_path(std::move(host)),
      descriptor(data) {}

MountedContent::~MountedContent() {
  RunTeardownStep(SystemLog(), [this] {
    if (file_system == nullptr) return;
    if (linked) {
      auto unlinked = file_system->RemoveLink(root_name + ":");
      if (!unlinked) ORB_LOG(SystemLog(), Level::kInfo, "{}", unlinked.error().message);
    }
    if (mounted) {
      auto unmounted = file_system->Unmount(device_path);
      if (!unmounted) ORB_LOG(SystemLog(), Level::kInfo, "{}", unmounted.error().message);
    }
  });
}

// --- locking ----------------------------------------------------------------------------------

ContentManager::Lock::Lock(std::mutex& mutex) : platform::RankedLock(mutex, kContentManagerLockRank) {}

// --- construction -----------------------------------------------------------------------------

ContentManager::ContentManager(const XamState& state, const UserProfile& profile)
    : kernel_(state.kernel),
      object_table_(state.object_table),
      thread_registry_(state.thread_registry),
      module_registry_(state.module_registry),
      notifier_(state.notifier),
      overlapped_(state.overlapped),
      root_(state.kernel.content_root),
      profile_(&profile),
      shared_(std::make_shared<Shared>()) {}

ContentManager::~ContentManager() {
  RootTable roots;
  {
    Lock lock(shared_->mutex);
    shared_->listeners.clear();
    content_state_.reset();  // dropped without saving
    roots = std::move(roots_);
  }
  roots.clear();  // each record unlinks and unmounts its root
  // A listener registration that outlives the manager finds the shared block without entries.
}

// --- paths ------------------------------------------------------------------------------------

uint64_t ContentManager::SignedInXuid() const { return profile_->xuid(); }

uint32_t ContentManager::ResolveTitle(uint32_t title_id) const {
  return title_id == kRunningTitle ? GetRunningTitleId() : title_id;
}

uint64_t ContentManager::SelectXuid(uint64_t xuid, const XCONTENT_AGGREGATE_DATA& descriptor) const {
  if (GetContentType(descriptor.content) == kContentTypeMarketplace) return 0;
  const uint64_t creator = GetCreator(descriptor);
  return creator == 0 || creator == kNoCreator ? xuid : creator;
}

fs::path ContentManager::TitleDirectory(uint64_t xuid, uint32_t title_id) const {
  const fs::path user = platform::ResolveEntryCase(root_, fmt::format("{:016X}", xuid));
  return platform::ResolveEntryCase(user, fmt::format("{:08X}", title_id));
}

fs::path ContentManager::ContentDirectory(uint64_t xuid, const XCONTENT_AGGREGATE_DATA& descriptor) const {
  const fs::path title = TitleDirectory(SelectXuid(xuid, descriptor), ResolveTitle(GetTitleId(descriptor)));
  const fs::path type = platform::ResolveEntryCase(title, fmt::format("{:08X}", GetContentType(descriptor.content)));
  return platform::ResolveEntryCase(type, GetFileName(descriptor.content));
}

fs::path ContentManager::HeaderDirectory(uint64_t xuid, uint32_t title_id, uint32_t content_type) const {
  const fs::path headers = platform::ResolveEntryCase(TitleDirectory(xuid, title_id), kHeadersDirectory);
  return platform::ResolveEntryCase(headers, fmt::format("{:08X}", content_type));
}

fs::path ContentManager::HeaderPath(uint64_t xuid, const XCONTENT_AGGREGATE_DATA& descriptor) const {
  const fs::path directory = HeaderDirectory(SelectXuid(xuid, descriptor), ResolveTitle(GetTitleId(descriptor)),
                                             GetContentType(descriptor.content));
  return platform::ResolveEntryCase(directory, std::string(GetFileName(descriptor.content)) + std::string(kHeaderSuffix));
}

fs::path ContentManager::ManifestPath(uint64_t xuid, const XCONTENT_AGGREGATE_DATA& descriptor) const {
  // Found ignoring case like the header beside it: an item is one item whatever the case of its name.
  return platform::ResolveEntryCase(HeaderPath(xuid, descriptor).parent_path(),
                                    std::string(GetFileName(descriptor.content)) + std::string(kManifestSuffix));
}

fs::path ContentManager::ContentStatePath() const { return root_ / kContentStateFileName; }

// --- the running title ------------------------------------------------------------------------

std::vector<uint32_t> ContentManager::GetExtraTitleIds() const {
  kernel::ObjectRef ref;
  kernel::IModuleObject* module = FindTitleModule(module_registry_, object_table_, ref);
  return module != nullptr ? module->GetExtraTitleIds() : std::vector<uint32_t>();
}

uint32_t ContentManager::GetRunningTitleId() const {
  kernel::ObjectRef ref;
  kernel::IModuleObject* module = FindTitleModule(module_registry_, object_table_, ref);
  if (module == nullptr) return 0;
  const std::optional<uint32_t> info = module->GetOptionalHeader(kExecutionInfoKey);
  if (!info || !memory::GuestRangeFits(*info, kExecutionInfoTitleIdOffset + 4)) return 0;
  return memory::LoadGuest32(kernel_.membase, *info + kExecutionInfoTitleIdOffset);
}

Expected<void> ContentManager::GetTitleResource(std::unique_ptr<kernel::ITitleData>& out) {
  kernel::ObjectRef ref;
  kernel::IModuleObject* module = FindTitleModule(module_registry_, object_table_, ref);
  if (module == nullptr) return MakeError(ErrorCode::kNotFound, "no title module is running");
  if (kernel_.package_services == nullptr) return MakeError(ErrorCode::kNotSupported, "the host has no package services");
  const kernel::ModuleResource resource = module->GetResource(fmt::format("{:08X}", module->GetTitleId()));
  const bool found = resource.status >= 0 && memory::GuestRangeFits(resource.address, resource.size);
  const uint8_t* bytes = found ? kernel_.membase + resource.address : nullptr;
  auto data = kernel_.package_services->ReadTitleData(bytes, resource.size);
  if (!data) return std::unexpected(data.error());
  out = std::move(*data);
  return {};
}

// --- enumeration and headers ------------------------------------------------------------------

std::vector<XCONTENT_AGGREGATE_DATA> ContentManager::EnumerateContent(uint32_t device_id, uint64_t xuid,
                                                                      uint32_t content_type, uint32_t title_id) {
  std::vector<XCONTENT_AGGREGATE_DATA> items;
  ForEachContent(
      device_id, xuid, content_type, title_id, [&](size_t count) { items.reserve(count); },
      [&](const XCONTENT_AGGREGATE_DATA& item) { items.push_back(item); });
  return items;
}

void ContentManager::ForEachContent(uint32_t device_id, uint64_t xuid, uint32_t content_type, uint32_t title_id,
                                    const std::function<void(size_t)>& expect,
                                    const std::function<void(const XCONTENT_AGGREGATE_DATA&)>& visit) {
  const uint32_t title = ResolveTitle(title_id);
  const fs::path title_directory = TitleDirectory(xuid, title);
  const fs::path type_directory = platform::ResolveEntryCase(title_directory, fmt::format("{:08X}", content_type));
  auto type = platform::DirHandle::Open(type_directory);
  if (!type) return;
  // The header directory is found once for the whole listing.
  const uint64_t header_xuid = content_type == kContentTypeMarketplace ? 0 : xuid;
  const fs::path header_directory = HeaderDirectory(header_xuid, title, content_type);
  // The listing says which entries are directories (a link is never one).
  auto listed = type->ListEntriesAt();
  if (!listed) return;
  // What crashed runs left half made (items being removed, headers being replaced) goes now;
  // what is still in use is skipped below. The type directory needs a sweep only when its
  // listing shows a temporary.
  if (std::ranges::any_of(*listed, [](const platform::ListedEntry& e) { return platform::IsTemporaryName(e.name); })) {
    platform::SweepStaleTemporaries(type_directory);
  }
  bool first_listing = false;
  {
    std::lock_guard lock(swept_mutex_);
    first_listing = swept_header_directories_.insert(header_directory).second;
  }
  if (first_listing) platform::SweepStaleTemporaries(header_directory);
  expect(listed->size());
  auto headers = platform::DirHandle::Open(header_directory);
  const platform::DirHandle* header_handle = headers ? &*headers : nullptr;
  for (const platform::ListedEntry& entry : *listed) {
    if (entry.kind != platform::EntryKind::kDirectory) continue;
    const std::string& name = entry.name;
    if (platform::IsTemporaryName(name)) continue;
    if (!IsContentEnabled(title, content_type, name)) continue;
    auto header = ReadHeaderFileAt(header_handle, header_directory, name + std::string(kHeaderSuffix));
    visit(header ? *header : MakeContentDescriptor(device_id, content_type, name, xuid, title));
  }
}

Expected<XCONTENT_AGGREGATE_DATA> ContentManager::ReadHeaderFile(const fs::path& path) {
  auto bytes = platform::ReadHostFile(path, 0, kHeaderSize);
  if (!bytes || bytes->size() < kHeaderSize) return ConsoleError(X_ERROR_FILE_NOT_FOUND);
  XCONTENT_AGGREGATE_DATA data;
  std::memcpy(&data, bytes->data(), kHeaderSize);
  return data;
}

Expected<XCONTENT_AGGREGATE_DATA> ContentManager::ReadHeaderFileAt(const platform::DirHandle* directory,
                                                                   const fs::path& path, const std::string& file_name) {
  XCONTENT_AGGREGATE_DATA data;
  auto got = directory != nullptr ? directory->ReadStartAt(file_name, {reinterpret_cast<uint8_t*>(&data), kHeaderSize})
                                  : platform::SysResult<size_t>(std::unexpected(ENOENT));
  // Another letter case, a link, no file or no regular one: resolved by name as before.
  if (!got) return ReadHeaderFile(platform::ResolveEntryCase(path, file_name));
  if (*got < kHeaderSize) return ConsoleError(X_ERROR_FILE_NOT_FOUND);
  return data;
}

Expected<XCONTENT_AGGREGATE_DATA> ContentManager::ReadHeader(std::string_view file_name, uint64_t xuid,
                                                             uint32_t title_id, uint32_t content_type) {
  if (!IsSafeContentName(file_name)) return ConsoleError(X_ERROR_INVALID_PARAMETER);
  const uint64_t owner = content_type == kContentTypeMarketplace ? 0 : xuid;
  const fs::path directory = HeaderDirectory(owner, ResolveTitle(title_id), content_type);
  return ReadHeaderFile(platform::ResolveEntryCase(directory, std::string(file_name) + std::string(kHeaderSuffix)));
}

Expected<void> ContentManager::WriteHeader(uint64_t xuid, XCONTENT_AGGREGATE_DATA descriptor, uint32_t license_mask) {
  if (!IsSafeContentName(GetFileName(descriptor.content))) return ConsoleError(X_ERROR_INVALID_PARAMETER);
  return GuardContentDisk([&]() -> Expected<void> { return StoreHeader(xuid, descriptor, license_mask); });
}

Expected<void> ContentManager::StoreHeader(uint64_t xuid, XCONTENT_AGGREGATE_DATA descriptor, uint32_t license_mask) {
  if (GetTitleId(descriptor) == kRunningTitle) SetTitleId(descriptor, GetRunningTitleId());
  if (GetCreator(descriptor) == kNoCreator) SetCreator(descriptor, xuid);
  const fs::path path = HeaderPath(xuid, descriptor);
  const fs::path directory = path.parent_path();
  if (!fs::exists(directory) && !fs::create_directories(directory)) return ConsoleError(X_ERROR_ACCESS_DENIED);
  std::vector<uint8_t> bytes(kHeaderSize);
  std::memcpy(bytes.data(), &descriptor, kHeaderSize);
  if (license_mask != 0) {
    for (size_t i = 0; i < kLicenseMaskSize; ++i) bytes.push_back(static_cast<uint8_t>(license_mask >> (8 * i)));
  }
  if (!platform::WriteHostFile(path, bytes)) return ConsoleError(X_ERROR_FILE_NOT_FOUND);
  return {};
}

bool ContentManager::ContentExists(uint64_t xuid, const XCONTENT_AGGREGATE_DATA& descriptor) {
  const std::string_view name = GetFileName(descriptor.content);
  if (!IsSafeContentName(name)) return false;
  const uint32_t title = ResolveTitle(GetTitleId(descriptor));
  if (!IsContentEnabled(title, GetContentType(descriptor.content), name)) return false;
  return fs::exists(ContentDirectory(xuid, descriptor));
}

// --- opening and closing ----------------------------------------------------------------------

Expected<std::unique_ptr<MountedContent>> ContentManager::MountContent(std::string_view root_name, uint64_t xuid,
                                                                       const XCONTENT_AGGREGATE_DATA& descriptor) {
  const fs::path directory = ContentDirectory(xuid, descriptor);
  if (!fs::exists(directory)) return ConsoleError(X_ERROR_FILE_NOT_FOUND);
  fs::path host_path = directory;
  if (std::optional<fs::path> source = GetPackageSource(xuid, descriptor)) {
    if (!fs::exists(*source)) return ConsoleError(X_ERROR_FILE_NOT_FOUND);
    host_path = *source;
  }
  // Temporaries that crashed runs left in the item (replaced thumbnails, files being
  // rewritten) and beside its header go before the title sees the item.
  platform::SweepStaleTemporaries(directory);
  platform::SweepStaleTemporaries(HeaderPath(xuid, descriptor).parent_path());
  const uint32_t n = mount_counter_.fetch_add(1) + 1;
  XCONTENT_AGGREGATE_DATA resolved = descriptor;
  SetTitleId(resolved, ResolveTitle(GetTitleId(descriptor)));
  auto record = std::make_unique<MountedContent>(kernel_.file_system, std::string(root_name),
                                                 fmt::format("\\Device\\Content\\{0}\\", n), host_path, resolved);
  if (kernel_.file_system == nullptr) {
    ORB_LOG(SystemLog(), Level::kError, "content package '{}' is not mounted, {}", string::PathToUTF8(host_path),
            "the host has no file system");
    return record;
  }
  kernel::MountRequest request;
  request.device_path = record->device_path;
  request.is_directory = IsPlainDirectory(host_path);
  request.from_package = !request.is_directory;
  request.host_path = host_path;
  request.content_item = true;
  auto mounted = kernel_.file_system->Mount(request);
  if (mounted) {
    record->mounted = true;
  } else {
    ORB_LOG(SystemLog(), Level::kError, "content package '{}' is not mounted, {}", string::PathToUTF8(host_path),
            mounted.error().message);
  }
  auto linked = kernel_.file_system->CreateLink(record->root_name + ":", record->device_path);
  if (linked) {
    record->linked = true;
    return record;
  }
  ORB_LOG(SystemLog(), Level::kError, "content root '{}:' is not linked, {}", record->root_name,
          linked.error().message);
  // A name that stands for something else (the title's game: device, another root) would send
  // the title's files there instead of into this item: refused, and the record unmounts what
  // it mounted.
  if (linked.error().kind() == ErrorCode::kAlreadyExists) return ConsoleError(X_ERROR_ALREADY_EXISTS);
  return record;
}

Expected<void> ContentManager::CheckRootNameFree(std::string_view root_name) {
  if (kernel_.file_system == nullptr) return {};
  const std::string link = std::string(root_name) + ":";
  if (!kernel_.file_system->ResolveLink(link)) return {};
  ORB_LOG(SystemLog(), Level::kError, "content root '{}' is not linked, {}", link,
          fmt::format("link '{}' exists already", link));
  return ConsoleError(X_ERROR_ALREADY_EXISTS);
}

Expected<void> ContentManager::CreateContent(std::string_view root_name, uint64_t xuid,
                                             const XCONTENT_AGGREGATE_DATA& descriptor) {
  if (!IsSafeContentName(root_name) || !IsSafeContentName(GetFileName(descriptor.content))) {
    return ConsoleError(X_ERROR_INVALID_PARAMETER);
  }
  return GuardContentDisk([&]() -> Expected<void> {
    {
      Lock lock(shared_->mutex);
      if (roots_.contains(root_name)) return ConsoleError(X_ERROR_ALREADY_EXISTS);
    }
    if (auto available = CheckRootNameFree(root_name); !available) return std::unexpected(available.error());
    const fs::path directory = ContentDirectory(xuid, descriptor);
    if (fs::exists(directory)) return ConsoleError(X_ERROR_ALREADY_EXISTS);
    // The header first, then the item's directory in one step: a listing, or a crash at any
    // moment, finds the item with its header or finds no item (at worst a header alone, which
    // nothing lists and the next creation replaces).
    const fs::path type_directory = directory.parent_path();
    if (!fs::exists(type_directory)) fs::create_directories(type_directory);
    if (auto header = StoreHeader(xuid, descriptor, 0); !header) return header;
    if (!fs::create_directory(directory)) return ConsoleError(X_ERROR_ACCESS_DENIED);
    auto mounted = MountContent(root_name, xuid, descriptor);
    if (!mounted) {
      // Nothing of this call stays behind: the fresh item and its header go again.
      std::error_code ec;
      fs::remove(directory, ec);
      fs::remove(HeaderPath(xuid, descriptor), ec);
      return std::unexpected(mounted.error());
    }
    std::unique_ptr<MountedContent> record = std::move(*mounted);
    Lock lock(shared_->mutex);
    if (roots_.contains(root_name)) {
      lock.unlock();
      record.reset();
      return ConsoleError(X_ERROR_ALREADY_EXISTS);
    }
    roots_.emplace(std::string(root_name), std::move(record));
    return {};
  });
}

Expected<uint32_t> ContentManager::OpenContent(std::string_view root_name, uint64_t xuid,
                                               const XCONTENT_AGGREGATE_DATA& descriptor) {
  if (!IsSafeContentName(root_name) || !IsSafeContentName(GetFileName(descriptor.content))) {
    return ConsoleError(X_ERROR_INVALID_PARAMETER);
  }
  return GuardContentDisk([&]() -> Expected<uint32_t> {
    {
      Lock lock(shared_->mutex);
      if (roots_.contains(root_name)) return ConsoleError(X_ERROR_ALREADY_EXISTS);
    }
    if (auto available = CheckRootNameFree(root_name); !available) return std::unexpected(available.error());
    const uint32_t title = ResolveTitle(GetTitleId(descriptor));
    if (!fs::exists(ContentDirectory(xuid, descriptor)) ||
        !IsContentEnabled(title, GetContentType(descriptor.content), GetFileName(descriptor.content))) {
      return ConsoleError(X_ERROR_FILE_NOT_FOUND);
    }
    auto mounted = MountContent(root_name, xuid, descriptor);
    if (!mounted) return std::unexpected(mounted.error());
    std::unique_ptr<MountedContent> record = std::move(*mounted);
    auto mask = platform::ReadHostFile(HeaderPath(xuid, descriptor), kHeaderSize, kLicenseMaskSize);
    if (mask && mask->size() == kLicenseMaskSize) {
      record->license_mask = static_cast<uint32_t>((*mask)[0]) | static_cast<uint32_t>((*mask)[1]) << 8 |
                             static_cast<uint32_t>((*mask)[2]) << 16 | static_cast<uint32_t>((*mask)[3]) << 24;
    }
    const uint32_t license_mask = record->license_mask;
    Lock lock(shared_->mutex);
    if (roots_.contains(root_name)) {
      lock.unlock();
      record.reset();
      return ConsoleError(X_ERROR_ALREADY_EXISTS);
    }
    roots_.emplace(std::string(root_name), std::move(record));
    return license_mask;
  });
}

Expected<void> ContentManager::FlushContent(std::string_view root_name) {
  std::string device_path;
  kernel::IFileSystem* file_system = nullptr;
  {
    Lock lock(shared_->mutex);
    auto it = roots_.find(root_name);
    if (it == roots_.end() || !it->second->mounted) return {};
    device_path = it->second->device_path;
    file_system = it->second->file_system;
  }
  if (file_system == nullptr) return {};
  return file_system->CommitPendingWrites(device_path);
}

Expected<void> ContentManager::CloseContent(std::string_view root_name) {
  std::string device_path;
  {
    Lock lock(shared_->mutex);
    auto it = roots_.find(root_name);
    if (it == roots_.end()) return ConsoleError(X_ERROR_FILE_NOT_FOUND);
    device_path = it->second->device_path;
  }
  // The files under the root's own device path: when the root's link could not be made, the
  // link of that name belongs to someone else and its files are not ours to close.
  CloseFilesUnder(device_path);
  std::unique_ptr<MountedContent> record;
  {
    Lock lock(shared_->mutex);
    auto it = roots_.find(root_name);
    if (it == roots_.end()) return ConsoleError(X_ERROR_FILE_NOT_FOUND);  // closed meanwhile
    record = std::move(it->second);
    roots_.erase(it);
  }
  // Replacing writes of files the title still holds open are put in place before the unmount.
  Expected<void> committed;
  if (record->mounted && record->file_system != nullptr) committed = record->file_system->CommitPendingWrites(device_path);
  record.reset();
  return committed;
}

void ContentManager::CloseFilesUnderRoot(std::string_view root_name) {
  if (kernel_.file_system == nullptr) return;
  const std::optional<std::string> target = kernel_.file_system->ResolveLink(std::string(root_name) + ":");
  if (!target || target->empty()) return;
  CloseFilesUnder(*target);
}

void ContentManager::CloseFilesUnder(std::string_view target) {
  if (object_table_ == nullptr || target.empty()) return;
  for (const kernel::ObjectListing& listing : object_table_->ListObjects()) {
    if (listing.handle == 0 || !listing.object || listing.object->GetType() != kernel::ObjectType::kFile) continue;
    kernel::HostFile* file = listing.object->GetFile();
    if (file == nullptr || !IsUnderTarget(file->GetPath(), target)) continue;
    const uint32_t handle = listing.handle;
    RunTeardownStep(SystemLog(), [this, handle] { CloseHandleStep(*object_table_, handle); });
  }
}

bool ContentManager::IsOpenItem(const MountedContent& record, uint32_t title, uint32_t content_type,
                                std::string_view file_name) const {
  // The device id is not compared: it does not take part in the item's host directory, so an item
  // named with another device id is still the open one.
  return GetTitleId(record.descriptor) == title && GetContentType(record.descriptor.content) == content_type &&
         string::utf8_equal_case(GetFileName(record.descriptor.content), file_name);
}

bool ContentManager::IsContentOpenLocked(const XCONTENT_AGGREGATE_DATA& descriptor) const {
  const uint32_t title = ResolveTitle(GetTitleId(descriptor));
  const uint32_t content_type = GetContentType(descriptor.content);
  const std::string_view file_name = GetFileName(descriptor.content);
  return std::any_of(roots_.begin(), roots_.end(), [&](const auto& entry) {
    return IsOpenItem(*entry.second, title, content_type, file_name);
  });
}

bool ContentManager::IsContentOpen(const XCONTENT_AGGREGATE_DATA& descriptor) {
  Lock lock(shared_->mutex);
  return IsContentOpenLocked(descriptor);
}

Expected<uint32_t> ContentManager::GetRootDeviceId(std::string_view root_name) {
  Lock lock(shared_->mutex);
  auto it = roots_.find(root_name);
  if (it == roots_.end()) return ConsoleError(X_ERROR_FILE_NOT_FOUND);
  return GetDeviceId(it->second->descriptor.content);
}

// --- thumbnails and deletion ------------------------------------------------------------------

Expected<std::vector<uint8_t>> ContentManager::GetThumbnail(uint64_t xuid, const XCONTENT_AGGREGATE_DATA& descriptor) {
  if (!IsSafeContentName(GetFileName(descriptor.content))) return ConsoleError(X_ERROR_INVALID_PARAMETER);
  return GuardContentDisk([&]() -> Expected<std::vector<uint8_t>> {
    Lock lock(shared_->mutex);
    const fs::path path = ContentDirectory(xuid, descriptor) / kThumbnailFileName;
    if (!fs::exists(path)) return ConsoleError(X_ERROR_FILE_NOT_FOUND);
    return platform::ReadHostFile(path, 0, 0);
  });
}

Expected<void> ContentManager::SetThumbnail(uint64_t xuid, const XCONTENT_AGGREGATE_DATA& descriptor,
                                            std::vector<uint8_t> image) {
  if (!IsSafeContentName(GetFileName(descriptor.content))) return ConsoleError(X_ERROR_INVALID_PARAMETER);
  return GuardContentDisk([&]() -> Expected<void> {
    Lock lock(shared_->mutex);
    // The item must exist: making its directory here would make an empty item appear.
    const fs::path directory = ContentDirectory(xuid, descriptor);
    if (!fs::exists(directory)) return ConsoleError(X_ERROR_FILE_NOT_FOUND);
    if (!platform::WriteHostFile(directory / kThumbnailFileName, image)) return ConsoleError(X_ERROR_ACCESS_DENIED);
    return {};
  });
}

Expected<void> ContentManager::DeleteContent(uint64_t xuid, const XCONTENT_AGGREGATE_DATA& descriptor) {
  const std::string_view file_name = GetFileName(descriptor.content);
  if (!IsSafeContentName(file_name)) return ConsoleError(X_ERROR_INVALID_PARAMETER);
  return GuardContentDisk([&]() -> Expected<void> {
    const fs::path content = ContentDirectory(xuid, descriptor);
    const fs::path header = HeaderPath(xuid, descriptor);
    const fs::path manifest = ManifestPath(xuid, descriptor);
    const uint32_t title = ResolveTitle(GetTitleId(descriptor));
    const uint32_t content_type = GetContentType(descriptor.content);
    Lock lock(shared_->mutex);
    if (IsContentOpenLocked(descriptor)) return ConsoleError(X_ERROR_ACCESS_DENIED);
    auto removed = RemoveContentDirectory(content);
    if (!removed) return std::unexpected(removed.error());
    const bool removed_content = *removed;
    std::error_code ec;
    const bool removed_header = fs::remove(header, ec);
    fs::remove(manifest, ec);
    RemoveContentState(title, content_type, file_name);
    if (!removed_content && !removed_header) return ConsoleError(X_ERROR_FILE_NOT_FOUND);
    lock.unlock();
    CallChangeListeners();
    return {};
  });
}

Expected<bool> ContentManager::RemoveContentDirectory(const fs::path& content) {
  std::error_code ec;
  if (fs::symlink_status(content, ec).type() == fs::file_type::not_found) return false;
  // Items that crashed runs were removing go too, so that they never pile up.
  platform::SweepStaleTemporaries(content.parent_path());
  // Out of sight first, in one step; then removed at leisure. A rename the host refuses
  // (files held open elsewhere) falls back to removing in place.
  const fs::path doomed = content.parent_path() / string::to_path(platform::MakeTemporaryName(
                                                      string::PathToUTF8(content.filename())));
  fs::rename(content, doomed, ec);
  const fs::path& target = ec ? content : doomed;
  const bool renamed = !ec;
  ec.clear();
  bool removed = fs::remove(target, ec);
  if (ec == std::errc::directory_not_empty || ec == std::errc::file_exists) {
    ec.clear();
    const auto count = platform::RemoveTree(target);
    if (!count) ec = std::error_code(count.error(), std::generic_category());
    removed = count && *count > 0;
  }
  // Once renamed the item is gone: what could not be removed is a temporary that the next
  // run's sweep takes.
  if (renamed) return true;
  if (ec) return ConsoleError(X_ERROR_ACCESS_DENIED);
  const bool still_there = fs::exists(content, ec);
  if (ec || still_there) return ConsoleError(X_ERROR_ACCESS_DENIED);
  return removed;
}

std::filesystem::path ContentManager::GetProfileDirectory() {
  return root_ / fmt::format("{:08X}", GetRunningTitleId()) / kProfileDirectory / string::to_path(profile_->name());
}

// --- listeners --------------------------------------------------------------------------------

ScopeGuard ContentManager::AddChangeListener(std::move_only_function<void()> listener) {
  auto callable = std::make_shared<std::move_only_function<void()>>(std::move(listener));
  uint64_t id = 0;
  {
    Lock lock(shared_->mutex);
    id = ++shared_->listener_ids;
    shared_->listeners.emplace_back(id, std::move(callable));
  }
  return ScopeGuard([weak = std::weak_ptr<Shared>(shared_), id] {
    std::shared_ptr<Shared> shared = weak.lock();
    if (!shared) return;
    Lock lock(shared->mutex);
    std::erase_if(shared->listeners, [id](const auto& entry) { return entry.first == id; });
  });
}

void ContentManager::CallChangeListeners() {
  std::vector<std::shared_ptr<std::move_only_function<void()>>> listeners;
  {
    Lock lock(shared_->mutex);
    for (const auto& entry : shared_->listeners) listeners.push_back(entry.second);
  }
  for (const auto& listener : listeners) (*listener)();
}

}  // namespace orb::xam
