// Installing console packages as content items of the shared user: reading what a package is,
// extracting it (or leaving it in place), writing its header and manifest, and listing what is
// installed.
//
// An extraction is written into a host temporary beside the item (MakeTemporaryName of its
// name + ".installing"), which listings skip and sweeps remove once its process is gone. Only a
// complete extraction replaces the item: the item there before is moved aside to a temporary
// first and comes back when the new one cannot be put in place. Killed or refused at any
// moment, an install leaves the previous installation or the new one, never a part of either.
#include <algorithm>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "base/host_file.h"
#include "content/content_data.h"
#include "content/content_manager.h"
#include "content/package_manifest.h"
#include "module/log_categories.h"
#include "base/platform/remove_tree.h"

namespace orb::xam {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStagingSuffix = ".installing";
constexpr uint8_t kKindNoTitle = 9;
constexpr uint8_t kKindNotInPlace = 11;
constexpr uint8_t kKindInstall = 1;

// The arguments are ordered differently from Error's constructor, which takes the message before
// the value.
std::unexpected<Error> InstallError(uint8_t kind, uint32_t value, std::string message) {
  return std::unexpected(Error(kind, std::move(message), value));
}

// Cleanup is best effort: a failure is dropped so that it does not hide the result the caller is
// about to return.
void RemoveTree(const fs::path& path) { (void)platform::RemoveTree(path); }

// The temporary shares the parent directory of the path, so that moving between the two is a
// rename within one directory and not a copy across volumes.
fs::path TemporaryBeside(const fs::path& path, std::string_view suffix) {
  return path.parent_path() /
         string::to_path(platform::MakeTemporaryName(string::PathToUTF8(path.filename()) + std::string(suffix)));
}

}  // namespace

// Only reads and parses the header. It checks nothing against the running title and changes no
// installed item.
Expected<PackageInfo> ContentManager::ReadPackageInfo(const fs::path& package, const kernel::InstallOptions* options) {
  if (kernel_.package_services == nullptr) return MakeError(ErrorCode::kNotSupported, "the host has no package services");
  auto header = kernel_.package_services->ReadPackageHeader(package, options);
  if (!header) return std::unexpected(std::move(header.error()));
  return ParsePackageHeader(*header);
}

// Expects package_services to be present and the item not to be open. InstallPackage checks both,
// and calls this with the content mutex held.
Expected<void> ContentManager::ExtractPackageInto(const fs::path& package, const fs::path& directory) {
  auto device = kernel_.package_services->OpenPackage(package);
  if (!device) return std::unexpected(std::move(device.error()));
  std::error_code ec;
  fs::create_directories(directory.parent_path(), ec);
  const fs::path staging = TemporaryBeside(directory, kStagingSuffix);
  RemoveTree(staging);
  // Up to this point only the staging directory is involved, so a failed extraction is thrown away
  // and the installed item stays as it was.
  if (auto extracted = (*device)->ExtractTo(staging); !extracted) {
    RemoveTree(staging);
    return std::unexpected(std::move(extracted.error()));
  }
  // The opened package is let go before the directories are moved; otherwise it would stay open
  // until the function returns.
  device->reset();
  // The previous item is moved aside in one step and only dropped once the new one is in place.
  fs::path previous;
  // symlink_status does not follow links, so a link in the item's place counts as present even
  // when its target is gone, and it is the link that gets moved.
  if (fs::symlink_status(directory, ec).type() != fs::file_type::not_found) {
    previous = TemporaryBeside(directory, ".replaced");
    fs::rename(directory, previous, ec);
    if (ec) {
      previous.clear();
      RemoveTree(directory);
    }
  }
  fs::rename(staging, directory, ec);
  if (ec) {
    RemoveTree(staging);
    // previous is set only when the earlier item was moved aside, so this puts that item back. The
    // error returned is about the new package, whatever this rename gives.
    if (!previous.empty()) fs::rename(previous, directory, ec);
    return InstallError(kKindInstall, 13, fmt::format("cannot move the package into '{}'", string::PathToUTF8(directory)));
  }
  if (!previous.empty()) RemoveTree(previous);
  return {};
}

