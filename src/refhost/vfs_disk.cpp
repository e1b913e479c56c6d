// Walking guest paths on the host disk one name at a time from open directories: letter case,
// symbolic links that must stay inside their mount, entry facts and merged listings.
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/host_file.h"
#include "base/string_util.h"
#include "refhost/vfs_internal.h"

namespace orb::refhost::vfs {

namespace {

// Goes with CaseEqual: names that compare equal ignoring case must also hash equal, or a merged
// listing would show both spellings.
struct CaseHash {
  size_t operator()(std::string_view text) const { return string::utf8_hash_fnv1a_case(text); }
};
struct CaseEqual {
  bool operator()(std::string_view a, std::string_view b) const { return string::utf8_equal_case(a, b); }
};

// A guest directory backed by one or more open host directories. A listing merges them all, with
// earlier ones winning, while the facts come from the first one alone.
class DiskDirectorySource final : public DirectorySource {
 public:
  DiskDirectorySource(std::vector<DirectoryRef> directories, std::string name, std::string guest,
                      std::shared_ptr<StoredAttributeCache> cache)
      : directories_(std::move(directories)),
        name_(std::move(name)),
        guest_(std::move(guest)),
        cache_(std::move(cache)) {}

  Expected<std::vector<kernel::EntryInfo>> List() override { return ListDisk(directories_, guest_, cache_.get()); }

  Expected<kernel::EntryInfo> Info() override {
    const DirHandle& directory = directories_.front().dir();
    auto stat = directory.Stat();
    if (!stat) return FailSys(stat.error(), guest_, "cannot read the directory's facts");
    // "." names the open directory itself, so its stored attributes are read through the handle
    // and not by walking a path again.
    return ToEntryInfo(ToHostStat(*stat), name_, directory.GetStoredAttributesAt("."));
  }

 private:
  std::vector<DirectoryRef> directories_;  // never empty
  std::string name_;
  std::string guest_;
  std::shared_ptr<StoredAttributeCache> cache_;
};

}  // namespace

// Turns a host errno into the guest status a caller reports, with the guest path and the host's
// text in the message. An errno without a case becomes kIo and carries the number itself as its
// code.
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
#ifdef EDQUOT
    case EDQUOT:
#endif
      status = kStatusDiskFull;
      break;
    case ENAMETOOLONG: status = kStatusNameTooLong; break;
    case EINVAL:
    case EFBIG: status = kStatusInvalidParameter; break;
    case EXDEV: status = kStatusNotSameDevice; break;
    case ENOTSUP: status = kStatusNotSupported; break;
    default: return Error(ErrorCode::kIo, message, static_cast<uint32_t>(err));
  }
  return StatusError(status, message);
}

namespace {

// FollowLink starts at depth 0 and refuses at 40, so up to 40 nested links are followed. This also
// ends a cycle such as a -> b -> a.
constexpr int kMaxLinkDepth = 40;
// Bounds the walks of LookupOnDisk, so a tree that keeps changing cannot hold a caller forever.
constexpr int kMaxAttempts = 8;

// The host path of the link is put together for the message only; nothing is opened through it.
std::unexpected<Error> LinkDenied(std::string_view guest, const DirChain& at, std::string_view link,
                                  std::string_view why) {
  std::filesystem::path path = at.root;
  for (const std::string& name : at.names) path /= string::to_path(name);
  return Fail(kStatusAccessDenied, fmt::format("'{}': the symbolic link '{}' {}", guest,
                                               string::PathToUTF8(path / string::to_path(link)), why));
}

// The names below the file system's root, in the form FollowLink compares with link targets:
// "/srv/game/" gives {"srv", "game"}, and "/" gives an empty list.
std::vector<std::string> PathParts(const std::filesystem::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path.relative_path()) {
    if (!part.empty()) parts.push_back(part.string());
  }
  return parts;
}

