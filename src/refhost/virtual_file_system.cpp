/*
 * Serves guest file operations from mounted host directories and read-only devices. An operation
 * on a path first runs Resolve, which replaces a link by its target, picks the mount and yields
 * the components below it; the mount then decides between the device calls and a lookup in the
 * host trees. The mounts, links, package opener and signaler are guarded by mutex_, which is held
 * just long enough to read or change them. Mounts are shared and not altered once inserted, so an
 * operation can go on with one that is unmounted meanwhile. Replaced files of content items are
 * written to shadows, which pending_ tracks until they are committed.
 */
#include "refhost/virtual_file_system.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/host_file.h"
#include "base/string_util.h"
#include "refhost/vfs_internal.h"

namespace orb::refhost {

using vfs::DirectoryRef;
using vfs::DiskLookup;
using vfs::EntryKind;
using vfs::Fail;
using vfs::FailSys;
using vfs::Resolved;

namespace {

// An open or a lookup found nothing: which of the two not-found statuses applies.
std::unexpected<Error> NotFound(const DiskLookup& lookup, std::string_view guest) {
  if (!lookup.parent_exists) {
    return Fail(vfs::kStatusObjectPathNotFound, fmt::format("'{}': a directory on the way does not exist", guest));
  }
  return Fail(vfs::kStatusObjectNameNotFound, fmt::format("'{}' does not exist", guest));
}

std::unexpected<Error> ReadOnlyDevice(std::string_view guest) {
  return Fail(vfs::kStatusAccessDenied, fmt::format("'{}' is on a read-only device", guest));
}

std::unexpected<Error> ReadOnlyLayer(std::string_view guest) {
  return Fail(vfs::kStatusAccessDenied, fmt::format("'{}' is on a read-only layer of its device", guest));
}

// `what` completes the sentence "which cannot be ...", so callers pass a participle such as
// "deleted".
std::unexpected<Error> RootRefused(std::string_view guest, std::string_view what) {
  return Fail(vfs::kStatusAccessDenied, fmt::format("'{}' is the root of its device, which cannot be {}", guest, what));
}

// The trees of a directory mount in lookup order: its layers, then the mounted directory.
std::vector<std::filesystem::path> Trees(const vfs::Mount& mount) {
  // The order carries meaning: an entry in an earlier tree hides one of the same name in a later
  // tree, and the mounted directory comes last.
  std::vector<std::filesystem::path> trees = mount.layers;
  trees.push_back(mount.root);
  return trees;
}

// Every tree in which the path is a directory, in lookup order.
Expected<std::vector<DirectoryRef>> DirectoryRefs(const vfs::Mount& mount, std::span<const std::string> components,
                                                  std::string_view guest) {
  // An empty result is no error here. It means that no tree has a directory at this path any more,
  // and the caller decides what follows: OpenOnDisk looks the path up again.
  std::vector<DirectoryRef> refs;
  for (const std::filesystem::path& tree : Trees(mount)) {
    auto found = vfs::LookupOnDisk(tree, components, guest);
    if (!found) return std::unexpected(std::move(found.error()));
    // A tree where the path is missing or is a file adds nothing to the merged directory; the
    // other trees still count.
    if (!found->stat || found->stat->kind != EntryKind::kDirectory) continue;
    auto opened = vfs::OpenFoundDirectory(*found);
    if (!opened) {
      if (opened.error() == ENOENT || opened.error() == ENOTDIR || opened.error() == ELOOP) continue;  // changed meanwhile
      return FailSys(opened.error(), guest, "cannot open the directory");
    }
    refs.push_back(std::move(*opened));
  }
  return refs;
}

// A device entry's facts; a missing one gets the not-found status that fits.
Expected<kernel::EntryInfo> DeviceEntry(kernel::IFileDevice& device, std::span<const std::string> components,
                                        std::string_view guest) {
  auto info = device.GetEntryInfo(vfs::JoinRelative(components));
  // Failures other than "not found", such as a read error, go back as the device reported them.
  if (info || info.error().kind() != ErrorCode::kNotFound) return info;
  uint32_t status = vfs::kStatusObjectNameNotFound;
  // The parent is asked for only when there is one below the root. For "a\b" with "a" missing or a
  // plain file, the status says that the path is wrong; with "a" a directory, or for a single
  // name, it says that just the last name is missing.
  if (components.size() > 1) {
    auto parent = device.GetEntryInfo(vfs::JoinRelative(components.first(components.size() - 1)));
    if (!parent || !(parent->attributes & kernel::kFileAttributeDirectory)) status = vfs::kStatusObjectPathNotFound;
  }
  return Fail(status, fmt::format("'{}': {}", guest, info.error().message));
}

// An enum variable can hold a number that none of its enumerators has, so the range is tested
// before the value steers an open.
bool ValidDisposition(kernel::CreateDisposition disposition) {
  const auto value = static_cast<uint8_t>(disposition);
  return value >= 1 && value <= 5;
}

}  // namespace

// Reduces a status to the general error kind for callers that don't deal in NTSTATUS values.
// Errors of other kinds pass through, and a status without a case here keeps kConsoleCode, so its
// number in `value` remains the way to tell it apart.
ErrorCode FileErrorKind(const Error& error) {
  if (error.kind() != ErrorCode::kConsoleCode) return error.kind();
  switch (error.value) {
    case vfs::kStatusObjectNameNotFound:
    case vfs::kStatusObjectPathNotFound: return ErrorCode::kNotFound;
    case vfs::kStatusObjectNameCollision: return ErrorCode::kAlreadyExists;
    case vfs::kStatusAccessDenied:
    case vfs::kStatusFileIsADirectory: return ErrorCode::kAccessDenied;
    case vfs::kStatusNotADirectory:
    case vfs::kStatusObjectNameInvalid:
    case vfs::kStatusInvalidParameter:
    case vfs::kStatusInvalidDeviceRequest:
    case vfs::kStatusNotSameDevice:
    case vfs::kStatusNameTooLong: return ErrorCode::kInvalidArgument;
    case vfs::kStatusNotSupported: return ErrorCode::kNotSupported;
    case vfs::kStatusDirectoryNotEmpty: return ErrorCode::kBusy;
    case vfs::kStatusEndOfFile:
    case vfs::kStatusDiskFull: return ErrorCode::kIo;
    default: return ErrorCode::kConsoleCode;
  }
}

// signaler_ starts as a valid pointer to an empty function. Open files receive that pointer, so
// whether a signaler was set shows in the function, not in the pointer.
VirtualFileSystem::VirtualFileSystem()
    : signaler_(std::make_shared<const EventSignaler>()), pending_(std::make_unique<vfs::PendingWrites>()),
      attributes_(std::make_shared<vfs::StoredAttributeCache>()) {}

// Defined here because destroying pending_ needs the complete PendingWrites type, which
// vfs_internal.h supplies.
VirtualFileSystem::~VirtualFileSystem() = default;

void VirtualFileSystem::SetPackageOpener(PackageOpener opener) {
  std::unique_lock lock(mutex_);
  package_opener_ = std::move(opener);
}

void VirtualFileSystem::SetEventSignaler(EventSignaler signaler) {
  // The new function is wrapped before the lock is taken, and the old one is not modified. Files
  // that are already open hold their own pointer to it and keep signaling through it; files opened
  // from now on get the new one.
  auto shared = std::make_shared<const EventSignaler>(std::move(signaler));
  std::unique_lock lock(mutex_);
  signaler_ = std::move(shared);
}

Expected<void> VirtualFileSystem::MountDirectory(std::string_view device_path,
                                                 const std::filesystem::path& host_directory) {
  kernel::MountRequest request;
  request.device_path = std::string(device_path);
  request.host_path = host_directory;
  request.is_directory = true;
  return Mount(request);
}

// --- mounts and links -------------------------------------------------------

Expected<void> VirtualFileSystem::Mount(const kernel::MountRequest& request) {
  // The mount is built completely outside the lock and is published by Insert as the last step, so
  // a failure on the way leaves the mount table as it was. Whether the device path is taken is
  // known only in Insert: mounting a package on a used path opens the package first and then drops
  // it.
  auto device_path = vfs::NormalizeDevicePath(request.device_path);
  if (!device_path) return std::unexpected(std::move(device_path.error()));
  const std::string host_text = string::PathToUTF8(request.host_path);

  std::error_code ec;
  // status() follows symbolic links, so a link to a directory counts as a directory. The
  // error_code form reports failures here instead of throwing.
  const auto status = std::filesystem::status(request.host_path, ec);
  if (ec || !std::filesystem::exists(status)) {
    return MakeError(ErrorCode::kNotFound,
                     fmt::format("cannot mount '{}' on {}: it does not exist", host_text, *device_path));
  }
  auto mount = std::make_shared<vfs::Mount>();
  mount->device_path = *device_path;
  mount->components = vfs::DevicePathComponents(*device_path);
  mount->host_path = request.host_path;

  if (std::filesystem::is_directory(status)) {
    // A directory is mounted as one whatever the request says; symbolic links are resolved
    // here, so that confinement compares real paths.
    auto root = platform::RealPath(request.host_path);
    if (!root) {
      return MakeError(ErrorCode::kIo, fmt::format("cannot mount '{}' on {}: {}", host_text, *device_path,
                                                   std::generic_category().message(root.error())));
    }
    mount->root = std::move(*root);
    mount->source = kernel::MountSource::kDirectory;
    mount->content_item = request.content_item;
    // The layers keep the order of the request, which becomes their search order. One bad layer
    // refuses the whole mount.
    for (const std::filesystem::path& layer : request.layers) {
      auto real = platform::RealPath(layer);
      if (!real || !std::filesystem::is_directory(*real, ec)) {
        return MakeError(ErrorCode::kNotFound, fmt::format("cannot mount '{}' on {}: layer '{}' is no directory",
                                                           host_text, *device_path, string::PathToUTF8(layer)));
      }
      mount->layers.push_back(std::move(*real));
    }
  } else {
    // A plain file is accepted solely as a package and must be asked for as one.
    if (!request.from_package) {
      return MakeError(ErrorCode::kInvalidArgument,
                       fmt::format("cannot mount '{}' on {}: it is not a directory", host_text, *device_path));
    }
    if (!request.layers.empty()) {
      return MakeError(ErrorCode::kInvalidArgument,
                       fmt::format("cannot mount '{}' on {}: layers are for directory mounts", host_text, *device_path));
    }
    PackageOpener opener;
    {
      // The opener is copied under the lock and called without it. Opening a package can take
      // long, and an opener that mounted something on this same object would deadlock if the lock
      // were still held.
      std::shared_lock lock(mutex_);
      opener = package_opener_;
    }
    if (!opener) {
      return MakeError(ErrorCode::kNotSupported,
                       fmt::format("cannot mount package '{}' on {}: this host opens no packages", host_text,
                                   *device_path));
    }
    auto device = opener(request.host_path);
    if (!device) return std::unexpected(std::move(device.error()));
    if (!*device) {
      return MakeError(ErrorCode::kIo, fmt::format("cannot mount package '{}' on {}: the package opener gave nothing",
                                                   host_text, *device_path));
    }
    // Setting the device is what makes read_only() true, and with it sends the later operations on
    // this mount to the device instead of the host trees.
    mount->device = std::shared_ptr<kernel::IFileDevice>(std::move(*device));
    mount->source = kernel::MountSource::kPackage;
  }
  return Insert(std::move(mount));
}

Expected<void> VirtualFileSystem::Insert(std::shared_ptr<vfs::Mount> mount) {
  // The search and the insertion share one exclusive lock, so two mounts of the same path at once
  // cannot both succeed. Only equal paths collide: a mount below another one, such as
  // "\Device\X\Y\" under "\Device\X\", is accepted, and Resolve picks the deeper one.
  std::unique_lock lock(mutex_);
  for (const auto& existing : mounts_) {
    if (string::utf8_equal_case(existing->device_path, mount->device_path)) {
      return MakeError(ErrorCode::kAlreadyExists, fmt::format("{} is already mounted", mount->device_path));
    }
  }
  mounts_.push_back(std::move(mount));
  return {};
}

Expected<void> VirtualFileSystem::Unmount(std::string_view device_path) {
  auto normal = vfs::NormalizeDevicePath(device_path);
  if (!normal) return std::unexpected(std::move(normal.error()));
  std::shared_ptr<vfs::Mount> removed;  // released after the lock: it may hold a device's last reference
  std::unique_lock lock(mutex_);
  const auto it = std::find_if(mounts_.begin(), mounts_.end(), [&](const auto& m) {
    return string::utf8_equal_case(m->device_path, *normal);
  });
  if (it == mounts_.end()) return MakeError(ErrorCode::kNotFound, fmt::format("{} is not mounted", *normal));
  // Just the table's reference goes away. Operations and Resolved values that hold the mount can
  // still finish, and links to the path stay: they fail to resolve until something is mounted
  // there again.
  removed = std::move(*it);
  mounts_.erase(it);
  lock.unlock();
  return {};
}

Expected<void> VirtualFileSystem::MountDevice(std::string_view device_path,
                                              std::unique_ptr<kernel::IFileDevice> device) {
  auto normal = vfs::NormalizeDevicePath(device_path);
  if (!normal) return std::unexpected(std::move(normal.error()));
  if (!device) return MakeError(ErrorCode::kInvalidArgument, fmt::format("no device to mount on {}", *normal));
  auto mount = std::make_shared<vfs::Mount>();
  mount->device_path = *normal;
  mount->components = vfs::DevicePathComponents(*normal);
  mount->source = kernel::MountSource::kDevice;
  // Has to come before the next line, which moves the device away.
  mount->host_path = device->GetSourcePath();
  mount->device = std::shared_ptr<kernel::IFileDevice>(std::move(device));
  return Insert(std::move(mount));
}

Expected<void> VirtualFileSystem::CreateLink(std::string_view link_name, std::string_view target_device_path) {
  if (auto ok = vfs::CheckLinkName(link_name); !ok) return ok;
  // The target is checked for its form, not for being mounted, so links and mounts can be made in
  // either order. It may also lie below a mount's root, since Resolve looks for the mount after
  // joining the target with the rest of the path.
  auto target = vfs::NormalizeDevicePath(target_device_path);
  if (!target) return std::unexpected(std::move(target.error()));
  std::unique_lock lock(mutex_);
  for (const Link& link : links_) {
    if (string::utf8_equal_case(link.name, link_name)) {
      return MakeError(ErrorCode::kAlreadyExists, fmt::format("link '{}' exists already", link.name));
    }
  }
  links_.push_back(Link{std::string(link_name), std::move(*target)});
  return {};
}

Expected<void> VirtualFileSystem::RemoveLink(std::string_view link_name) {
  std::unique_lock lock(mutex_);
  const auto it = std::find_if(links_.begin(), links_.end(),
                               [&](const Link& link) { return string::utf8_equal_case(link.name, link_name); });
  if (it == links_.end()) return MakeError(ErrorCode::kNotFound, fmt::format("no link '{}'", link_name));
  links_.erase(it);
  return {};
}

std::optional<std::string> VirtualFileSystem::ResolveLink(std::string_view link_name) {
  std::shared_lock lock(mutex_);
  for (const Link& link : links_) {
    // Returns a copy, because the link may be removed as soon as the lock is released.
    if (string::utf8_equal_case(link.name, link_name)) return link.target;
  }
  return std::nullopt;
}

std::vector<kernel::MountInfo> VirtualFileSystem::ListMounts() {
  std::vector<kernel::MountInfo> out;
  {
    std::shared_lock lock(mutex_);
    for (const auto& mount : mounts_) {
      out.push_back(kernel::MountInfo{mount->device_path, mount->source, mount->host_path, mount->read_only()});
    }
  }
  // Sorts the copies after the lock is released, by lowercase device path, so the listing doesn't
  // depend on the order of mounting.
  std::sort(out.begin(), out.end(), [](const kernel::MountInfo& a, const kernel::MountInfo& b) {
    const std::string la = string::utf8_lower(a.device_path), lb = string::utf8_lower(b.device_path);
    return la != lb ? la < lb : a.device_path < b.device_path;
  });
  return out;
}

// --- resolution -------------------------------------------------------------

Expected<Resolved> VirtualFileSystem::Resolve(std::string_view path) const {
  // With "game:" linked to "\Device\Content\1\", the path "game:\a\..\b" gives {b} after Normalize
  // and {Device, Content, 1, b} in `full`. A mount with the three components of
  // "\Device\Content\1\" matches, which leaves {b} below it. The result doesn't say whether the
  // entry exists; that is for the lookups.
  auto split = vfs::SplitGuestPath(path);
  if (!split) return std::unexpected(std::move(split.error()));

  std::vector<std::string> full;
  std::string link_target;
  if (!split->is_device_path) {
    // A link's target is the root the guest sees: ".." is applied before the target is.
    auto below = vfs::Normalize(split->components, path);
    if (!below) return std::unexpected(std::move(below.error()));
    // This lock ends with the branch, before the mounts are searched under a lock of their own:
    // one thread must not lock the same mutex twice. A mount that goes away in between shows up as
    // "no device is mounted".
    std::shared_lock lock(mutex_);
    const auto it = std::find_if(links_.begin(), links_.end(),
                                 [&](const Link& link) { return string::utf8_equal_case(link.name, split->link); });
    if (it == links_.end()) {
      return Fail(vfs::kStatusObjectPathNotFound, fmt::format("'{}': no device is linked as '{}'", path, split->link));
    }
    link_target = it->target;
    full = vfs::DevicePathComponents(link_target);
    full.insert(full.end(), std::make_move_iterator(below->begin()), std::make_move_iterator(below->end()));
  } else {
    full = std::move(split->components);
  }

  std::shared_ptr<const vfs::Mount> mount;
  {
    std::shared_lock lock(mutex_);
    // The mount with the most matching components wins. A ".." in a device path is still an
    // ordinary name at this point: "\Device\X\..\Y" matches the mount "\Device\X\" and is then
    // refused by Normalize, rather than reaching a mount named "\Device\Y\".
    for (const auto& candidate : mounts_) {
      if (vfs::StartsWithComponents(full, candidate->components) &&
          (!mount || candidate->components.size() > mount->components.size())) {
        mount = candidate;
      }
    }
  }
  if (!mount) {
    if (!link_target.empty()) {
      return Fail(vfs::kStatusObjectPathNotFound,
                  fmt::format("'{}': '{}' leads to {}, where no device is mounted", path, split->link, link_target));
    }
    return Fail(vfs::kStatusObjectPathNotFound, fmt::format("'{}' is on no mounted device", path));
  }
  std::span<const std::string> rest = std::span<const std::string>(full).subspan(mount->components.size());
  auto below = vfs::Normalize(rest, path);  // a device path's ".." may not climb out of its device
  if (!below) return std::unexpected(std::move(below.error()));
  for (const std::string& name : *below) {
    // The host's temporaries (shadows of files being replaced, among others) are no guest's to
    // see or touch: their names are reserved whether or not such an entry exists.
    if (platform::IsTemporaryName(name)) {
      return Fail(vfs::kStatusObjectNameInvalid,
                  fmt::format("invalid path '{}': names that begin with '{}' are reserved for the host", path,
                              platform::kTemporaryPrefix));
    }
  }

  Resolved out;
  // Must come before the two moves below, as it reads both the mount and the components.
  out.device_path = vfs::JoinDevicePath(mount->device_path, *below);
  out.components = std::move(*below);
  out.guest = std::string(path);
  out.mount = std::move(mount);
  return out;
}

Expected<std::string> VirtualFileSystem::ResolvePath(std::string_view path) {
  auto resolved = Resolve(path);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return std::move(resolved->device_path);
}

Expected<std::filesystem::path> VirtualFileSystem::GetHostPath(std::string_view path) {
  auto resolved = Resolve(path);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  if (resolved->mount->read_only()) {
    return MakeError(ErrorCode::kNotSupported, fmt::format("'{}' is not on a host directory", path));
  }
  // found->stat is not tested, so a missing entry also yields a host path: the place below the
  // mounted directory where it would be. An existing entry gives the path in the first layer that
  // has it, or else in the mounted directory.
  auto found = vfs::LookupLayered(*resolved->mount, resolved->components, path);
  if (!found) return std::unexpected(std::move(found.error()));
  return std::move(found->path);
}

// --- opening ----------------------------------------------------------------

namespace {

using Disposition = kernel::CreateDisposition;

Expected<std::unique_ptr<kernel::HostFile>> OpenOnDevice(const Resolved& at, const kernel::FileOpenRequest& request,
                                                         vfs::FileContext context) {
  kernel::IFileDevice& device = *at.mount->device;
  const Disposition disposition = request.disposition;
  // Refused before the entry is looked up, so these requests get "access denied" whether or not
  // the entry exists. An open without write access that creates or replaces nothing, and kOpenIf,
  // go on.
  if (vfs::AllowsWrite(request.desired_access) || disposition == Disposition::kCreate ||
      disposition == Disposition::kOverwrite || disposition == Disposition::kOverwriteIf) {
    return ReadOnlyDevice(at.guest);
  }
  auto info = DeviceEntry(device, at.components, at.guest);
  if (!info) {
    // Opening when missing would create the entry.
    if (disposition == Disposition::kOpenIf && info.error().kind() == ErrorCode::kConsoleCode &&
        info.error().value == vfs::kStatusObjectNameNotFound) {
      return ReadOnlyDevice(at.guest);
    }
    return std::unexpected(std::move(info.error()));
  }
  context.name = at.components.empty() ? std::string() : info->name;
  const std::string relative = vfs::JoinRelative(at.components);
  if (info->attributes & kernel::kFileAttributeDirectory) {
    if (request.file) return Fail(vfs::kStatusFileIsADirectory, fmt::format("'{}' is a directory", at.guest));
    return vfs::MakeDirectoryFile(vfs::MakeDeviceDirectorySource(at.mount->device, relative), std::move(context));
  }
  if (request.directory) return Fail(vfs::kStatusNotADirectory, fmt::format("'{}' is not a directory", at.guest));
  auto file = device.OpenFile(relative);
  // An entry that the device listed but then fails to open as "not found" still gets a status, as
  // DeviceError translates it.
  if (!file) return std::unexpected(vfs::DeviceError(std::move(file.error()), vfs::kStatusObjectNameNotFound));
  if (!*file) return Fail(vfs::kStatusObjectNameNotFound, fmt::format("'{}': the device gave no file", at.guest));
  // The file object gets a shared reference to the device, so the device outlives an unmount for
  // as long as the file is open.
  return vfs::MakeDeviceFile(at.mount->device, std::move(*file), std::move(*info), std::move(context));
}

// Opens a shadow for the file `name` of `directory`, which the file replaces when it is
// committed. `original` is the file it replaces (its permission bits and stored attributes
// carry over), invalid when there is none yet.
platform::SysResult<std::shared_ptr<vfs::PendingWrite>> OpenShadow(const vfs::DirHandle& directory, const std::string& name,
                                                              const vfs::UniqueFd& original) {
  platform::FileOpenMode mode;
  mode.read = true;
  mode.write = true;
  mode.create_new = true;
  uint32_t stored = 0;
  // Without an original the shadow gets the default permissions and no attributes.
  if (original.valid()) {
    auto permissions = platform::FilePermissions(original.get());
    if (!permissions) return std::unexpected(permissions.error());
    mode.permissions = *permissions;
    stored = platform::GetStoredAttributes(original.get());
  }
  for (int attempt = 0; attempt < 8; ++attempt) {
    // The shadow is made in the same directory as the file, so that the commit can be a rename
    // within it. A name that is taken leads to another try, up to eight; other errors end the
    // search at once.
    std::string shadow = platform::MakeTemporaryName(name);
    auto fd = directory.OpenFileAt(shadow, mode);
    if (!fd) {
      if (fd.error() == EEXIST) continue;
      return std::unexpected(fd.error());
    }
    // A failure here is ignored: losing the attributes doesn't stop the new content from being
    // written.
    if (stored != 0) (void)platform::SetStoredAttributes(fd->get(), stored);
    auto pending = std::make_shared<vfs::PendingWrite>();
    pending->fd = std::move(*fd);
    // The lookup that found this directory ends with the open, while the commit comes later and
    // needs the directory for its rename. The caller still has to fill in `components` and `path`.
    pending->directory = directory;
    pending->name = name;
    pending->shadow = std::move(shadow);
    return pending;
  }
  return std::unexpected(EEXIST);
}

// Each turn looks the path up and then either opens what is there or creates what is missing,
// through directory handles the lookup holds open. If the host reports that the entry is no longer
// as the lookup saw it, the next turn starts from a new lookup, so the decision and the open agree
// on one state.
Expected<std::unique_ptr<kernel::HostFile>> OpenOnDisk(const Resolved& at, const kernel::FileOpenRequest& request,
                                                       vfs::FileContext context, vfs::PendingWrites& pending_writes,
                                                       const std::shared_ptr<vfs::StoredAttributeCache>& attributes) {
  const vfs::Mount& mount = *at.mount;
  const Disposition disposition = request.disposition;
  const bool wants_write = vfs::AllowsWrite(request.desired_access);
  // kOverwrite needs an existing file, kOverwriteIf also creates a missing one; hence the latter
  // is in both `truncate` and `may_create`.
  const bool truncate = disposition == Disposition::kOverwrite || disposition == Disposition::kOverwriteIf;
  const bool may_create = disposition == Disposition::kCreate || disposition == Disposition::kOpenIf ||
                          disposition == Disposition::kOverwriteIf;
  // A file of a content item that the open replaces is written aside and put in place whole.
  const bool shadowed = mount.content_item && truncate;
  platform::FileOpenMode mode;
  // Replacing content needs a writable descriptor even if the caller asked for reading alone. When
  // neither writing nor replacing is wanted the file is opened for reading, so at least one of the
  // two is set whatever the access bits say.
  mode.write = wants_write || truncate;
  mode.read = vfs::AllowsRead(request.desired_access) || !mode.write;

  // Moves `context` away, so it may run once per open; both uses return its result directly.
  // `original` is just borrowed to copy its permissions and attributes from.
  const auto shadow_file = [&](const vfs::DirHandle& directory, const std::string& name,
                               const vfs::UniqueFd& original) -> Expected<std::unique_ptr<kernel::HostFile>> {
    auto pending = OpenShadow(directory, name, original);
    if (!pending) return FailSys(pending.error(), at.guest, "cannot open a file beside it for the new content");
    (*pending)->components = mount.components;
    (*pending)->components.insert((*pending)->components.end(), at.components.begin(), at.components.end());
    (*pending)->path = context.path;
    // `components` must be complete by now, since commits by path find the write through them. The
    // list holds weak references, so the file object decides how long the pending write lives.
    pending_writes.Add(*pending);
    return vfs::MakeShadowFile(std::move(*pending), std::move(context));
  };

  // The entry may change between the lookup and the open (made or removed by someone else, or
  // replaced by a symbolic link); each turn looks again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto found = vfs::LookupLayered(mount, at.components, at.guest);
    if (!found) return std::unexpected(std::move(found.error()));
    // A layer's entry can be opened but not changed, and it is not copied to the mounted directory
    // for writing either. Creating it counts as a collision because the guest sees the entry as
    // existing.
    if (found->in_layer) {
      if (disposition == Disposition::kCreate) {
        return Fail(vfs::kStatusObjectNameCollision, fmt::format("'{}' exists already", at.guest));
      }
      if (mode.write) return ReadOnlyLayer(at.guest);
    }
    context.name = found->name;

    if (found->stat) {
      switch (found->stat->kind) {
        case EntryKind::kDirectory: {
          // Comes before the kCreate test, so asking for a file where a directory stands reports
          // the wrong type rather than the collision.
          if (request.file) return Fail(vfs::kStatusFileIsADirectory, fmt::format("'{}' is a directory", at.guest));
          if (disposition == Disposition::kCreate) {
            return Fail(vfs::kStatusObjectNameCollision, fmt::format("'{}' exists already", at.guest));
          }
          if (truncate) return Fail(vfs::kStatusFileIsADirectory, fmt::format("'{}' is a directory", at.guest));
          // Gathers this directory from every tree that has it, not just from the one the lookup
          // stopped at, so that a listing shows the layers and the mounted directory merged.
          auto refs = DirectoryRefs(mount, at.components, at.guest);
          if (!refs) return std::unexpected(std::move(refs.error()));
          if (refs->empty()) continue;  // removed meanwhile
          return vfs::MakeDirectoryFile(
              vfs::MakeDiskDirectorySource(std::move(*refs), context.name, at.guest, attributes), std::move(context));
        }
        case EntryKind::kRegular: {
          if (request.directory) return Fail(vfs::kStatusNotADirectory, fmt::format("'{}' is not a directory", at.guest));
          if (disposition == Disposition::kCreate) {
            return Fail(vfs::kStatusObjectNameCollision, fmt::format("'{}' exists already", at.guest));
          }
          platform::FileOpenMode existing = mode;
          // A shadowed open only checks that the file may be written; the shadow is truncated.
          existing.truncate = truncate && !shadowed;
          auto fd = found->target_chain.dir().OpenFileAt(found->target_entry, existing);
          if (!fd) {
            // The file was removed, or became a directory or a symbolic link, after the lookup;
            // the next turn judges the new entry.
            if (fd.error() == ENOENT || fd.error() == EISDIR || fd.error() == ELOOP) continue;
            return FailSys(fd.error(), at.guest, "cannot open");
          }
          // The existing file is left untouched until the commit. Its descriptor is closed when
          // this returns, after its permissions and attributes were copied.
          if (shadowed) return shadow_file(found->target_chain.dir(), found->target_entry, *fd);
          return vfs::MakeDiskFile(std::move(*fd), std::move(context));
        }
        default:
          return Fail(vfs::kStatusAccessDenied, fmt::format("'{}' is neither a file nor a directory", at.guest));
      }
    }

    // From here on the entry is missing. The root of a mount is not created even when the
    // disposition allows it, and neither are directories on the way.
    if (!found->parent_exists || at.components.empty()) return NotFound(*found, at.guest);
    if (!may_create) return NotFound(*found, at.guest);
    // An entry that no layer holds was looked up in the mounted directory, so new entries are made
    // there and not in a layer.
    const vfs::DirHandle& directory = found->chain.dir();
    if (request.directory) {
      auto made = directory.MkdirAt(found->entry);
      if (!made) {
        if (made.error() == EEXIST) {
          if (disposition == Disposition::kCreate) {
            return Fail(vfs::kStatusObjectNameCollision, fmt::format("'{}' exists already", at.guest));
          }
          // With kOpenIf someone else's directory serves as well as a new one; the next turn opens
          // it.
          continue;
        }
        if (made.error() == ENOENT || made.error() == ENOTDIR) {
          return Fail(vfs::kStatusObjectPathNotFound, fmt::format("'{}': a directory on the way does not exist", at.guest));
        }
        return FailSys(made.error(), at.guest, "cannot create the directory");
      }
      auto opened = directory.OpenAt(found->entry);
      if (!opened) {
        if (opened.error() == ENOENT || opened.error() == ENOTDIR || opened.error() == ELOOP) continue;
        return FailSys(opened.error(), at.guest, "cannot open the directory");
      }
      // No layer had this path, so the new directory is the single source of the listing. Push
      // adds the handle and its name together, which keeps the chain's two lists in step.
      std::vector<DirectoryRef> refs{found->chain};
      refs.front().Push(std::move(*opened), found->entry);
      return vfs::MakeDirectoryFile(
          vfs::MakeDiskDirectorySource(std::move(refs), context.name, at.guest, attributes), std::move(context));
    }
    // The file doesn't appear under its own name until the commit; until then only its shadow
    // exists. The invalid descriptor tells OpenShadow that there is nothing to copy permissions
    // from.
    if (shadowed) return shadow_file(directory, found->entry, vfs::UniqueFd());
    platform::FileOpenMode create = mode;
    // Guards against a file made since the lookup: instead of being opened unnoticed it gives
    // EEXIST, which is a collision for kCreate and another turn for the other dispositions.
    create.create_new = true;
    auto fd = directory.OpenFileAt(found->entry, create);
    if (!fd) {
      if (fd.error() == EEXIST) {
        if (disposition == Disposition::kCreate) {
          return Fail(vfs::kStatusObjectNameCollision, fmt::format("'{}' exists already", at.guest));
        }
        continue;
      }
      if (fd.error() == ENOENT || fd.error() == ENOTDIR) {
        return Fail(vfs::kStatusObjectPathNotFound, fmt::format("'{}': a directory on the way does not exist", at.guest));
      }
      return FailSys(fd.error(), at.guest, "cannot create");
    }
    return vfs::MakeDiskFile(std::move(*fd), std::move(context));
  }
  return MakeError(ErrorCode::kIo, fmt::format("'{}' kept changing while it was opened", at.guest));
}

}  // namespace

