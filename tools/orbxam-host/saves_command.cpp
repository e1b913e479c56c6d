// `orbxam-host saves ...`: a player's saved games on the player data directory: list them,
// export one to a folder with its header, import such a folder, and import a saved game brought
// from a console as a package.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/host_file.h"
#include "base/platform/local_time.h"
#include "base/string_util.h"
#include "content/content_data.h"
#include "refhost/stfs/stfs_package.h"
#include "tools/orbxam-host/commands.h"
#include "tools/orbxam-host/content_text.h"
#include "tools/orbxam-host/player_data.h"
#include "tools/orbxam-host/save_store.h"
#include "users/user_profile.h"
#include "base/platform/remove_tree.h"

namespace orbhost {
namespace {

namespace fs = std::filesystem;
using orb::refhost::stfs::Printable;

// RunSaves returns these as the exit status, and the usage text below promises their numbers to
// calling scripts, so the values must stay as they are.
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// RunSaves gives data() of this view to fputs, which reads up to a terminating zero. That works
// because the view covers a whole string literal; a view of part of a string would print too much.
constexpr std::string_view kSavesUsage = R"(usage: orbxam-host saves COMMAND [ARGS...] [--root DIR]

Saved games of every user and title in the player data directory (DIR; else $ORBXAM_ROOT,
else $XDG_DATA_HOME/orbxam, else ~/.local/share/orbxam).

commands:
  list [--title ID]         per title: each saved game's name, user, size, last change,
                            whether its header file is there, and its display name
  export TITLE NAME DIR [--user XUID]
                            copy the saved game NAME of title TITLE (hex) to DIR/NAME with
                            its header DIR/NAME.header; --user picks the user when more
                            than one has a saved game of that name
  import FOLDER [--user XUID] [--replace]
                            bring back an exported folder (its header is FOLDER.header):
                            the title and name come from the header; the saved game goes to
                            XUID, by default the signed-in player B13EBABEBABEBABE. A saved
                            game of that name is kept unless --replace
  import-package FILE [--name NAME] [--user XUID] [--replace]
                            a saved game brought from a console as a package (content type
                            00000001) becomes a saved game of its title, named NAME (by
                            default the package's file name)

An import is all or nothing: a failed one leaves the saved game there before as it was.
Exit status: 0 done, 1 refused or failed (the message says why), 2 a usage error.
)";

// Filled by RunSaves and only read by the command functions. An empty optional means the option
// was not given, and each command chooses its own default: without a user, Export looks at every
// user while both imports take kProfileXuid.
struct SavesArgs {
  // words[0] is the command. The command functions index words[1] to words[3] without a check,
  // because RunSaves has already compared the count with kShapes.
  std::vector<std::string> words;  // the command and its operands
  std::optional<fs::path> root;
  // Read by list alone; export takes its title as an operand instead.
  std::optional<uint32_t> title;
  std::optional<uint64_t> user;
  // Read by import-package alone; import takes the name from the header.
  std::optional<std::string> name;
  bool replace = false;
};

// Takes bare hexadecimal digits: "B13E" gives 45374. A prefix is refused, since for "0x12"
// from_chars reads the 0, stops at the x, and end is then not the end of the text.
std::optional<uint64_t> ParseXuid(std::string_view text) {
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  // The length test also refuses 17 digits with leading zeros, which from_chars would accept. The
  // end test catches trailing characters, and zero is not accepted as a user.
  if (text.empty() || text.size() > 16 || error != std::errc() || end != text.data() + text.size() || value == 0) {
    return std::nullopt;
  }
  return value;
}

// Both results are 16 characters wide, the dashes and a time such as "2024-01-31 09:05", so the
// columns after it in List stay aligned.
std::string TimeText(const std::optional<fs::file_time_type>& time) {
  if (!time) return std::string(16, '-');
  // The epoch of file_clock depends on the standard library, so the time is moved to the system
  // clock before its seconds are counted.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(*time).time_since_epoch());
  const auto local = orb::platform::LocalCalendarTime(seconds.count());
  if (!local) return std::string(16, '-');
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", local->year, local->month, local->day, local->hour,
                     local->minute);
}

// Falls back to the item's own name both when there is no header and when the header cannot be
// read as a descriptor, so one bad header does not stop a listing.
std::string DisplayText(const saves::SaveItem& item) {
  if (!item.header) return Printable(item.name);
  const auto descriptor = saves::ReadDescriptor(*item.header);
  if (!descriptor) return Printable(item.name);
  return Printable(orb::string::ToUTF8(DisplayNameOf(*descriptor)));
}

// --- list -------------------------------------------------------------------------------------

int List(const fs::path& root, std::optional<uint32_t> title) {
  const std::vector<saves::SaveItem> items = saves::ListSaves(root, title);
  // An empty list is not an error: the loop below does nothing and the exit status is still 0.
  if (items.empty()) fmt::print("no saved games\n");
  // A heading is printed whenever the title differs from the previous item's, so one heading per
  // title depends on ListSaves keeping a title's items together. The empty optional differs from
  // every id, so the first item gets a heading too.
  std::optional<uint32_t> shown;
  for (const saves::SaveItem& item : items) {
    if (shown != item.title_id) fmt::print("title {:08X}:\n", item.title_id);
    shown = item.title_id;
    // The size is formatted to text first so that number and unit are right-aligned as one column.
    // 42 is the longest name RefuseName lets through, and 9 is the length of "no header".
    fmt::print("  {:<42}  {:016X}  {:>14}  {}  {:<9}  {}\n", Printable(item.name), item.xuid,
               fmt::format("{} bytes", item.size), TimeText(item.modified), item.header ? "header" : "no header",
               DisplayText(item));
  }
  return kOk;
}

// --- export -----------------------------------------------------------------------------------

int Export(const fs::path& root, const SavesArgs& args) {
  // A malformed title id is a usage error (2); the refusals further down, where the request was
  // well formed, return 1.
  const auto title = ParseHex32(args.words[1]);
  if (!title) {
    fmt::print(stderr, "orbxam-host: saves export: '{}' is no title id (hexadecimal)\n", args.words[1]);
    return kUsage;
  }
  const std::string& name = args.words[2];
  std::vector<saves::SaveItem> found;
  // Matches are moved out of the list, whose items nothing reads afterwards.
  for (saves::SaveItem& item : saves::ListSaves(root, *title)) {
    if (orb::string::utf8_equal_case(item.name, name) && (!args.user || *args.user == item.xuid)) {
      found.push_back(std::move(item));
    }
  }
  if (found.empty()) {
    fmt::print(stderr, "orbxam-host: saves export: title {:08X} has no saved game '{}'{} (see saves list)\n", *title,
               Printable(name), args.user ? fmt::format(" of user {:016X}", *args.user) : "");
    return kFailed;
  }
  // Several matches are refused rather than one being picked. The message lists the XUIDs so that
  // one can be copied into --user.
  if (found.size() > 1) {
    std::string users;
    for (const saves::SaveItem& item : found) users += fmt::format(" {:016X}", item.xuid);
    fmt::print(stderr, "orbxam-host: saves export: users{} each have a saved game '{}'; name one with --user\n",
               users, Printable(name));
    return kFailed;
  }
  // Exactly one item is left here. The reference points into found, which must therefore stay
  // unchanged until the end.
  const saves::SaveItem& item = found.front();
  std::vector<uint8_t> header;
  if (item.header) {
    header = *item.header;
  } else {
    // What the title is shown for an item without a header.
    const auto made = orb::xam::MakeContentDescriptor(1, saves::kSavedGame, item.name, item.xuid, item.title_id);
    // The descriptor's raw bytes are the header's file format, so they are copied out as they lie
    // in memory; made itself ends with this block.
    const auto* bytes = reinterpret_cast<const uint8_t*>(&made);
    header.assign(bytes, bytes + sizeof made);
    fmt::print(stderr, "orbxam-host: saves export: '{}' has no header file; one is made from its name\n",
               Printable(item.name));
  }
  const fs::path out_dir = orb::string::to_path(args.words[3]);
  const fs::path folder = out_dir / item.name;
  // The suffix is appended to the whole name, so "a.b" gives "a.b.header". Import builds the
  // header's path the same way, and the two must agree.
  const fs::path header_out = out_dir / (item.name + ".header");
  std::error_code ec;
  // Both targets are checked before anything is written. The cleanup below relies on this: it may
  // delete header_out because no such file was there at this point.
  for (const fs::path& path : {folder, header_out}) {
    // symlink_status does not follow links, so a dangling link also counts as something in the
    // way. A path whose state cannot be determined is refused as well, since only not_found
    // passes.
    if (fs::symlink_status(path, ec).type() != fs::file_type::not_found) {
      fmt::print(stderr, "orbxam-host: saves export: '{}' is there already; nothing was written\n", orb::string::PathToUTF8(path));
      return kFailed;
    }
  }
  fs::create_directories(out_dir, ec);
  // The copy is built under a temporary name beside the target, so the last step is a rename
  // within one directory and a half-copied folder never carries the final name.
  const fs::path staged = saves::TemporaryBeside(folder);
  auto copied = saves::CopyTree(item.directory, staged);
  // The header is written before the rename, so by the time the folder appears under its final
  // name its header is already beside it.
  if (copied) copied = orb::platform::WriteHostFile(header_out, header);
  if (copied) {
    fs::rename(staged, folder, ec);
    // A failed rename is turned into the same kind of error as a failed copy, so that one branch
    // below cleans up after all three steps.
    if (ec) copied = orb::MakeError(orb::ErrorCode::kIo, fmt::format("cannot move into '{}': {}", orb::string::PathToUTF8(folder), ec.message()));
  }
  if (!copied) {
    (void)orb::platform::RemoveTree(staged);
    // Removing a header that was never written is harmless here. The results of both removals are
    // dropped so that the first error is the one reported.
    fs::remove(header_out, ec);
    fmt::print(stderr, "orbxam-host: saves export: {}\n", copied.error().message);
    return kFailed;
  }
  fmt::print("exported {} of title {:08X} (user {:016X}) to {} with its header {}\n", Printable(item.name),
             item.title_id, item.xuid, orb::string::PathToUTF8(folder), orb::string::PathToUTF8(header_out));
  return kOk;
}

// --- import -----------------------------------------------------------------------------------

// The checks an item's name must pass before it becomes a host path component.
std::optional<std::string> RefuseName(std::string_view name) {
  // The bound is the size of the field the name is stored in. A name of exactly 42 bytes passes
  // and fills the field, leaving no room for a terminating zero.
  if (name.size() > sizeof orb::xam::XCONTENT_DATA::file_name) {
    return fmt::format("'{}' is longer than a saved game's name may be (42 bytes)", Printable(name));
  }
  // Callers take a returned text as the refusal and nullopt as permission. Both imports ask before
  // ItemDirectory turns the name into a path, and that order must be kept.
  if (!orb::xam::IsSafeContentName(name)) return fmt::format("'{}' cannot name a saved game", Printable(name));
  return std::nullopt;
}

// The last step shared by both imports; staged must be complete by now. Neither this function nor
// its callers touch staged after CommitSave has been given it. The command argument only words the
// error message.
int Commit(const fs::path& root, uint64_t xuid, uint32_t title, const std::string& name,
           const std::vector<uint8_t>& header, const fs::path& staged, bool replace, std::string_view command) {
  auto committed = saves::CommitSave(root, xuid, title, name, header, staged, replace);
  if (!committed) {
    fmt::print(stderr, "orbxam-host: saves {}: {}\n", command, committed.error().message);
    return kFailed;
  }
  // The display name is read back from the bytes just stored; the plain name stands in when they
  // yield no descriptor.
  const auto descriptor = saves::ReadDescriptor(header);
  fmt::print("imported {} for title {:08X}, user {:016X}: {}\n", Printable(name), title, xuid,
             descriptor ? Printable(orb::string::ToUTF8(DisplayNameOf(*descriptor))) : Printable(name));
  return kOk;
}

// Everything that can be refused from the folder and header alone is checked before the player
// data directory is touched. Title and name come from the header, so renaming the exported folder
// together with its header file does not rename the saved game.
int Import(const fs::path& root, const SavesArgs& args) {
  fs::path folder = orb::string::to_path(args.words[1]);
  // A path ending in a separator has an empty file name. Without this step the header would be
  // looked for at "DIR/NAME/.header".
  if (!folder.has_filename()) folder = folder.parent_path();  // "DIR/NAME/"
  // Text is appended instead of replacing the extension, so a folder "save.1" is paired with
  // "save.1.header".
  const fs::path header_path = orb::string::to_path(orb::string::PathToUTF8(folder) + ".header");
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    fmt::print(stderr, "orbxam-host: saves import: '{}' is not a folder\n", orb::string::PathToUTF8(folder));
    return kFailed;
  }
  auto header = orb::platform::ReadHostFile(header_path);
  if (!header) {
    fmt::print(stderr, "orbxam-host: saves import: the header '{}' cannot be read: {}\n", orb::string::PathToUTF8(header_path),
               header.error().message);
    return kFailed;
  }
  const auto descriptor = saves::ReadDescriptor(*header);
  // The size bound comes on top of ReadDescriptor's own test, because the whole file, not just its
  // descriptor, is passed on to be stored.
  if (!descriptor || header->size() > 4096) {
    fmt::print(stderr, "orbxam-host: saves import: '{}' is no saved game's header ({} bytes)\n", orb::string::PathToUTF8(header_path),
               header->size());
    return kFailed;
  }
  const uint32_t type = orb::xam::GetContentType(descriptor->content);
  const uint32_t title = orb::xam::GetTitleId(*descriptor);
  const std::string name(orb::xam::GetFileName(descriptor->content));
  // Title ids 0 and FFFFFFFF are refused because the id decides which title's directory receives
  // the saved game. ImportPackage makes the same test.
  if (type != saves::kSavedGame || title == 0 || title == 0xFFFFFFFF) {
    fmt::print(stderr, "orbxam-host: saves import: '{}' is not the header of a title's saved game (type {:08X}, title {:08X})\n",
               orb::string::PathToUTF8(header_path), type, title);
    return kFailed;
  }
  if (auto refused = RefuseName(name)) {
    fmt::print(stderr, "orbxam-host: saves import: the header's name {}\n", *refused);
    return kFailed;
  }
  // The creator in the header is not consulted: a saved game exported from another user goes to
  // the default player unless --user says otherwise.
  const uint64_t xuid = args.user.value_or(orb::xam::kProfileXuid);
  const fs::path directory = saves::ItemDirectory(root, xuid, title, name);
  // Only the parent is created. Creating the item's own directory here would make it look as if a
  // saved game of that name existed already.
  fs::create_directories(directory.parent_path(), ec);
  if (ec) {
    fmt::print(stderr, "orbxam-host: saves import: cannot create '{}': {}\n", orb::string::PathToUTF8(directory.parent_path()), ec.message());
    return kFailed;
  }
  // The user's folder is only read. Copying to a temporary beside the destination leaves any saved
  // game already there alone until Commit.
  const fs::path staged = saves::TemporaryBeside(directory);
  if (auto copied = saves::CopyTree(folder, staged); !copied) {
    (void)orb::platform::RemoveTree(staged);
    fmt::print(stderr, "orbxam-host: saves import: {}; nothing was imported\n", copied.error().message);
    return kFailed;
  }
  // Nothing before this looks for an existing saved game of that name; CommitSave is given the
  // replace flag to settle it.
  return Commit(root, xuid, title, name, *header, staged, args.replace, "import");
}

