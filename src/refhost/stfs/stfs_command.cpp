/*
 * Runs one package verb from the command line and turns its outcome into an exit status. The words
 * are checked in full before the package is opened, so a usage error touches no file. The opened
 * package then goes to one of two printers or to its own extraction. Results go to `out`, while
 * usage and error texts go to `err`.
 */
#include "refhost/stfs/stfs_command.h"

#include <fmt/format.h>

#include <ostream>
#include <string>
#include <string_view>

#include "base/string_util.h"
#include "refhost/stfs/stfs_package.h"

namespace orb::refhost::stfs {
namespace {

// Console language numbers 1-12.
constexpr std::string_view kLanguages[kLanguageCount] = {
    "English",    "Japanese",           "German", "French", "Spanish", "Italian", "Korean", "Traditional Chinese",
    "Portuguese", "Simplified Chinese", "Polish", "Russian"};

void Usage(std::ostream& err) {
  err << "usage: package info FILE\n"
         "       package ls FILE\n"
         "       package extract FILE DIR\n";
}

// The package's own texts are printed through Printable: a control character in them must not
// reach the terminal.
void PrintInfo(const Package& package, std::ostream& out) {
  const PackageMetadata& m = package.metadata();
  out << "magic: " << m.magic << "\n";
  out << fmt::format("title id: {:08X}\n", m.title_id);
  // An empty name means the type has none to show, and then the number stands alone.
  std::string_view type = ContentTypeName(m.content_type);
  out << fmt::format("content type: 0x{:08X}{}\n", m.content_type,
                     type.empty() ? std::string() : fmt::format(" ({})", type));
  out << "metadata version: " << m.metadata_version << "\n";
  for (size_t i = 0; i < kLanguageCount; ++i) {
    // Languages without a text are skipped. The number shown is the index plus one, so index 0
    // prints as "1 English".
    if (!m.display_names[i].empty()) {
      out << fmt::format("display name [{} {}]: {}\n", i + 1, kLanguages[i], Printable(m.display_names[i]));
    }
  }
  for (size_t i = 0; i < kLanguageCount; ++i) {
    if (!m.display_descriptions[i].empty()) {
      out << fmt::format("description [{} {}]: {}\n", i + 1, kLanguages[i], Printable(m.display_descriptions[i]));
    }
  }
  if (!m.publisher_name.empty()) out << "publisher: " << Printable(m.publisher_name) << "\n";
  if (!m.title_name.empty()) out << "title name: " << Printable(m.title_name) << "\n";
  const PackageReadings& r = package.readings();
  // The ending follows the count: 1 gives "1 table copy", 2 gives "2 table copies".
  out << fmt::format("layout: {} table cop{}, top level {}\n", r.tables_per_level,
                     r.tables_per_level == 1 ? "y" : "ies", r.top_level);
  out << fmt::format("files: {}, total size: {} bytes\n", package.file_count(), package.total_file_size());
}

void PrintList(const Package& package, std::ostream& out) {
  for (const PackageEntry& e : package.entries()) {
    if (e.is_directory) {
      // Directories show a mark in the 12-wide size column and a trailing backslash, which keeps
      // the paths of both kinds aligned.
      out << fmt::format("{:>12}  {}\\\n", "<dir>", e.path);
    } else {
      out << fmt::format("{:>12}  {}\n", e.size, e.path);
    }
  }
}

}  // namespace

int RunPackageCommand(std::span<char* const> args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    Usage(err);
    return 2;
  }
  const std::string_view verb = args[0];
  // The count includes the verb itself: "extract FILE DIR" is 3 words, "info FILE" is 2. An
  // unknown verb also gets 2 here, and is refused by name in the next test.
  const size_t wanted = verb == "extract" ? 3 : 2;
  if ((verb != "info" && verb != "ls" && verb != "extract") || args.size() != wanted) {
    Usage(err);
    return 2;
  }
  auto package = OpenPackage(string::to_path(args[1]));
  if (!package) {
    err << "error: " << package.error().message << "\n";
    return 1;
  }
  if (verb == "info") {
    PrintInfo(*package, out);
  } else if (verb == "ls") {
    PrintList(*package, out);
  } else {
    // Only "extract" can arrive here, as other verbs were refused above, so args[2] exists.
    if (auto done = package->ExtractTo(string::to_path(args[2])); !done) {
      err << "error: " << done.error().message << "\n";
      return 1;
    }
    // The totals are the package's own figures, not a count of what was written, so they hold only
    // once ExtractTo has succeeded.
    out << fmt::format("extracted {} files ({} bytes) to {}\n", package->file_count(), package->total_file_size(),
                       args[2]);
  }
  return 0;
}

}  // namespace orb::refhost::stfs