Expected<std::unique_ptr<kernel::HostFile>> VirtualFileSystem::OpenFile(std::string_view path,
                                                                        const kernel::FileOpenRequest& request) {
  // The request is judged before the path, so contradictory flags give kStatusInvalidParameter
  // even for a path that doesn't resolve.
  if (!ValidDisposition(request.disposition)) {
    return Fail(vfs::kStatusInvalidParameter, fmt::format("'{}': unknown create disposition {}", path,
                                                          static_cast<uint32_t>(request.disposition)));
  }
  if (request.directory && request.file) {
    return Fail(vfs::kStatusInvalidParameter, fmt::format("'{}': asked for a file and a directory at once", path));
  }
  if (request.directory &&
      (request.disposition == Disposition::kOverwrite || request.disposition == Disposition::kOverwriteIf)) {
    return Fail(vfs::kStatusInvalidParameter, fmt::format("'{}': a directory cannot be overwritten", path));
  }
  auto resolved = Resolve(path);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  vfs::FileContext context;
  context.access = request.desired_access;
  context.path = resolved->device_path;
  {
    // The file keeps the signaler that is set at this moment, whatever SetEventSignaler installs
    // later.
    std::shared_lock lock(mutex_);
    context.signaler = signaler_;
  }
  if (resolved->mount->read_only()) return OpenOnDevice(*resolved, request, std::move(context));
  return OpenOnDisk(*resolved, request, std::move(context), *pending_, attributes_);
}