// An entry that is no symbolic link, where a link led.
struct Place {
  // The open directories from the tree's root down to the one that holds `entry`. When the place
  // is the root itself, `entry` is ".".
  DirChain chain;
  std::string entry;
  platform::EntryStat stat;
};

// Follows the link `link` of `at.dir()` under the same discipline as a guest path: one name at
// a time from open directories. A target that leaves the tree (also on the way, unless the
// way comes back in through the tree's own path) or does not exist is refused.
Expected<Place> FollowLink(const DirChain& at, const std::string& link, std::string_view guest, int depth) {
  if (depth >= kMaxLinkDepth) return LinkDenied(guest, at, link, "takes too many links");
  auto text = at.dir().ReadLinkAt(link);
  if (!text) return LinkDenied(guest, at, link, "does not resolve");
  // Splits the target at its slashes, dropping empty parts and ".": "a//./b" gives {"a", "b"}.
  // ".." is kept, since what it means depends on where the walk stands by then.
  std::vector<std::string> parts;
  for (size_t start = 0; start <= text->size();) {
    size_t end = text->find('/', start);
    if (end == std::string::npos) end = text->size();
    std::string part = text->substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = end + 1;
  }
  // An absolute target starts from the tree's root, so the copy is cut down to the root handle and
  // no names. A relative target starts at the link's own directory, and the whole chain is put
  // back below.
  DirChain chain = at;
  chain.handles.resize(1);
  chain.names.clear();
  const std::vector<std::string> root_parts = PathParts(at.root);
  // Outside the tree only the path text is followed, until it comes back to the tree's root.
  bool outside = !text->empty() && (*text)[0] == '/';
  std::vector<std::string> outside_parts;
  if (outside) {
    // When the mount's root is "/", each absolute path lies inside it, so the walk can start from
    // the root handle at once.
    if (root_parts.empty()) outside = false;
  } else {
    chain = at;
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    const bool last = i + 1 == parts.size();
    if (outside) {
      if (part == "..") {
        // ".." at the top of the file system stays there, as it does on the host.
        if (!outside_parts.empty()) outside_parts.pop_back();
      } else {
        outside_parts.push_back(part);
      }
      // With the root at /srv/game, the target /srv/game/a collects "srv" and "game", matches
      // here, and "a" is then looked up from the root handle. The chain stands at the root on each
      // way back in, because leaving is possible only from there.
      if (outside_parts == root_parts) outside = false;
      if (last && outside) return LinkDenied(guest, at, link, "leads out of its mount");
      continue;
    }
    if (part == "..") {
      if (chain.names.empty()) {
        if (root_parts.empty()) continue;  // ".." of "/" is "/"
        outside = true;
        // Stepping up from /srv/game leaves {"srv"}. The target "../game/a" then matches the root
        // again at "game" and goes on inside, while "../other" stays outside and is refused.
        outside_parts = root_parts;
        outside_parts.pop_back();
        if (last) return LinkDenied(guest, at, link, "leads out of its mount");
      } else {
        // ".." goes back to the directory the walk came through, without asking the host for a
        // parent that may have moved. Handles and names are popped together: there is always one
        // handle more than names, the root's.
        chain.handles.pop_back();
        chain.names.pop_back();
      }
      continue;
    }
    // Names in a link's target are looked up as they are spelt, without the search by letter case
    // that guest names get. The facts are those of the entry itself, so a further link shows as a
    // link.
    auto stat = chain.dir().StatAt(part);
    if (!stat) return LinkDenied(guest, at, link, "does not resolve");
    if (stat->kind == EntryKind::kSymlink) {
      // A link within the target is followed from the directory it lies in, by the same rules and
      // one level deeper.
      auto next = FollowLink(chain, part, guest, depth + 1);
      if (!next) return next;
      // The nested call returns an entry that is no link, so it is the answer for this link too.
      if (last) return next;
      if (next->stat.kind != EntryKind::kDirectory) return LinkDenied(guest, at, link, "does not resolve");
      auto opened = next->chain.dir().OpenAt(next->entry);
      if (!opened) return LinkDenied(guest, at, link, "does not resolve");
      // The walk goes on from the real place the nested link led to. A later ".." therefore leads
      // to the parent of that place, not to the directory holding the link.
      chain = std::move(next->chain);
      chain.Push(std::move(*opened), next->entry);
      continue;
    }
    // The final entry is not opened: it may be a file, and its directory and name are enough for
    // the caller to act on it.
    if (last) return Place{std::move(chain), part, *stat};
    if (stat->kind != EntryKind::kDirectory) return LinkDenied(guest, at, link, "does not resolve");
    auto opened = chain.dir().OpenAt(part);
    if (!opened) return LinkDenied(guest, at, link, "does not resolve");
    chain.Push(std::move(*opened), part);
  }
  // Reached while still outside only by a target without parts, such as "/", when the mount's root
  // lies deeper.
  if (outside) return LinkDenied(guest, at, link, "leads out of its mount");
  // The target is a directory of the chain itself ("..", "sub/.." and the like).
  if (chain.names.empty()) {
    // The root has no parent within the chain, so it is given as "." of its own handle.
    auto stat = chain.dir().Stat();
    if (!stat) return LinkDenied(guest, at, link, "does not resolve");
    return Place{std::move(chain), ".", *stat};
  }
  // Steps back by one so that the result is a parent and a name, as for other entries. For a link
  // to "sub/.." in the directory "a", the chain ends at "a" and the place becomes "a" in its
  // parent.
  std::string entry = std::move(chain.names.back());
  chain.names.pop_back();
  chain.handles.pop_back();
  auto stat = chain.dir().StatAt(entry);
  if (!stat) return LinkDenied(guest, at, link, "does not resolve");
  return Place{std::move(chain), std::move(entry), *stat};
}

