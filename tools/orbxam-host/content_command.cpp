// `orbxam-host content ...`: the title's downloadable content and saved games on a content root,
// as a player manages them: list, install packages (extracted or in place), enable, disable,
// and what a package is. Each command starts the title on the content root through the module,
// so what it shows and does is exactly what the title itself then sees.
#include <atomic>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/endian.h"
#include "base/stop_signals.h"
#include "base/string_util.h"
#include "base/terminal.h"
#include "host/content_manager.h"
#include "refhost/reference_host.h"
#include "refhost/stfs/stfs_package.h"
#include "tools/orbxam-host/commands.h"
#include "tools/orbxam-host/content_text.h"
#include "tools/orbxam-host/player_data.h"

namespace orbhost {
namespace {

namespace fs = std::filesystem;
using orb::xam::XCONTENT_AGGREGATE_DATA;

// Turns the words after "content" into one operation on a running title. RunContent parses them,
// finds the content root and opens a ContentHost, which keeps the module, the host and the title
// session together; List, Install, SetEnabled and Info then work through its content manager.
// Install can restart the session for another title between packages and has a second thread that
// turns a stop signal into a flag for the extraction to poll. Results go to stdout; errors and
// progress go to stderr.
constexpr uint32_t kDefaultTitle = 0x4F524258;
constexpr std::string_view kSharedUser = "0000000000000000";

// Exit statuses.
constexpr int kOk = 0;
constexpr int kFailed = 1;
// Besides bad arguments, this covers a content root that is not found and a module or title that
// does not start.
constexpr int kUsage = 2;

// The name is a fixed-size field that may fill its array without a terminator, so the length
// search is bounded by the array size.
std::string FileName(const XCONTENT_AGGREGATE_DATA& d) {
  return std::string(d.content.file_name, strnlen(d.content.file_name, sizeof d.content.file_name));
}

std::string DisplayName(const XCONTENT_AGGREGATE_DATA& d) {
  return orb::refhost::stfs::Printable(orb::string::ToUTF8(DisplayNameOf(d)));
}

// Bytes of the files below a directory (0 when it is missing).
uint64_t TreeSize(const fs::path& directory) {
  uint64_t total = 0;
  std::error_code ec;
  // The error_code overloads keep the walk from throwing: an error while opening or stepping ends
  // the loop, and the sum so far is returned.
  for (fs::recursive_directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  }
  return total;
}

// The module with a title running on a content root.
class ContentHost {
 public:
  // Close may already have run, as on the signal path of Install; its flags make the second call
  // do nothing.
  ~ContentHost() { Close(); }

  // Each step needs the one before it: module, host, handshake, adopted thread, session, title.
  // The flags record how far it got, so after a false return Close undoes just the steps that were
  // done.
  bool Open(const GlobalOptions& options, fs::path root, uint32_t title) {
    module_ = OpenModuleOrReport(options);
    if (!module_) return false;
    host_ = std::make_unique<orb::refhost::ReferenceHost>();
    if (auto handshake = module_->Handshake(host_->factory); !handshake) {
      fmt::print(stderr, "orbxam-host: handshake refused: {}\n", handshake.error().message);
      return false;
    }
    // Set only after an accepted handshake, so that Close does not shut down a module that refused
    // it.
    attached_ = true;
    host_->threads.AdoptCurrentThread("content");
    adopted_ = true;
    session_ = std::make_unique<orb::refhost::TitleSession>(*host_, *module_);
    root_ = std::move(root);
    return Start(title);
  }

  // Stops the running title and starts `title` on the same content root.
  bool Start(uint32_t title) {
    // Open comes through here too, so the first Stop is made on a session that has not started a
    // title yet.
    session_->Stop();
    orb::refhost::TitleOptions options;
    options.module.title_id = title;
    options.content_root = root_;
    if (auto started = session_->Start(options); !started) {
      fmt::print(stderr, "orbxam-host: content: the title {:08X} cannot be started: {}\n", title,
                 started.error().message);
      return false;
    }
    title_ = title;
    return true;
  }

  // Takes things down in the reverse order of Open: the session goes while its thread is still
  // adopted and the module still attached, then the thread is released, then the module shuts
  // down. Every step is guarded, so it is fine after a partial Open and when called twice.
  void Close() {
    if (session_) session_->Stop();
    session_.reset();
    if (adopted_) host_->threads.ReleaseCurrentThread();
    adopted_ = false;
    if (attached_) module_->Shutdown();
    attached_ = false;
  }