// --- entries ----------------------------------------------------------------

Expected<kernel::EntryInfo> VirtualFileSystem::GetEntryInfo(std::string_view path) {
  auto resolved = Resolve(path);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  if (resolved->mount->read_only()) {
    auto info = DeviceEntry(*resolved->mount->device, resolved->components, path);
    // A device may give its root a name; it is cleared to match directory mounts, whose root has
    // an empty name.
    if (info && resolved->components.empty()) info->name.clear();
    return info;
  }
  auto found = vfs::LookupLayered(*resolved->mount, resolved->components, path);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!found->stat) return NotFound(*found, path);
  // Attributes are kept on files and directories only (an entry of another kind is not opened).
  const bool keeps_attributes = found->stat->kind != EntryKind::kOther;
  // For a symbolic link the name is the link's own, while the facts and the attributes are those
  // of what it leads to.
  return vfs::ToEntryInfo(*found->stat, found->name,
                          keeps_attributes ? found->target_chain.dir().GetStoredAttributesAt(found->target_entry) : 0);
}

Expected<std::vector<kernel::EntryInfo>> VirtualFileSystem::FindEntries(std::string_view base,
                                                                        std::string_view pattern) {
  auto resolved = Resolve(base);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  std::vector<kernel::EntryInfo> entries;
  if (resolved->mount->read_only()) {
    auto info = DeviceEntry(*resolved->mount->device, resolved->components, base);
    if (!info) return std::unexpected(std::move(info.error()));
    if (!(info->attributes & kernel::kFileAttributeDirectory)) {
      return Fail(vfs::kStatusNotADirectory, fmt::format("'{}' is not a directory", base));
    }
    auto source = vfs::MakeDeviceDirectorySource(resolved->mount->device, vfs::JoinRelative(resolved->components));
    auto listed = source->List();
    if (!listed) return std::unexpected(std::move(listed.error()));
    entries = std::move(*listed);
  } else {
    auto found = vfs::LookupLayered(*resolved->mount, resolved->components, base);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!found->stat) return NotFound(*found, base);
    if (found->stat->kind != EntryKind::kDirectory) {
      return Fail(vfs::kStatusNotADirectory, fmt::format("'{}' is not a directory", base));
    }
    // The lookup above settled which status a bad base gets; this collects the directory from all
    // trees, so entries of layers and of the mounted directory are found together.
    auto refs = DirectoryRefs(*resolved->mount, resolved->components, base);
    if (!refs) return std::unexpected(std::move(refs.error()));
    auto listed = vfs::ListDisk(*refs, base, attributes_.get());
    if (!listed) return std::unexpected(std::move(listed.error()));
    entries = std::move(*listed);
  }
  // The pattern is applied to the merged names after listing. No match is a success with an empty
  // list, not an error.
  std::erase_if(entries, [&](const kernel::EntryInfo& e) { return !vfs::MatchPattern(pattern, e.name); });
  return entries;
}

