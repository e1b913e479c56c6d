// Walking guest paths on the host disk: letter case, symbolic links that must stay inside
// their mount, entry facts and merged listings.
#include <cerrno>
#include <cstring>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/host_file.h"
#include "base/string_util.h"
#include "refhost/vfs_internal.h"

namespace orb::refhost::vfs {

namespace {

struct CaseHash {
  size_t operator()(std::string_view text) const { return string::utf8_hash_fnv1a_case(text); }
};
struct CaseEqual {
  bool operator()(std::string_view a, std::string_view b) const { return string::utf8_equal_case(a, b); }
};

class DiskDirectorySource final : public DirectorySource {
 public:
  DiskDirectorySource(std::vector<DirectoryRef> directories, std::string name, std::string guest)
      : directories_(std::move(directories)), name_(std::move(name)), guest_(std::move(guest)) {}

  Expected<std::vector<kernel::EntryInfo>> List() override { return ListDisk(directories_, guest_); }

  Expected<kernel::EntryInfo> Info() override {
    const std::filesystem::path& path = directories_.front().path;
    auto stat = StatPath(path, true);
    if (!stat) return FailSys(stat.error(), guest_, "cannot read the directory's facts");
    return ToEntryInfo(*stat, name_, GetStoredAttributes(path));
  }