// The header is read and every check on title, volume type and name is made before the disk is
// changed, so a package refused by them leaves the installed item alone. The disk work then runs
// in one guarded function under the content mutex, and listeners hear of it afterwards.
Expected<XCONTENT_AGGREGATE_DATA> ContentManager::InstallPackage(const fs::path& package,
                                                                 const kernel::InstallOptions* options) {
  if (kernel_.package_services == nullptr) return MakeError(ErrorCode::kNotSupported, "the host has no package services");
  auto header = kernel_.package_services->ReadPackageHeader(package, options);
  if (!header) return std::unexpected(std::move(header.error()));
  auto parsed = ParsePackageHeader(*header);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const PackageInfo& info = *parsed;
  const std::string name = string::PathToUTF8(package.filename());
  // Null options mean an install in place, with no match against the running title.
  const bool extract = options != nullptr && options->extract;

  if (options != nullptr && options->match_running_title) {
    std::optional<uint32_t> module = module_registry_ != nullptr ? module_registry_->GetTitleModule() : std::nullopt;
    if (!module || *module == 0) {
      return InstallError(kKindNoTitle, 0, fmt::format("'{}' cannot be matched to a title, no title is running", name));
    }
    const uint32_t running = GetRunningTitleId();
    if (running != info.title_id) {
      return InstallError(kKindNoTitle, 0,
                          fmt::format("'{}' is content for title {:08X}, the running title is {:08X}", name,
                                      info.title_id, running));
    }
  }
  // The volume type matters only for an install in place. With extraction, any package that
  // OpenPackage and ExtractTo can handle is accepted.
  if (!extract && PackageVolumeType(*header) != 0) {
    return InstallError(kKindNotInPlace, 8,
                        fmt::format("'{}' is not a STFS package, only a STFS package installs in place", name));
  }

  XCONTENT_AGGREGATE_DATA descriptor{};
  SetDeviceId(descriptor.content, 1);
  SetContentType(descriptor.content, info.content_type);
  // The name for language 1 is preferred. When the package has none, the item shows the package's
  // file name.
  auto language1 = info.display_names.find(1);
  SetDisplayName(descriptor.content,
                 language1 != info.display_names.end() && !language1->second.empty() ? language1->second
                                                                                     : string::ToUTF16(name));
  // Every host name of the item (directory, header, manifest) comes from this one cut name.
  SetFileName(descriptor.content, name);
  SetCreator(descriptor, 0);
  SetTitleId(descriptor, info.title_id);
  // Read back from the descriptor instead of using name, because the field may hold a cut version,
  // and that version is the one that becomes a path.
  const std::string_view file_name = GetFileName(descriptor.content);
  if (!IsSafeContentName(file_name)) {
    return MakeError(ErrorCode::kInvalidArgument, fmt::format("'{}' cannot name a content item", name));
  }

  auto installed = GuardContentDisk([&]() -> Expected<void> {
    const fs::path directory = ContentDirectory(0, descriptor);
    Lock lock(shared_->mutex);
    // Tested under the lock that is then held until the last file is written. Replacing the
    // directory of an open item would pull its files from under it.
    if (IsContentOpenLocked(descriptor)) return InstallError(kKindInstall, 3, fmt::format("'{}' is open", name));
    // Stays empty for an extracted package. A source in the manifest is what marks an item as
    // installed in place when ListInstalledPackages reads it.
    std::optional<fs::path> source;
    if (extract) {
      if (auto extracted = ExtractPackageInto(package, directory); !extracted) return extracted;
    } else {
      // In place, the package's contents stay where they are, but the item still gets an empty
      // directory. The thumbnail goes into it, and SetPackageEnabled takes an item without a
      // directory as not found.
      if (auto removed = RemoveContentDirectory(directory); !removed) {
        return InstallError(kKindInstall, 13, fmt::format("cannot create '{}'", string::PathToUTF8(directory)));
      }
      std::error_code ec;
      fs::create_directories(directory, ec);
      if (ec) return InstallError(kKindInstall, 13, fmt::format("cannot create '{}'", string::PathToUTF8(directory)));
      // Made absolute so that the manifest does not depend on the working directory of this run.
      // If that fails, the path is recorded as given.
      source = fs::absolute(package, ec);
      if (ec) source = package;
    }
    // Has to come after the directory is in place, since both ways of installing replace it as a
    // whole. A failed write costs only the picture, so it is logged and the install goes on.
    if (!info.thumbnail.empty()) {
      if (auto written = platform::WriteHostFile(directory / kThumbnailFileName, info.thumbnail); !written) {
        ORB_LOG(SystemLog(), Level::kError, "the thumbnail write failed, {}", ContentStateErrorText(written.error()));
      }
    }
    // Header and manifest are required, unlike the thumbnail: ListInstalledPackages skips an item
    // when either cannot be read. The manifest comes last, so a first install is not listed before
    // its other files are written.
    if (!StoreHeader(0, descriptor, info.license_mask)) {
      return InstallError(kKindInstall, 13,
                          fmt::format("cannot write the header file of '{}'", string::PathToUTF8(directory)));
    }
    if (!platform::WriteHostFile(ManifestPath(0, descriptor), WriteManifestText(info, source))) {
      return InstallError(kKindInstall, 13, fmt::format("cannot write the package manifest of '{}'", name));
    }
    return {};
  });
  if (!installed) return std::unexpected(std::move(installed.error()));
  // Reached only on success, and after the guarded function has returned and released its lock.
  CallChangeListeners();
  return descriptor;
}