// Among the names of a directory, the one equal to `name` ignoring case that a lookup takes:
// the first in byte order (the host's temporaries never match); none when there is none.
const std::string* BestMatch(const std::vector<std::string>& names, std::string_view name) {
  // Taking the smallest name makes the pick independent of the order the host lists in: of "Data"
  // and "DATA", "DATA" wins.
  const std::string* best = nullptr;
  for (const std::string& candidate : names) {
    if (!string::utf8_equal_case(candidate, name) || platform::IsTemporaryName(candidate)) continue;
    if (!best || candidate < *best) best = &candidate;
  }
  return best;
}

// The entry of `directory` whose name equals `name` ignoring case, with its facts (a link's
// own): an exact match wins, else the first in byte order; none when there is no such entry.
// The host's temporaries never match.
Expected<std::optional<std::pair<std::string, platform::EntryStat>>> FindEntry(const DirHandle& directory,
                                                                              const std::string& name,
                                                                              std::string_view guest) {
  using Found = std::optional<std::pair<std::string, platform::EntryStat>>;
  // Trying the exact name first spares listing the directory in the common case, and lets an exact
  // match win over other spellings.
  auto exact = directory.StatAt(name);
  if (exact) {
    // Where the host ignores case the entry found may be spelt otherwise: its own spelling.
    auto stored = directory.StoredNameAt(name);
    return Found(std::pair(stored ? std::move(*stored) : name, *exact));
  }
  if (exact.error() == ENOTDIR) return Found();
  if (exact.error() != ENOENT) return FailSys(exact.error(), guest, "cannot look up the path");
  auto names = directory.ListAt();
  // A directory that cannot be listed counts as not having the entry, as only its exact names can
  // be found.
  if (!names) return Found();
  const std::string* best = BestMatch(*names, name);
  if (!best) return Found();
  auto stat = directory.StatAt(*best);
  if (!stat) return Found();  // gone meanwhile
  return Found(std::pair(*best, *stat));
}