Expected<void> VirtualFileSystem::SetEntryInfo(std::string_view path, const kernel::EntryUpdate& update) {
  auto resolved = Resolve(path);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  if (resolved->mount->read_only()) return ReadOnlyDevice(path);
  // Refused before anything is changed. The later steps are not undone on failure: when the
  // attributes cannot be set, new times set just before remain.
  if (update.creation_time) {
    return MakeError(ErrorCode::kNotSupported, fmt::format("'{}': this host cannot change a creation time", path));
  }
  auto found = vfs::LookupLayered(*resolved->mount, resolved->components, path);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!found->stat) return NotFound(*found, path);
  if (found->in_layer) return ReadOnlyLayer(path);
  // Changes apply to what a symbolic link leads to, unlike deleting and renaming, which act on the
  // link.
  const vfs::DirHandle& directory = found->target_chain.dir();
  const std::string& entry = found->target_entry;
  if (update.last_access_time || update.last_write_time) {
    const auto to_system = [](std::optional<uint64_t> filetime) -> std::optional<platform::SystemTime> {
      if (!filetime) return std::nullopt;
      const vfs::UnixTime t = vfs::FileTimeToUnix(*filetime);
      return platform::SystemTime{t.seconds, t.nanoseconds};
    };
    auto set = directory.SetTimesAt(entry, to_system(update.last_access_time), to_system(update.last_write_time));
    if (!set) return FailSys(set.error(), path, "cannot set the times");
  }
  if (update.attributes) {
    // Other bits are dropped without an error, so a guest may hand back the full attributes it
    // read, the directory bit included.
    const uint32_t bits = *update.attributes & (kernel::kFileAttributeReadOnly | kernel::kFileAttributeHidden |
                                                kernel::kFileAttributeArchive);
    uint32_t stored = bits;
    // Outside directories the read-only bit is kept by the host's own permissions and leaves the
    // stored bits. Read-only plus hidden on a file makes the file read-only and stores hidden; on
    // a directory both are stored and its permissions stay as they are, so entries can still be
    // made in it.
    if (found->stat->kind != EntryKind::kDirectory) {
      auto set = directory.SetReadOnlyAt(entry, (bits & kernel::kFileAttributeReadOnly) != 0);
      if (!set) return FailSys(set.error(), path, "cannot set the read-only attribute");
      stored &= ~kernel::kFileAttributeReadOnly;
    }
    auto set = directory.SetStoredAttributesAt(entry, stored);
    // Done before the result is looked at, so that later listings read the attributes anew instead
    // of repeating cached ones.
    attributes_->Clear();
    // A host file system that cannot store attributes is no problem when there is nothing to
    // store, so clearing them succeeds there while setting hidden fails. Both error names are
    // tested because they differ on some platforms.
    if (!set && !(stored == 0 && (set.error() == ENOTSUP || set.error() == EOPNOTSUPP))) {
      return FailSys(set.error(), path, "cannot keep the attributes");
    }
  }
  return {};
}