  // Needs a running title. The manager is looked up at each call and not kept, because Start may
  // have changed the title in between.
  orb::xam::IContentManager& manager() { return *module_->title_services()->GetContentManager(); }
  orb::refhost::ReferenceHost& host() { return *host_; }
  uint32_t title() const { return title_; }
  const fs::path& root() const { return root_; }

 private:
  // Members are destroyed in reverse order, so the session, which was built on the host and the
  // module, must stay declared after both.
  std::unique_ptr<orb::refhost::LoadedModule> module_;
  std::unique_ptr<orb::refhost::ReferenceHost> host_;
  std::unique_ptr<orb::refhost::TitleSession> session_;
  fs::path root_;
  uint32_t title_ = 0;
  bool attached_ = false;
  bool adopted_ = false;
};

// --- list -------------------------------------------------------------------------------------

int List(ContentHost& content) {
  const uint32_t title = content.title();
  fmt::print("title {:08X} on {}\n", title, orb::string::PathToUTF8(content.root()));
  fmt::print("packages:\n");
  const auto packages = content.manager().ListInstalledPackages(title);
  if (packages.empty()) fmt::print("  (none)\n");
  for (const orb::xam::InstalledPackage& item : packages) {
    const std::string name = FileName(item.descriptor);
    // Packages lie under the all-zero user, so a package of type 2 for title 4F524258 is measured
    // in 0000000000000000/4F524258/00000002/NAME. The type is stored big-endian in the descriptor
    // and has to be converted before it is formatted.
    const fs::path directory = content.root() / kSharedUser / fmt::format("{:08X}", title) /
                               fmt::format("{:08X}", orb::LoadBe<uint32_t>(item.descriptor.content.content_type)) / name;
    fmt::print("  {:<42}  {:<8}  {:<9}  {:>12}  {}\n", orb::refhost::stfs::Printable(name),
               item.enabled ? "enabled" : "disabled", item.in_place ? "in place" : "extracted",
               fmt::format("{} bytes", TreeSize(directory)), DisplayName(item.descriptor));
  }
  fmt::print("saved games:\n");
  size_t saves = 0;
  std::error_code ec;
  // Saved games are kept per user, so the users are found from the directory names directly below
  // the root.
  for (fs::directory_iterator user(content.root(), ec), end; !ec && user != end; user.increment(ec)) {
    const std::string xuid_text = orb::string::PathToUTF8(user->path().filename());
    // A user directory is exactly 16 hexadecimal digits. from_chars stops at the first other
    // character, so the end pointer is compared too: "Config" would otherwise pass as 0xC.
    const std::optional<uint64_t> xuid = [&]() -> std::optional<uint64_t> {
      uint64_t value = 0;
      const auto [p, error] = std::from_chars(xuid_text.data(), xuid_text.data() + xuid_text.size(), value, 16);
      if (error != std::errc() || p != xuid_text.data() + xuid_text.size() || xuid_text.size() != 16) return std::nullopt;
      return value;
    }();
    // Zero is the shared user, whose packages were listed above.
    if (!xuid || *xuid == 0) continue;
    for (const XCONTENT_AGGREGATE_DATA& item :
         content.manager().EnumerateContent(0, *xuid, orb::xam::kContentTypeSavedGame, title)) {
      const std::string name = FileName(item);
      const fs::path directory = user->path() / fmt::format("{:08X}", title) / "00000001" / name;
      fmt::print("  {:<42}  {:016X}  {:>12}  {}\n", orb::refhost::stfs::Printable(name), *xuid,
                 fmt::format("{} bytes", TreeSize(directory)), DisplayName(item));
      ++saves;
    }
  }
  if (saves == 0) fmt::print("  (none)\n");
  return kOk;
}

// --- install ----------------------------------------------------------------------------------

// Shows an extraction's progress on stderr: a bar redrawn in place on a terminal, a plain line
// at every tenth otherwise.
class ProgressView {
 public:
  explicit ProgressView(bool terminal) : terminal_(terminal) {}