// Runs the same stage-then-commit sequence as Import, but the files come out of the package and
// the header is built here from the package's metadata.
int ImportPackage(const fs::path& root, const SavesArgs& args) {
  const fs::path file = orb::string::to_path(args.words[1]);
  auto package = orb::refhost::stfs::OpenPackage(file);
  if (!package) {
    fmt::print(stderr, "orbxam-host: saves import-package: {}\n", package.error().message);
    return kFailed;
  }
  // This refers into package, which must outlive every use of meta below.
  const orb::refhost::stfs::PackageMetadata& meta = package->metadata();
  if (meta.content_type != saves::kSavedGame) {
    // Types without a known name give an empty text, and then the parentheses are left out as
    // well, so the message ends at the hexadecimal type.
    const std::string_view kind = orb::refhost::stfs::ContentTypeName(meta.content_type);
    fmt::print(stderr, "orbxam-host: saves import-package: '{}' is not a saved game but {:08X}{}{}{}\n",
               Printable(orb::string::PathToUTF8(file.filename())), meta.content_type, kind.empty() ? "" : " (", kind,
               kind.empty() ? "" : ")");
    return kFailed;
  }
  if (meta.title_id == 0 || meta.title_id == 0xFFFFFFFF) {
    fmt::print(stderr, "orbxam-host: saves import-package: '{}' names no title\n", Printable(orb::string::PathToUTF8(file.filename())));
    return kFailed;
  }
  // The default is the complete file name with its extension, so "game.bin" is stored as
  // "game.bin". Long file names can exceed the limit, hence the hint at --name in the refusal.
  const std::string name = args.name.value_or(orb::string::PathToUTF8(file.filename()));
  if (auto refused = RefuseName(name)) {
    fmt::print(stderr, "orbxam-host: saves import-package: {} (choose one with --name)\n", *refused);
    return kFailed;
  }
  // The header the title would have written: no creator, the package's title and its name in
  // the console's first language.
  auto descriptor = orb::xam::MakeContentDescriptor(1, saves::kSavedGame, name, 0, meta.title_id);
  // With no display name in the package, the one MakeContentDescriptor set up from the name is
  // kept.
  if (!meta.display_names[0].empty()) orb::xam::SetDisplayName(descriptor.content, orb::string::ToUTF16(meta.display_names[0]));
  const auto* bytes = reinterpret_cast<const uint8_t*>(&descriptor);
  const std::vector<uint8_t> header(bytes, bytes + sizeof descriptor);

  const uint64_t xuid = args.user.value_or(orb::xam::kProfileXuid);
  const fs::path directory = saves::ItemDirectory(root, xuid, meta.title_id, name);
  std::error_code ec;
  fs::create_directories(directory.parent_path(), ec);
  if (ec) {
    fmt::print(stderr, "orbxam-host: saves import-package: cannot create '{}': {}\n", orb::string::PathToUTF8(directory.parent_path()),
               ec.message());
    return kFailed;
  }
  const fs::path staged = saves::TemporaryBeside(directory);
  auto extracted = package->ExtractTo(staged);
  // A thumbnail held only in the package's metadata would otherwise be lost. This must follow the
  // extraction, because a __thumbnail.png among the extracted files takes precedence.
  if (extracted && !meta.thumbnail.empty() && !fs::exists(staged / "__thumbnail.png", ec)) {
    extracted = orb::platform::WriteHostFile(staged / "__thumbnail.png", meta.thumbnail);
  }
  if (!extracted) {
    (void)orb::platform::RemoveTree(staged);
    fmt::print(stderr, "orbxam-host: saves import-package: {}; nothing was imported\n", extracted.error().message);
    return kFailed;
  }
  return Commit(root, xuid, meta.title_id, name, header, staged, args.replace, "import-package");
}

}  // namespace