// A name on the way to an entry, found as FindEntry finds it, and what it is: a directory
// (then opened), a symbolic link, something else, or nothing.
struct WayStep {
  // kChanged means that the listing showed the name but it was gone when opened. TryLookup then
  // gives up its walk, whereas kMissing is a settled answer.
  enum Kind { kMissing, kDirectory, kLink, kOther, kChanged } kind = kMissing;
  std::string spelled;
  DirHandle opened;  // kDirectory
};

// Finds the directory `name` of `directory` by opening it: the exact name at once (a link
// there is not followed, and the open tells it from a directory), else the name found by
// listing, opened once.
Expected<WayStep> FindWayDirectory(const DirHandle& directory, const std::string& name, std::string_view guest) {
  // Reads the outcome of opening a name: ELOOP tells of a symbolic link and ENOTDIR of an entry
  // that is neither link nor directory. Other failures, such as a refused permission, end the
  // lookup with an error.
  const auto step = [&](std::string spelled, platform::SysResult<DirHandle> opened) -> Expected<WayStep> {
    if (opened) return WayStep{WayStep::kDirectory, std::move(spelled), std::move(*opened)};
    switch (opened.error()) {
      case ELOOP: return WayStep{WayStep::kLink, std::move(spelled), {}};
      case ENOTDIR: return WayStep{WayStep::kOther, std::move(spelled), {}};
      default: return FailSys(opened.error(), guest, "cannot look up the path");
    }
  };
  auto exact = directory.OpenAt(name);
  // Anything but ENOENT means the exact name is taken, so no other spelling is tried. A file
  // "data" thus hides a directory "Data" when the guest asks for "data".
  if (exact || exact.error() != ENOENT) {
    // Where the host ignores case the entry found may be spelt otherwise: its own spelling.
    auto stored = directory.StoredNameAt(name);
    return step(stored ? std::move(*stored) : name, std::move(exact));
  }
  auto names = directory.ListAt();
  if (!names) return WayStep{};
  const std::string* best = BestMatch(*names, name);
  if (!best) return WayStep{};
  auto opened = directory.OpenAt(*best);
  if (!opened && opened.error() == ENOENT) return WayStep{WayStep::kChanged, *best, {}};  // gone meanwhile
  return step(*best, std::move(opened));
}