namespace {

// The entry that a delete or rename removes: on the mounted directory, never the root, never
// one of a layer.
Expected<DiskLookup> RemovableEntry(const Resolved& at, std::string_view what) {
  // A successful result has `stat` set and lies on the mounted directory, which is why the callers
  // read found->stat and use found->chain without testing again.
  if (at.mount->read_only()) return ReadOnlyDevice(at.guest);
  if (at.components.empty()) return RootRefused(at.guest, what);
  auto found = vfs::LookupLayered(*at.mount, at.components, at.guest);
  if (!found) return found;
  if (!found->stat) return NotFound(*found, at.guest);
  // Layers are searched first, so a directory that exists both in a layer and in the mounted
  // directory is refused as well. What passes is gone from the guest's view once it is removed.
  if (found->in_layer) return ReadOnlyLayer(at.guest);
  return found;
}

}  // namespace

Expected<void> VirtualFileSystem::DeleteEntry(std::string_view path) {
  auto resolved = Resolve(path);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto found = RemovableEntry(*resolved, "deleted");
  if (!found) return std::unexpected(std::move(found.error()));
  // A symbolic link is removed itself, never what it leads to.
  const bool directory = found->stat->kind == EntryKind::kDirectory && !found->is_link;
  const vfs::DirHandle& parent = found->chain.dir();
  // Rmdir fails for a directory that still has entries; DeleteTree is the way to remove one with
  // its content.
  auto removed = directory ? parent.RmdirAt(found->entry) : parent.UnlinkAt(found->entry);
  if (!removed) return FailSys(removed.error(), path, "cannot delete");
  return {};
}