  // Makes the view ready for the next package; -1 means nothing has been shown, so the first Show
  // always prints.
  void Begin(std::string name) {
    name_ = std::move(name);
    shown_ = -1;
    drawn_ = false;
    completed_ = false;
  }
  void Show(const orb::refhost::stfs::ExtractProgress& p) {
    // With no bytes to copy there is nothing to divide by, so the file count decides: 0 until the
    // last file is done, then 100. Otherwise 1536 of 2048 bytes gives 75.
    const int percent = p.bytes_total == 0 ? (p.files_done == p.files_total ? 100 : 0)
                                           : static_cast<int>(p.bytes_done * 100 / p.bytes_total);
    if (terminal_) {
      // An unchanged percentage is not redrawn, except when all files are done, so that the final
      // file count appears.
      if (percent == shown_ && p.files_done != p.files_total) return;
      constexpr int kWidth = 30;
      // At 75 percent this is 75 * 30 / 100 = 22 marks, followed by 8 dots.
      const int filled = percent * kWidth / 100;
      fmt::print(stderr, "\r{} [{}{}] {:3}%  {:.1f}/{:.1f} MiB  {}/{} files", name_, std::string(filled, '#'),
                 std::string(kWidth - filled, '.'), percent, p.bytes_done / 1048576.0, p.bytes_total / 1048576.0,
                 p.files_done, p.files_total);
      drawn_ = true;
    } else {
      const bool complete = p.files_done == p.files_total;
      // Going from 38 to 41 percent prints, since 3 becomes 4; going on to 45 does not. The test
      // for shown_ >= 0 is needed because -1 / 10 is 0 in integer division and would hide a first
      // line below 10 percent. The last part lets the finished state through once, even when the
      // tenth was already shown before the last file was done.
      if (percent / 10 == shown_ / 10 && shown_ >= 0 && !(complete && !completed_)) return;
      completed_ = complete;
      fmt::print(stderr, "{}: {}% ({} of {} bytes, {} of {} files)\n", name_, percent, p.bytes_done, p.bytes_total,
                 p.files_done, p.files_total);
    }
    shown_ = percent;
  }
  void End() {
    // The bar leaves the cursor on its own line; without this newline the next message would be
    // appended to it.
    if (terminal_ && drawn_) fmt::print(stderr, "\n");
    drawn_ = false;
  }

