/*
 * Lists, copies and installs saved games, each kept as a directory tree plus a separate header
 * file. ListSaves walks user, title and item directories and gathers sizes, times and header
 * bytes. For an install, a tree prepared under a temporary name is handed to CommitSave, which
 * parks the old item, writes the header, renames the tree into place and undoes these steps on
 * failure. Nothing is cached between calls: the disk is the only state.
 */
#include "tools/orbxam-host/save_store.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "base/host_file.h"
#include "base/string_util.h"
#include "base/platform/remove_tree.h"

namespace orbhost::saves {
namespace {

namespace fs = std::filesystem;

std::optional<uint64_t> ParseHexName(const std::string& text, size_t digits) {
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  // Parsing stops at the first non-hex character, so the end check rejects trailing text, and the
  // length check rejects unpadded names: with 8 digits, "0000002B" gives 0x2B, while "2B" and
  // "0000002G" give none.
  if (text.size() != digits || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

fs::path TypeDirectory(const fs::path& root, uint64_t xuid, uint32_t title) {
  using orb::platform::ResolveEntryCase;
  // Resolved from the root down, one component at a time, because each lookup needs its parent as
  // it is spelled on disk. User 0x1A and title 0x2B give 000000000000001A/0000002B/00000001 when
  // nothing on disk differs in case.
  return ResolveEntryCase(ResolveEntryCase(ResolveEntryCase(root, fmt::format("{:016X}", xuid)),
                                           fmt::format("{:08X}", title)),
                          fmt::format("{:08X}", kSavedGame));
}

fs::path HeaderDirectory(const fs::path& root, uint64_t xuid, uint32_t title) {
  using orb::platform::ResolveEntryCase;
  const fs::path title_dir =
      ResolveEntryCase(ResolveEntryCase(root, fmt::format("{:016X}", xuid)), fmt::format("{:08X}", title));
  return ResolveEntryCase(ResolveEntryCase(title_dir, "Headers"), fmt::format("{:08X}", kSavedGame));
}

orb::Error IoError(std::string message, const std::error_code& ec) {
  return orb::Error(orb::ErrorCode::kIo, fmt::format("{}: {}", message, ec.message()),
                    static_cast<uint32_t>(ec.value()));
}

}  // namespace

fs::path ItemDirectory(const fs::path& root, uint64_t xuid, uint32_t title, std::string_view name) {
  return orb::platform::ResolveEntryCase(TypeDirectory(root, xuid, title), name);
}

fs::path HeaderPath(const fs::path& root, uint64_t xuid, uint32_t title, std::string_view name) {
  return orb::platform::ResolveEntryCase(HeaderDirectory(root, xuid, title), std::string(name) + ".header");
}

std::optional<orb::xam::XCONTENT_AGGREGATE_DATA> ReadDescriptor(std::span<const uint8_t> header) {
  orb::xam::XCONTENT_AGGREGATE_DATA d{};
  if (header.size() < sizeof d) return std::nullopt;
  // Copied out rather than cast, as the bytes may not be aligned for the struct; bytes after the
  // descriptor are ignored.
  std::memcpy(&d, header.data(), sizeof d);
  return d;
}

std::vector<SaveItem> ListSaves(const fs::path& root, std::optional<uint32_t> title) {
  std::vector<SaveItem> items;
  std::error_code ec;
  for (fs::directory_iterator user(root, ec), end; !ec && user != end; user.increment(ec)) {
    const auto xuid = ParseHexName(orb::string::PathToUTF8(user->path().filename()), 16);
    if (!xuid || *xuid == 0 || !user->is_directory(ec)) continue;
    std::error_code title_ec;
    for (fs::directory_iterator t(user->path(), title_ec); !title_ec && t != end; t.increment(title_ec)) {
      const auto title_id = ParseHexName(orb::string::PathToUTF8(t->path().filename()), 8);
      if (!title_id || (title && *title != *title_id)) continue;
      const fs::path type_dir = orb::platform::ResolveEntryCase(t->path(), fmt::format("{:08X}", kSavedGame));
      // This level has its own error code, so a title without the directory just adds no items and
      // the outer walk goes on.
      std::error_code item_ec;
      for (fs::directory_iterator item(type_dir, item_ec); !item_ec && item != end; item.increment(item_ec)) {
        const std::string name = orb::string::PathToUTF8(item->path().filename());
        if (orb::platform::IsTemporaryName(name) || !item->is_directory(item_ec)) continue;
        SaveItem save;
        save.xuid = *xuid;
        save.title_id = static_cast<uint32_t>(*title_id);
        save.name = name;
        save.directory = item->path();
        save.header_path = HeaderPath(root, *xuid, save.title_id, name);
        // An unreadable header leaves the field empty, and the item is listed all the same.
        if (auto bytes = orb::platform::ReadHostFile(save.header_path)) save.header = std::move(*bytes);
        std::error_code walk_ec;
        // Starts from the folder's own time, so an empty save has one too; the walk below then
        // raises it when it meets a newer one.
        save.modified = fs::last_write_time(save.directory, walk_ec);
        if (walk_ec) save.modified.reset();
        for (fs::recursive_directory_iterator f(save.directory, walk_ec), f_end; !walk_ec && f != f_end;
             f.increment(walk_ec)) {
          std::error_code entry_ec;
          if (f->is_regular_file(entry_ec)) save.size += f->file_size(entry_ec);
          const auto time = f->last_write_time(entry_ec);
          if (!entry_ec && (!save.modified || time > *save.modified)) save.modified = time;
        }
        items.push_back(std::move(save));
      }
    }
  }
  std::ranges::sort(items, [](const SaveItem& a, const SaveItem& b) {
    return std::tie(a.title_id, a.xuid, a.name) < std::tie(b.title_id, b.xuid, b.name);
  });
  return items;
}

orb::Expected<void> CopyTree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return std::unexpected(IoError(fmt::format("cannot create '{}'", orb::string::PathToUTF8(to)), ec));
  fs::recursive_directory_iterator it(from, ec), end;
  if (ec) return std::unexpected(IoError(fmt::format("cannot read '{}'", orb::string::PathToUTF8(from)), ec));
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path relative = it->path().lexically_relative(from);
    const fs::path target = to / relative;
    // The status is that of a link itself, so a link to a file lands in the refusing branch
    // instead of being copied. That return, like the error ones, leaves what was copied so far in
    // `to`; clearing it is up to the caller.
    const fs::file_status status = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(status)) {
      // The iterator gives a folder before its contents, so the parent of each later target
      // already exists.
      fs::create_directory(target, ec);
    } else if (fs::is_regular_file(status)) {
      fs::copy_file(it->path(), target, fs::copy_options::none, ec);
    } else {
      return orb::MakeError(orb::ErrorCode::kInvalidArgument,
                            fmt::format("'{}' is neither a file nor a folder", orb::string::PathToUTF8(it->path())));
    }
    if (ec) break;
    // A folder's time is set below, once it is filled (Windows' C runtime cannot set one).
    if (fs::is_regular_file(status)) fs::last_write_time(target, it->last_write_time(ec), ec);
    if (ec) break;
  }
  if (ec) return std::unexpected(IoError(fmt::format("cannot copy '{}'", orb::string::PathToUTF8(from)), ec));
  // Folder times last: filling a folder changes its time.
  for (fs::recursive_directory_iterator dir(from, ec); !ec && dir != end; dir.increment(ec)) {
    std::error_code time_ec;
    if (dir->is_directory(time_ec) && !dir->is_symlink(time_ec)) {
      // Failures are ignored here, and `to` itself keeps its new time, as the walk does not visit
      // `from`.
      fs::last_write_time(to / dir->path().lexically_relative(from), dir->last_write_time(time_ec), time_ec);
    }
  }
  return {};
}