Expected<uint64_t> VirtualFileSystem::DeleteTree(std::string_view path) {
  auto resolved = Resolve(path);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto found = RemovableEntry(*resolved, "deleted");
  if (!found) return std::unexpected(std::move(found.error()));
  auto removed = found->chain.dir().RemoveTreeAt(found->entry);  // a symbolic link is removed itself, not followed
  if (!removed) return FailSys(removed.error(), path, "cannot delete");
  return *removed;
}

Expected<void> VirtualFileSystem::RenameEntry(std::string_view from, std::string_view to, bool replace_existing) {
  auto source = Resolve(from);
  if (!source) return std::unexpected(std::move(source.error()));
  auto destination = Resolve(to);
  if (!destination) return std::unexpected(std::move(destination.error()));
  // Compares the mount objects, not the text of the paths, so two links to one device can be mixed
  // in a rename. Nothing is copied between devices.
  if (source->mount != destination->mount) {
    return Fail(vfs::kStatusNotSameDevice, fmt::format("'{}' and '{}' are on different devices", from, to));
  }
  auto found = RemovableEntry(*source, "renamed");
  if (!found) return std::unexpected(std::move(found.error()));
  if (destination->components.empty()) return RootRefused(to, "replaced");
  auto target = vfs::LookupLayered(*destination->mount, destination->components, to);
  if (!target) return std::unexpected(std::move(target.error()));
  // The directory the entry moves to must exist already; a rename doesn't create it.
  if (!target->parent_exists) return NotFound(*target, to);

  std::string target_entry = target->entry;
  bool replace = false;
  if (target->stat) {
    // Names are looked up ignoring case, so renaming "Save.dat" to "SAVE.DAT" finds the source
    // itself as the destination. The spelling asked for is then used as the new name instead of
    // the existing one, and if the two are equal nothing is left to do.
    if (target->path == found->path) {
      // The destination is the source spelled in another case: a rename to that spelling.
      target_entry = destination->components.back();
      if (target_entry == found->entry) return {};
    } else if (!replace_existing) {
      return Fail(vfs::kStatusObjectNameCollision, fmt::format("'{}' exists already", to));
    } else if (target->in_layer) {
      // A layer's entry cannot be removed, and it would go on hiding the renamed one.
      return ReadOnlyLayer(to);
    } else if (target->stat->kind == EntryKind::kDirectory || found->stat->kind == EntryKind::kDirectory) {
      return Fail(vfs::kStatusAccessDenied, fmt::format("'{}' exists, and a directory is never replaced", to));
    } else {
      replace = true;
    }
  }
  // `replace` is true only if the lookup saw a file there that may be replaced. In the other cases
  // RenameAt is not given leave to overwrite an entry that has turned up since.
  auto renamed = found->chain.dir().RenameAt(found->entry, target->chain.dir(), target_entry, replace);
  if (!renamed) return FailSys(renamed.error(), from, fmt::format("cannot rename to '{}'", to));
  return {};
}