// Works in two passes: all arguments are sorted into options and words first, then the words are
// matched against kShapes, so options may stand before, between or after the operands. The player
// data is looked up only once the command line is known to be well formed.
int RunSaves(const GlobalOptions& /*options*/, std::span<char*> argv) {
  SavesArgs args;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string_view arg = argv[i];
    // Help takes effect when the loop reaches it; an error in an earlier argument is reported
    // first.
    if (arg == "--help" || arg == "-h") {
      std::fputs(kSavesUsage.data(), stdout);
      return kOk;
    }
    if (arg == "--replace") {
      args.replace = true;
      continue;
    }
    // When one of these is given twice, the last value wins.
    if (arg == "--root" || arg == "--title" || arg == "--user" || arg == "--name") {
      if (i + 1 >= argv.size()) {
        fmt::print(stderr, "orbxam-host: saves: {} needs a value\n", arg);
        return kUsage;
      }
      // The value is taken whatever it looks like, even with leading dashes, and the increment
      // keeps the loop from reading it again as an argument.
      const std::string value = argv[++i];
      if (arg == "--root") {
        args.root = orb::string::to_path(value);
      } else if (arg == "--name") {
        args.name = value;
      } else if (arg == "--title") {
        args.title = ParseHex32(value);
        if (!args.title) {
          fmt::print(stderr, "orbxam-host: saves: '{}' is no title id (hexadecimal, for example 4F524258)\n", value);
          return kUsage;
        }
      } else {
        args.user = ParseXuid(value);
        if (!args.user) {
          fmt::print(stderr, "orbxam-host: saves: '{}' is no user (a XUID, up to 16 hex digits)\n", value);
          return kUsage;
        }
      }
      continue;
    }
    if (arg.starts_with("--")) {
      fmt::print(stderr, "orbxam-host: saves: unknown option '{}' (see saves --help)\n", arg);
      return kUsage;
    }
    args.words.emplace_back(arg);
  }
  struct Shape {
    std::string_view command;
    size_t operands;
  };
  // Operands are counted without the command itself, so "export" with 3 operands needs 4 words.
  static constexpr Shape kShapes[] = {{"list", 0}, {"export", 3}, {"import", 1}, {"import-package", 1}};
  const Shape* shape = nullptr;
  for (const Shape& s : kShapes) {
    if (!args.words.empty() && args.words[0] == s.command) shape = &s;
  }
  if (shape == nullptr || args.words.size() != shape->operands + 1) {
    // A null shape means no command matched. It has to be tested before the other message, which
    // reads the shape: "export takes 3 operand(s)".
    fmt::print(stderr, "orbxam-host: saves: {}\n\n{}",
               shape == nullptr ? "which command? (list, export, import, import-package)"
                                : fmt::format("{} takes {} operand(s)", shape->command, shape->operands),
               kSavesUsage);
    return kUsage;
  }
  const auto data = FindPlayerData(args.root);
  if (!data) {
    fmt::print(stderr, "orbxam-host: saves: {}\n", data.error());
    return kUsage;
  }
  fmt::print("player data: {}\n", orb::string::PathToUTF8(data->root));
  // stdout may be buffered while stderr is not; flushing keeps this line ahead of any error
  // message when both go to the same place.
  std::fflush(stdout);
  if (shape->command == "list") return List(data->root, args.title);
  if (shape->command == "export") return Export(data->root, args);
  if (shape->command == "import") return Import(data->root, args);
  // import-package is the only command left at this point. A command added to kShapes needs its
  // own line above, or it would end up here.
  return ImportPackage(data->root, args);
}

}  // namespace orbhost