// One walk; none when an entry changed under it (the caller walks again).
Expected<std::optional<DiskLookup>> TryLookup(const std::filesystem::path& root,
                                             std::span<const std::string> components, std::string_view guest) {
  DiskLookup out;
  out.root = root;
  out.path = root;
  // Finishes the result for a path that does not exist: the names from `i` on are added as the
  // guest spelt them. With {a, b, c} and no "b", the path is root/a/b/c, with "a" in the host's
  // spelling. It moves `out` away, so the walk must return at once.
  const auto missing_from = [&](size_t i, bool parent_exists) {
    for (size_t k = i; k < components.size(); ++k) out.path /= string::to_path(components[k]);
    out.name = components.empty() ? std::string() : components.back();
    out.parent_exists = parent_exists;
    return std::optional<DiskLookup>(std::move(out));
  };
  auto root_handle = DirHandle::Open(root);
  // A root that cannot be opened is a missing path and not an error, so LookupLayered can go on to
  // the next layer.
  if (!root_handle) return missing_from(0, false);
  DirChain chain;
  chain.root = root;
  chain.handles.push_back(std::move(*root_handle));
  // An empty path means the root itself, which has no parent in the chain and is named ".".
  if (components.empty()) {
    auto stat = chain.dir().Stat();
    if (!stat) return missing_from(0, false);
    out.stat = ToHostStat(*stat);
    out.entry = ".";
    out.target_entry = ".";
    out.target_chain = chain;
    out.chain = std::move(chain);
    return std::optional<DiskLookup>(std::move(out));
  }
  for (size_t i = 0; i < components.size(); ++i) {
    const bool last = i + 1 == components.size();
    if (!last) {
      auto step = FindWayDirectory(chain.dir(), components[i], guest);
      if (!step) return std::unexpected(std::move(step.error()));
      switch (step->kind) {
        case WayStep::kMissing: return missing_from(i, false);
        // The empty result asks LookupOnDisk to start over from the root.
        case WayStep::kChanged: return std::optional<DiskLookup>();
        // A file or other non-directory on the way makes the whole path missing. Its own name is
        // already in the path, so the rest is added from the next component.
        case WayStep::kOther:
          out.path /= string::to_path(step->spelled);
          return missing_from(i + 1, false);
        case WayStep::kDirectory:
          out.path /= string::to_path(step->spelled);
          chain.Push(std::move(step->opened), std::move(step->spelled));
          continue;
        case WayStep::kLink: break;
      }
      auto place = FollowLink(chain, step->spelled, guest, 0);
      if (!place) return std::unexpected(std::move(place.error()));
      // The path keeps the link's name and not its target's, so it shows the way the guest took.
      out.path /= string::to_path(step->spelled);
      if (place->stat.kind != EntryKind::kDirectory) return missing_from(i + 1, false);
      auto opened = place->chain.dir().OpenAt(place->entry);
      // The target was a directory a moment ago; failing to open it counts as a change, and the
      // walk starts over.
      if (!opened) return std::optional<DiskLookup>();
      // From here on the chain describes the real place, so the next components are looked up in
      // the link's target.
      chain = std::move(place->chain);
      chain.Push(std::move(*opened), std::move(place->entry));
      continue;
    }
    auto found = FindEntry(chain.dir(), components[i], guest);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) {
      // Only the last name is missing, so its parent is open: both chains give that directory and
      // both entries the name as the guest spelt it. This is the one case where parent_exists is
      // true.
      out.chain = chain;
      out.entry = components[i];
      out.target_chain = std::move(chain);
      out.target_entry = components[i];
      return missing_from(i, true);
    }
    auto& [spelled, stat] = **found;
    out.path /= string::to_path(spelled);
    out.name = spelled;
    // For a link as the last name, `chain` and `entry` give the link itself, while the target pair
    // and `stat` give what it leads to. Callers must choose the pair according to whether they
    // mean the link or its target.
    if (stat.kind == EntryKind::kSymlink) {
      auto place = FollowLink(chain, spelled, guest, 0);
      if (!place) return std::unexpected(std::move(place.error()));
      out.stat = ToHostStat(place->stat);
      out.is_link = true;
      out.chain = std::move(chain);
      out.entry = std::move(spelled);
      out.target_chain = std::move(place->chain);
      out.target_entry = std::move(place->entry);
      return std::optional<DiskLookup>(std::move(out));
    }
    out.stat = ToHostStat(stat);
    // Without a link both pairs name the same entry. The copies must be taken before the moves
    // below empty the originals.
    out.target_chain = chain;
    out.target_entry = spelled;
    out.chain = std::move(chain);
    out.entry = std::move(spelled);
    return std::optional<DiskLookup>(std::move(out));
  }
  return std::optional<DiskLookup>(std::move(out));  // not reached: the last component returns
}

}  // namespace

HostStat ToHostStat(const platform::EntryStat& stat) {
  HostStat out;
  out.kind = stat.kind;
  out.size = stat.size;
  out.owner_writable = stat.owner_writable;
  out.last_access_time = UnixToFileTime(stat.last_access_time.seconds, stat.last_access_time.nanoseconds);
  out.last_write_time = UnixToFileTime(stat.last_write_time.seconds, stat.last_write_time.nanoseconds);
  // Where the host has no birth time, the last write stands in for the creation time.
  out.creation_time = stat.has_birth_time ? UnixToFileTime(stat.birth_time.seconds, stat.birth_time.nanoseconds)
                                          : out.last_write_time;
  return out;
}