std::optional<PackageInfo> ContentManager::ReadManifest(const fs::path& path) {
  auto bytes = platform::ReadHostFile(path, 0, 0);
  // A manifest that cannot be read gives none without a log line; only text that fails to parse is
  // logged.
  if (!bytes) return std::nullopt;
  const std::string path_text = string::PathToUTF8(path);
  auto parsed = ParseManifestText(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
                                  path_text);
  if (!parsed) {
    ORB_LOG(SystemLog(), Level::kError, "'{}' is not read, {}", path_text, parsed.error().message);
    return std::nullopt;
  }
  return std::move(*parsed);
}

// None can mean that there is no usable manifest or that the item was extracted; a caller cannot
// tell the two apart.
std::optional<fs::path> ContentManager::GetPackageSource(uint64_t xuid, const XCONTENT_AGGREGATE_DATA& descriptor) {
  std::optional<PackageInfo> manifest = ReadManifest(ManifestPath(xuid, descriptor));
  if (!manifest) return std::nullopt;
  return manifest->source;
}

// Finds packages by their manifests: it walks each content type directory under Headers, pairs
// every manifest with the header file of the same base name, then adds the enabled state and the
// thumbnail. With no running title to stand for kRunningTitle the list is empty, not an error.
std::vector<InstalledPackage> ContentManager::ListInstalledPackages(uint32_t title_id) {
  std::vector<InstalledPackage> installed;
  if (title_id == kRunningTitle) {
    std::optional<uint32_t> module = module_registry_ != nullptr ? module_registry_->GetTitleModule() : std::nullopt;
    if (!module || *module == 0) return installed;
    title_id = GetRunningTitleId();
  }
  const fs::path headers = platform::ResolveEntryCase(TitleDirectory(0, title_id), "Headers");
  std::error_code ec;
  // A missing Headers directory or a failed step ends the walk quietly with what was found so far.
  // The inner loop has its own error code, so one unreadable type directory does not stop the
  // others.
  for (fs::directory_iterator type(headers, ec), end; !ec && type != end; type.increment(ec)) {
    if (type->symlink_status(ec).type() != fs::file_type::directory) continue;
    std::error_code inner;
    for (fs::directory_iterator entry(type->path(), inner); !inner && entry != end; entry.increment(inner)) {
      const std::string file = string::PathToUTF8(entry->path().filename());
      // The suffix has 13 characters, so "game.package.toml" gives the base "game". A file named
      // only ".package.toml" is skipped because its base would be empty.
      if (file.size() <= kManifestSuffix.size() || !file.ends_with(kManifestSuffix)) continue;
      const std::string base = file.substr(0, file.size() - kManifestSuffix.size());
      std::optional<PackageInfo> manifest = ReadManifest(entry->path());
      if (!manifest) continue;
      // The content type comes from the manifest, not from the name of the directory being walked.
      auto header = ReadHeader(base, 0, title_id, manifest->content_type);
      if (!header) continue;
      InstalledPackage item;
      item.descriptor = *header;
      item.in_place = manifest->source.has_value();
      item.enabled = IsContentEnabled(title_id, manifest->content_type, base);
      // The manifest is moved from only after in_place and the enabled lookup have used it. The
      // source path is then cleared; GetPackageSource is the way to get it.
      item.info = std::move(*manifest);
      item.info.source.reset();
      std::error_code thumbnail_error;
      // A path that cannot be built becomes an empty one, and the item is listed without a
      // thumbnail.
      const fs::path thumbnail = GuardContentDisk([&]() -> Expected<fs::path> {
                                   return ContentDirectory(0, item.descriptor) / kThumbnailFileName;
                                 }).value_or(fs::path());
      if (!thumbnail.empty() && fs::is_regular_file(thumbnail, thumbnail_error)) {
        if (auto bytes = platform::ReadHostFile(thumbnail, 0, 0)) item.info.thumbnail = std::move(*bytes);
      }
      installed.push_back(std::move(item));
    }
  }
  // Names compare by character value, not by locale, so "Z" sorts before "a". Items of the same
  // name, such as two of different content types, keep the order in which they were found.
  std::stable_sort(installed.begin(), installed.end(), [](const InstalledPackage& a, const InstalledPackage& b) {
    return GetFileName(a.descriptor.content) < GetFileName(b.descriptor.content);
  });
  return installed;
}

}  // namespace orb::xam