 private:
  bool terminal_;
  std::string name_;
  int shown_ = -1;
  bool drawn_ = false;
  bool completed_ = false;  // the line of the last file was shown
};

// An empty title means that Install switches to the title of each package; a given one keeps the
// session on that title throughout.
struct InstallRequest {
  std::vector<std::string> packages;
  bool extract = false;
  std::optional<uint32_t> title;
};

// Installs the packages in order and goes on after a failed one, returning kFailed if any failed.
// A stop signal ends the loop, and the process then ends by that signal instead of returning a
// status.
int Install(ContentHost& content, const InstallRequest& request, orb::platform::StopSignalWatch& watch) {
  // Written by the watcher thread and read by the loop and the extract observer, hence atomic.
  std::atomic<int> stop_signal{0};
  std::thread watcher([&] {
    // Waits without a time limit. Only a positive result is a signal, so the Wake after the loop
    // lets the thread finish without setting the flag.
    const int signal = watch.Wait(std::nullopt);
    if (signal > 0) stop_signal.store(signal);
  });
  ProgressView view(orb::platform::IsTerminal(2));
  // Returning false asks the extraction to stop, which is how a signal takes effect in the middle
  // of a package. The lambda refers to locals of this function, so it must be removed again before
  // they go out of scope.
  content.host().packages.SetExtractObserver([&](const orb::refhost::stfs::ExtractProgress& progress) {
    if (stop_signal.load() != 0) return false;
    view.Show(progress);
    return true;
  });
  int status = kOk;
  std::string interrupted;
  for (const std::string& text : request.packages) {
    const fs::path package = orb::string::to_path(text);
    const std::string name = orb::string::PathToUTF8(package.filename());
    // The title match is requested in both modes. Without --title it holds because the session is
    // first moved to the package's own title.
    const orb::kernel::InstallOptions options{.match_running_title = true, .extract = request.extract};
    // Without --title each package is installed for its own title.
    if (!request.title) {
      auto info = content.manager().ReadPackageInfo(package, &options);
      if (!info) {
        fmt::print(stderr, "orbxam-host: content install: {}\n", info.error().message);
        status = kFailed;
        continue;
      }
      // A restart is made only when the title differs, so neighbouring packages of one title share
      // a session.
      if (info->title_id != content.title() && !content.Start(info->title_id)) {
        status = kFailed;
        continue;
      }
    }
    view.Begin(orb::refhost::stfs::Printable(name));
    auto installed = content.manager().InstallPackage(package, &options);
    view.End();
    // Checked before the ordinary failure: a package that fails once a signal has arrived counts
    // as interrupted, and its error message is not printed.
    if (!installed && stop_signal.load() != 0) {
      interrupted = name;
      break;
    }
    if (!installed) {
      fmt::print(stderr, "orbxam-host: content install: {}\n", installed.error().message);
      status = kFailed;
      continue;
    }
    fmt::print("installed {} for title {:08X} ({}): {}\n", orb::refhost::stfs::Printable(FileName(*installed)),
               content.title(), request.extract ? "extracted" : "in place", DisplayName(*installed));
    // Output to a pipe or file is buffered in blocks; flushing lets a reader see each package as
    // soon as it is complete.
    std::fflush(stdout);
    if (stop_signal.load() != 0) break;  // stopped after this package was complete
  }
  // The watcher must be woken before the join, or the join would wait for a signal that may never
  // come. After the join the flag can no longer change, so the value read below is final,
  // including a signal that arrived after the last package.
  watch.Wake();
  watcher.join();
  content.host().packages.SetExtractObserver({});
  if (const int signal = stop_signal.load(); signal != 0) {
    if (!interrupted.empty()) {
      fmt::print(stderr,
                 "orbxam-host: content install: interrupted; '{}' was not installed and what was installed "
                 "before stays as it was\n",
                 orb::refhost::stfs::Printable(interrupted));
    } else {
      fmt::print(stderr, "orbxam-host: content install: stopped; the packages after the last one shown are not installed\n");
    }
    // Ending the process here skips the destructors of the caller, so the title is stopped and the
    // module shut down explicitly.
    content.Close();
    orb::platform::ExitBySignal(signal);
  }
  return status;
}

// --- enable, disable --------------------------------------------------------------------------

int SetEnabled(ContentHost& content, const std::string& file_name, uint32_t content_type, bool enabled) {
  // Builds the descriptor that identifies the item, with its numbers big-endian as List reads
  // them. Zero initialization pads a short name; a name that fills the field has no terminator,
  // and a longer one is cut to the field.
  XCONTENT_AGGREGATE_DATA d{};
  orb::StoreBe<uint32_t>(d.content.device_id, 1);
  orb::StoreBe<uint32_t>(d.content.content_type, content_type);
  std::memcpy(d.content.file_name, file_name.data(), std::min(file_name.size(), sizeof d.content.file_name));
  orb::StoreBe<uint32_t>(d.title_id, content.title());
  auto done = content.manager().SetPackageEnabled(d, enabled, std::nullopt);
  if (!done) {
    // Result 2 is the Win32 code for a file that was not found; here it means no such item, and
    // the message points to the list command.
    if (orb::kernel::ToXResult(done.error(), 0) == 2) {
      fmt::print(stderr, "orbxam-host: content: title {:08X} has no content item '{}' of type {:08X} (see content list)\n",
                 content.title(), orb::refhost::stfs::Printable(file_name), content_type);
    } else {
      fmt::print(stderr, "orbxam-host: content: {}\n", done.error().message);
    }
    return kFailed;
  }
  fmt::print("{} {} of title {:08X}\n", enabled ? "enabled" : "disabled", orb::refhost::stfs::Printable(file_name),
             content.title());
  return kOk;
}

// --- info -------------------------------------------------------------------------------------

int Info(ContentHost& content, const std::string& package) {
  // No install options are passed, so the package is only described, whatever title it belongs to.
  auto info = content.manager().ReadPackageInfo(orb::string::to_path(package), nullptr);
  if (!info) {
    fmt::print(stderr, "orbxam-host: content info: {}\n", info.error().message);
    return kFailed;
  }
  using orb::refhost::stfs::Printable;
  fmt::print("title id: {:08X}\n", info->title_id);
  fmt::print("content type: {:08X}\n", info->content_type);
  for (const auto& [language, name] : info->display_names) {
    fmt::print("display name [{}]: {}\n", language, Printable(orb::string::ToUTF8(name)));
  }
  // Description and publisher are optional in a package and get no line when empty.
  if (!info->description.empty()) fmt::print("description: {}\n", Printable(orb::string::ToUTF8(info->description)));
  if (!info->publisher.empty()) fmt::print("publisher: {}\n", Printable(orb::string::ToUTF8(info->publisher)));
  fmt::print("content id: {}\n", ContentIdHex(info->content_id));
  fmt::print("license mask: {:08X}\n", info->license_mask);
  fmt::print("thumbnail: {} bytes\n", info->thumbnail.size());
  return kOk;
}

}  // namespace

// Arguments are checked completely before the module is loaded, so a mistyped id is reported
// without starting a title.
int RunContent(const GlobalOptions& options, std::span<char*> args) {
  CLI::App app{"The title's downloadable content and saved games on a content root.", "orbxam-host content"};
  app.require_subcommand(1, 1);
  // The subcommands bind their options to the same variables. That works because exactly one
  // subcommand is accepted, and the variables must outlive the parse.
  std::optional<std::string> root;
  std::string title_text;
  auto add_common = [&](CLI::App* command) {
    command->add_option("--root", root, "the content root (default: the player data directory)");
    command->add_option("--title", title_text, "the title id in hex (default: 4F524258)");
  };
  CLI::App* list = app.add_subcommand("list", "installed packages and saved games of a title");
  add_common(list);
  InstallRequest request;
  CLI::App* install = app.add_subcommand("install", "install packages (in place unless --extract)");
  install->add_option("PACKAGE", request.packages, "package files")->required();
  install->add_flag("--extract", request.extract, "copy the package's files into the content item");
  install->add_option("--root", root, "the content root (default: the player data directory)");
  install->add_option("--title", title_text, "refuse packages of other titles (default: each package's own)");
  std::string file_name;
  std::string type_text = "2";
  CLI::App* enable = app.add_subcommand("enable", "show a content item to the title again");
  CLI::App* disable = app.add_subcommand("disable", "hide a content item from the title");
  for (CLI::App* command : {enable, disable}) {
    command->add_option("FILE_NAME", file_name, "the item's file name (as content list shows it)")->required();
    command->add_option("--type", type_text, "the content type in hex (default: 2, downloadable content)");
    add_common(command);
  }
  std::string package;
  CLI::App* info = app.add_subcommand("info", "what a package file is");
  info->add_option("PACKAGE", package, "the package file")->required();

  // The first word takes the place of the program name, which the parser skips. All words are
  // added before any c_str() is taken, because growth of the vector could move the strings and
  // leave argv dangling.
  std::vector<std::string> words{"orbxam-host content"};
  for (char* arg : args) words.emplace_back(arg);
  std::vector<const char*> argv;
  for (const std::string& word : words) argv.push_back(word.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    fmt::print("{}", app.help());
    return kOk;
  } catch (const CLI::ParseError& e) {
    fmt::print(stderr, "orbxam-host: content: {}\n{}", e.what(), app.help());
    return kUsage;
  }
  std::optional<uint32_t> title;
  if (!title_text.empty()) {
    title = ParseHex32(title_text);
    if (!title) {
      fmt::print(stderr, "orbxam-host: content: '{}' is no title id (hexadecimal, for example 4F524258)\n", title_text);
      return kUsage;
    }
  }
  // Parsed for every subcommand; those without --type keep the default "2", which passes.
  const std::optional<uint32_t> type = ParseHex32(type_text);
  if (!type) {
    fmt::print(stderr, "orbxam-host: content: '{}' is no content type (hexadecimal)\n", type_text);
    return kUsage;
  }

  // Signals are taken before any thread starts, so that an install stops cleanly on them.
  std::optional<orb::platform::StopSignalWatch> watch;
  // Only install takes over the signals, and only install dereferences the watch below; for the
  // other subcommands it stays empty.
  if (install->parsed()) watch.emplace();
  // The info subcommand has no --root option, so it depends on the player data directory being
  // found.
  const auto data = FindPlayerData(root ? std::optional<fs::path>(orb::string::to_path(*root)) : std::nullopt);
  if (!data) {
    fmt::print(stderr, "orbxam-host: content: {}\n", data.error());
    return kUsage;
  }
  // Tells which directory was chosen when none was named, on stderr so that the listing on stdout
  // is unaffected.
  if (!root) fmt::print(stderr, "player data: {}\n", orb::string::PathToUTF8(data->root));
  // Declared after the watch and therefore destroyed first, so the title is down before signal
  // handling is given up.
  ContentHost content;
  // Without --title, install also begins on the default title and changes over when it reads the
  // first package of another one.
  if (!content.Open(options, data->root, title.value_or(kDefaultTitle))) return kUsage;
  if (list->parsed()) return List(content);
  if (install->parsed()) {
    request.title = title;
    return Install(content, request, *watch);
  }
  if (enable->parsed() || disable->parsed()) return SetEnabled(content, file_name, *type, enable->parsed());
  return Info(content, package);
}

}  // namespace orbhost