// Repeats the walk while entries change under it. Errors end it at once; only an empty result
// leads to another attempt.
Expected<DiskLookup> LookupOnDisk(const std::filesystem::path& root, std::span<const std::string> components,
                                  std::string_view guest) {
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    auto walked = TryLookup(root, components, guest);
    if (!walked) return std::unexpected(std::move(walked.error()));
    if (*walked) return std::move(**walked);
  }
  return MakeError(ErrorCode::kIo, fmt::format("'{}' kept changing while it was looked up", guest));
}

// Layers are asked in order before the mount's own root, and the first that has the entry wins. An
// error in a layer, such as a link leading out, ends the lookup and does not fall through. When no
// layer has it, the root's result is returned, also for a missing entry.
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

// Opens what a lookup found, through its target pair so that a link yields its target. For "." the
// chain already ends at the directory. The chain is copied, so `found` stays usable.
platform::SysResult<DirChain> OpenFoundDirectory(const DiskLookup& found) {
  if (found.target_entry == ".") return found.target_chain;
  auto opened = found.target_chain.dir().OpenAt(found.target_entry);
  if (!opened) return std::unexpected(opened.error());
  DirChain chain = found.target_chain;
  chain.Push(std::move(*opened), found.target_entry);
  return chain;
}

// Read-only has two sources: for a directory it is the stored bit, for other entries the lack of
// the owner's write permission, and a stored read-only bit is then ignored.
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
    // Normal stands for the absence of other attributes, so it is set only when none of them is.
    if (info.attributes == 0) info.attributes = kernel::kFileAttributeNormal;
    info.size = stat.size;
  }
  info.creation_time = stat.creation_time;
  info.last_access_time = stat.last_access_time;
  info.last_write_time = stat.last_write_time;
  return info;
}

namespace {

// The stored attributes of the entry `name` of `directory`, whose facts are `stat`: kept ones
// while the file is unchanged, else read (and kept when `clock`, the change clock read before
// the listing, shows the file settled).
uint32_t StoredAttributesOf(const DirHandle& directory, const std::string& name, const platform::EntryStat& stat,
                            StoredAttributeCache* cache, const std::optional<platform::SystemTime>& clock) {
  // Without a device and inode there is no key to keep the bits under, and without a clock no way
  // to tell that the file has settled.
  if (cache && clock && stat.has_identity) {
    if (const auto kept = cache->Find(stat)) return *kept;
    if (auto read = directory.ReadStoredAttributesAt(name)) {
      // What is kept is the change time that came with the read, not the one in `stat`, as the
      // file may have changed between the two.
      cache->Keep(*read, *clock);
      return read->bits;
    }
  }
  return directory.GetStoredAttributesAt(name);
}

}  // namespace

// Lists several directories as one, where a name in an earlier directory hides the same name,
// ignoring case, in later ones. A directory that cannot be listed fails the whole call, while
// single entries that vanish or cannot be reached are left out.
Expected<std::vector<kernel::EntryInfo>> ListDisk(std::span<const DirectoryRef> directories, std::string_view guest,
                                                  StoredAttributeCache* cache) {
  std::vector<kernel::EntryInfo> out;
  std::unordered_set<std::string, CaseHash, CaseEqual> seen;
  const bool merging = directories.size() > 1;
  for (const DirectoryRef& directory : directories) {
    // The clock must be read before the entries are: a change after the read is then stamped no
    // earlier than this, which ChangeTimeSettled relies on.
    const std::optional<platform::SystemTime> clock =
        cache ? directory.dir().ChangeClockNow() : std::optional<platform::SystemTime>();
    auto names = directory.dir().ListAt();
    if (!names) return FailSys(names.error(), guest, "cannot list the directory");
    for (std::string& name : *names) {
      if (platform::IsTemporaryName(name)) continue;
      if (merging && seen.contains(name)) continue;
      auto stat = directory.dir().StatAt(name);
      if (!stat) continue;  // gone meanwhile
      uint32_t stored = 0;
      if (stat->kind == EntryKind::kSymlink) {
        auto place = FollowLink(directory, name, guest, 0);
        if (!place) continue;  // not reachable from the guest
        // The guest sees the link under its own name but with its target's kind, size and times.
        stat = place->stat;
        if (stat->kind == EntryKind::kOther) continue;
        stored = place->chain.dir().GetStoredAttributesAt(place->entry);
      } else {
        if (stat->kind == EntryKind::kOther) continue;
        stored = StoredAttributesOf(directory.dir(), name, *stat, cache, clock);
      }
      // Marked only once the entry is certain to be listed, so a broken link in an earlier
      // directory does not hide a usable entry of the same name in a later one. It must come
      // before the name is moved away.
      if (merging) seen.insert(name);
      out.push_back(ToEntryInfo(ToHostStat(*stat), std::move(name), stored));
    }
  }
  return out;
}