kernel::DiskSpaceInfo VirtualFileSystem::QueryDiskSpace(std::string_view path) {
  auto resolved = Resolve(path);
  // There is no way to return an error, so each failure gives a default DiskSpaceInfo. The entry
  // itself need not exist: its mount alone decides, and for a directory mount the volume of the
  // mounted directory is measured.
  if (!resolved) return {};
  if (resolved->mount->read_only()) return resolved->mount->device->QueryDiskSpace();
  auto root = vfs::DirHandle::Open(resolved->mount->root);
  if (!root) return {};
  auto volume = root->QueryVolume();
  if (!volume) return {};
  return vfs::ToDiskSpace(*volume);
}

Expected<void> VirtualFileSystem::CommitPendingWrites(std::string_view path) {
  auto resolved = Resolve(path);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  // Rebuilds the full device path in the form the pending writes were registered with, the mount's
  // components followed by those below it. Naming a device's root therefore commits everything
  // pending on that device, and naming a file commits that file.
  std::vector<std::string> under = resolved->mount->components;
  under.insert(under.end(), resolved->components.begin(), resolved->components.end());
  Expected<void> result;
  // A failed commit doesn't keep the others from being tried; the first error is the one returned.
  // The list holds shared references, so a file closed by another thread meanwhile doesn't destroy
  // its pending write during the loop. With nothing pending the result is success.
  for (const auto& pending : pending_->Under(under)) {
    auto committed = pending->Commit();
    if (!committed && result) result = std::move(committed);
  }
  return result;
}

}  // namespace orb::refhost