fs::path TemporaryBeside(const fs::path& path) {
  return path.parent_path() / orb::platform::MakeTemporaryName(orb::string::PathToUTF8(path.filename()));
}

orb::Expected<void> CommitSave(const fs::path& root, uint64_t xuid, uint32_t title, std::string_view name,
                               std::span<const uint8_t> header, const fs::path& staged, bool replace) {
  std::error_code ec;
  // Failure exits go through here, so the caller gives up `staged` either way: it is moved into
  // place on success and removed otherwise.
  auto fail = [&](orb::Error error) -> orb::Expected<void> {
    (void)orb::platform::RemoveTree(staged);
    return std::unexpected(std::move(error));
  };
  const fs::path directory = ItemDirectory(root, xuid, title, name);
  const fs::path header_path = HeaderPath(root, xuid, title, name);
  // Links are not followed, so a dangling one counts as present, as does an entry whose status
  // cannot be read.
  const bool had_directory = fs::symlink_status(directory, ec).type() != fs::file_type::not_found;
  const bool had_header = fs::symlink_status(header_path, ec).type() != fs::file_type::not_found;
  if ((had_directory || had_header) && !replace) {
    return fail(orb::Error(orb::ErrorCode::kAlreadyExists,
                           fmt::format("title {:08X} already has a saved game '{}' for user {:016X} (--replace "
                                       "replaces it)",
                                       title, name, xuid)));
  }
  std::optional<std::vector<uint8_t>> old_header;
  if (had_header) {
    // Read before anything is changed, because restore writes these bytes back; if they cannot be
    // read, the old item stays untouched.
    auto bytes = orb::platform::ReadHostFile(header_path);
    if (!bytes) return fail(std::move(bytes.error()));
    old_header = std::move(*bytes);
  }
  fs::create_directories(header_path.parent_path(), ec);
  if (ec) return fail(IoError(fmt::format("cannot create '{}'", orb::string::PathToUTF8(header_path.parent_path())), ec));

  // The item there before is moved aside in one step and dropped only once the new one is in.
  fs::path aside;
  if (had_directory) {
    // A rename cannot replace a directory that has contents, so the old one has to leave its name
    // first.
    aside = TemporaryBeside(directory);
    fs::rename(directory, aside, ec);
    if (ec) return fail(IoError(fmt::format("cannot move '{}' aside", orb::string::PathToUTF8(directory)), ec));
  }
  auto restore = [&] {
    std::error_code ignored;
    if (old_header) {
      (void)orb::platform::WriteHostFile(header_path, *old_header);
    } else {
      fs::remove(header_path, ignored);
    }
    if (!aside.empty()) fs::rename(aside, directory, ignored);
  };
  if (auto written = orb::platform::WriteHostFile(header_path, header); !written) {
    restore();
    return fail(std::move(written.error()));
  }
  // The header is already written, so this one rename completes the item. It needs `staged` on the
  // same file system, which a place beside the item normally ensures.
  fs::rename(staged, directory, ec);
  if (ec) {
    restore();
    return fail(IoError(fmt::format("cannot move the saved game into '{}'", orb::string::PathToUTF8(directory)), ec));
  }
  // The new item is in, so failing to remove the old one does not fail the call; its temporary
  // name keeps it out of ListSaves.
  if (!aside.empty()) (void)orb::platform::RemoveTree(aside);
  return {};
}

}  // namespace orbhost::saves