// Expresses the host's unit as sectors times bytes: 4096 becomes 8 sectors of 512. A unit that is
// no multiple of 512, say 1000, becomes one sector of 1000 bytes, and a unit of 0 is taken as 512.
kernel::DiskSpaceInfo ToDiskSpace(const platform::VolumeSpace& volume) {
  const uint64_t unit = volume.unit_bytes;
  uint64_t bytes_per_sector = 512;
  if (unit < 512 || unit % 512 != 0) bytes_per_sector = unit == 0 ? 512 : unit;
  uint64_t sectors = unit <= bytes_per_sector ? 1 : unit / bytes_per_sector;
  uint64_t total = volume.total_units;
  uint64_t free = volume.free_units;
  // Units are 32-bit: a volume too large for them gets larger units.
  while (total > std::numeric_limits<uint32_t>::max() && sectors <= std::numeric_limits<uint32_t>::max() / 2) {
    // Doubling the unit while halving the counts keeps the capacity, but for an odd unit lost to
    // rounding. 2^33 units of 8 sectors become 2^32 of 16, then 2^31 of 32, which fits.
    sectors *= 2;
    total /= 2;
    free /= 2;
  }
  kernel::DiskSpaceInfo info;
  // Caps a total that is still too large when the sector count could not double any further.
  info.total_units = static_cast<uint32_t>(std::min<uint64_t>(total, std::numeric_limits<uint32_t>::max()));
  info.free_units = static_cast<uint32_t>(std::min<uint64_t>(free, info.total_units));
  info.sectors_per_unit = static_cast<uint32_t>(sectors);
  info.bytes_per_sector = static_cast<uint32_t>(bytes_per_sector);
  info.valid = true;
  return info;
}

bool AllowsRead(uint32_t access) {
  return (access & (kernel::kAccessReadData | kernel::kAccessGenericRead | kernel::kAccessGenericAll)) != 0;
}

bool AllowsWrite(uint32_t access) {
  return (access & (kernel::kAccessWriteData | kernel::kAccessAppendData | kernel::kAccessGenericWrite |
                    kernel::kAccessGenericAll)) != 0;
}

// Unlike AllowsWrite, the right to append is not enough here: it lets a caller add data but not
// cut off what is there.
bool AllowsTruncate(uint32_t access) {
  return (access & (kernel::kAccessWriteData | kernel::kAccessGenericWrite | kernel::kAccessGenericAll)) != 0;
}

std::unique_ptr<DirectorySource> MakeDiskDirectorySource(std::vector<DirectoryRef> directories, std::string name,
                                                         std::string guest,
                                                         std::shared_ptr<StoredAttributeCache> cache) {
  return std::make_unique<DiskDirectorySource>(std::move(directories), std::move(name), std::move(guest),
                                               std::move(cache));
}

// Gives a not-found error the status that fits the caller's operation and keeps its message. Other
// errors pass through unchanged.
Error DeviceError(Error error, uint32_t not_found_status) {
  if (error.kind() == ErrorCode::kNotFound) return StatusError(not_found_status, std::move(error.message));
  return error;
}

}  // namespace orb::refhost::vfs