 private:
  std::vector<DirectoryRef> directories_;  // never empty
  std::string name_;
  std::string guest_;
};

}  // namespace

Error SysError(int err, std::string_view guest, std::string_view what) {
  const std::string message = fmt::format("'{}': {}: {}", guest, what, std::generic_category().message(err));
  uint32_t status = 0;
  switch (err) {
    case ENOENT: status = kStatusObjectNameNotFound; break;
    case ENOTDIR: status = kStatusObjectPathNotFound; break;
    case EEXIST: status = kStatusObjectNameCollision; break;
    case EACCES:
    case EPERM:
    case EROFS:
    case ETXTBSY:
    case ELOOP: status = kStatusAccessDenied; break;
    case EISDIR: status = kStatusFileIsADirectory; break;
    case ENOTEMPTY: status = kStatusDirectoryNotEmpty; break;
    case ENOSPC:
    case EDQUOT: status = kStatusDiskFull; break;
    case ENAMETOOLONG: status = kStatusNameTooLong; break;
    case EINVAL:
    case EFBIG: status = kStatusInvalidParameter; break;
    case EXDEV: status = kStatusNotSameDevice; break;
    case ENOTSUP: status = kStatusNotSupported; break;
    default: return Error(ErrorCode::kIo, message, static_cast<uint32_t>(err));
  }
  return StatusError(status, message);
}

Expected<DiskLookup> LookupOnDisk(const std::filesystem::path& root, std::span<const std::string> components,
                                  std::string_view guest) {
  DiskLookup out;
  out.root = root;
  out.path = root;
  bool missing = false;
  for (size_t i = 0; i < components.size(); ++i) {
    const bool last = i + 1 == components.size();
    if (missing) {
      out.path /= string::to_path(components[i]);
      out.parent_exists = false;
      continue;
    }
    std::filesystem::path next = platform::ResolveEntryCase(out.path, components[i]);
    auto stat = StatPath(next, false);
    if (!stat) {
      if (stat.error() != ENOENT && stat.error() != ENOTDIR) {
        return FailSys(stat.error(), guest, "cannot look up the path");
      }
      missing = true;
      if (!last) out.parent_exists = false;
      out.path = std::move(next);
      continue;
    }
    if (stat->kind == EntryKind::kSymlink) {
      auto real = RealPath(next);
      if (!real) {
        return Fail(kStatusAccessDenied, fmt::format("'{}': the symbolic link '{}' does not resolve", guest,
                                                     string::PathToUTF8(next)));
      }
      if (!IsWithin(*real, root)) {
        return Fail(kStatusAccessDenied, fmt::format("'{}': the symbolic link '{}' leads out of its mount", guest,
                                                     string::PathToUTF8(next)));
      }
      stat = StatPath(next, true);
      if (!stat) return FailSys(stat.error(), guest, "cannot look up the path");
    }
    out.path = std::move(next);
    if (!last && stat->kind != EntryKind::kDirectory) {
      missing = true;
      out.parent_exists = false;
      continue;
    }
    if (last) out.stat = *stat;
  }
  if (components.empty()) {
    auto stat = StatPath(root, true);
    if (stat) {
      out.stat = *stat;
    } else {
      out.parent_exists = false;
    }
  } else {
    out.name = string::PathToUTF8(out.path.filename());
  }
  return out;
}

Expected<DiskLookup> LookupLayered(const Mount& mount, std::span<const std::string> components,
                                   std::string_view guest) {
  for (const std::filesystem::path& layer : mount.layers) {
    auto found = LookupOnDisk(layer, components, guest);
    if (!found) return found;
    if (found->stat) {
      found->in_layer = true;
      return found;
    }
  }
  return LookupOnDisk(mount.root, components, guest);
}

kernel::EntryInfo ToEntryInfo(const HostStat& stat, std::string name, uint32_t stored_attributes) {
  kernel::EntryInfo info;
  info.name = std::move(name);
  if (stat.kind == EntryKind::kDirectory) {
    info.attributes = kernel::kFileAttributeDirectory |
                      (stored_attributes & (kernel::kFileAttributeReadOnly | kernel::kFileAttributeHidden |
                                            kernel::kFileAttributeArchive));
  } else {
    info.attributes = stored_attributes & (kernel::kFileAttributeHidden | kernel::kFileAttributeArchive);
    if (!stat.owner_writable) info.attributes |= kernel::kFileAttributeReadOnly;
    if (info.attributes == 0) info.attributes = kernel::kFileAttributeNormal;
    info.size = stat.size;
  }
  info.creation_time = stat.creation_time;
  info.last_access_time = stat.last_access_time;
  info.last_write_time = stat.last_write_time;
  return info;
}

Expected<std::vector<kernel::EntryInfo>> ListDisk(std::span<const DirectoryRef> directories, std::string_view guest) {
  std::vector<kernel::EntryInfo> out;
  std::unordered_set<std::string, CaseHash, CaseEqual> seen;
  const bool merging = directories.size() > 1;
  for (const DirectoryRef& directory : directories) {
    auto names = ListDirectory(directory.path);
    if (!names) return FailSys(names.error(), guest, "cannot list the directory");
    for (std::string& name : *names) {
      if (merging && seen.contains(name)) continue;
      const std::filesystem::path full = directory.path / string::to_path(name);
      auto stat = StatPath(full, false);
      if (!stat) continue;  // gone meanwhile
      if (stat->kind == EntryKind::kSymlink) {
        auto real = RealPath(full);
        if (!real || !IsWithin(*real, directory.root)) continue;  // not reachable from the guest
        stat = StatPath(full, true);
        if (!stat) continue;
      }
      if (stat->kind == EntryKind::kOther || stat->kind == EntryKind::kSymlink) continue;
      const uint32_t stored = GetStoredAttributes(full);
      if (merging) seen.insert(name);
      out.push_back(ToEntryInfo(*stat, std::move(name), stored));
    }
  }
  return out;
}

bool AllowsRead(uint32_t access) {
  return (access & (kernel::kAccessReadData | kernel::kAccessGenericRead | kernel::kAccessGenericAll)) != 0;
}

bool AllowsWrite(uint32_t access) {
  return (access & (kernel::kAccessWriteData | kernel::kAccessAppendData | kernel::kAccessGenericWrite |
                    kernel::kAccessGenericAll)) != 0;
}

bool AllowsTruncate(uint32_t access) {
  return (access & (kernel::kAccessWriteData | kernel::kAccessGenericWrite | kernel::kAccessGenericAll)) != 0;
}

std::unique_ptr<DirectorySource> MakeDiskDirectorySource(std::vector<DirectoryRef> directories, std::string name,
                                                         std::string guest) {
  return std::make_unique<DiskDirectorySource>(std::move(directories), std::move(name), std::move(guest));
}

Error DeviceError(Error error, uint32_t not_found_status) {
  if (error.kind() == ErrorCode::kNotFound) return StatusError(not_found_status, std::move(error.message));
  return error;
}

}  // namespace orb::refhost::vfs
