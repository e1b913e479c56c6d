// `orbxam-host run`: Lua scripts that play a title's part against the module.
#include <cstdio>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/scope_guard.h"
#include "base/stop_signals.h"
#include "refhost/sdl_input.h"
#include "tools/orbxam-host/commands.h"
#include "tools/orbxam-host/host_language.h"
#include "tools/orbxam-host/run_supervisor.h"
#include "tools/orbxam-host/script_fault_guard.h"
#include "tools/orbxam-host/script_runner.h"
#include "tools/orbxam-host/script_session.h"
#include "base/string_util.h"
#include "base/platform/remove_tree.h"

namespace orbhost {
namespace {

namespace fs = std::filesystem;

// How long a guest call may wait while a dialog is shown to the user.
constexpr std::chrono::milliseconds kUserAnswerLimit = std::chrono::minutes(30);

// Two layers of optional keep two cases apart: an empty outer one means that the name is unknown,
// an empty inner one that logging is off. RunRun tests the outer layer and stores the inner one.
std::optional<std::optional<orb::log::Level>> ParseLevel(std::string_view name) {
  using orb::log::Level;
  if (name == "trace") return Level::kTrace;
  if (name == "debug") return Level::kDebug;
  if (name == "info") return Level::kInfo;
  if (name == "warning") return Level::kWarning;
  if (name == "error") return Level::kError;
  if (name == "critical") return Level::kCritical;
  // Yields a filled outer optional around an empty inner one. A plain std::nullopt here would
  // report "off" as an unknown level.
  if (name == "off") return std::optional<Level>();
  return std::nullopt;
}

// A new directory of its own under the system's temporary directory, for the owner only.
std::optional<fs::path> MakeTemporaryWorkDir() {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return std::nullopt;
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Two 32-bit draws make one 64-bit tag, printed as 16 hex digits: draws of 1 and 2 give
    // 0000000100000002.
    const uint64_t tag = (static_cast<uint64_t>(rd()) << 32) | rd();
    fs::path path = base / fmt::format("orbxam-run-{:016x}", tag);
    // True only if this call made the directory. A name that already exists gives false, so
    // another run's directory is never taken over and the next attempt draws a new tag.
    if (fs::create_directory(path, ec)) {
      fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, ec);
      return path;
    }
  }
  return std::nullopt;
}

// The outcome of one file. An error also counts as one failure, so `failed` can be one more than
// the number of failed checks.
struct FileCounts {
  int passed = 0;
  int failed = 0;
  bool errored = false;  // a script error, a load error or a host that would not start
};

// Creates `dir` (with its parents) and its content/ and game/; the reason when it cannot.
std::optional<std::string> PrepareWorkDir(const fs::path& dir) {
  // An empty --workdir value arrives here as an empty path, because RunOne does not make it
  // absolute.
  if (dir.empty()) return std::string("no directory was named");
  for (const fs::path& path : {dir, dir / "content", dir / "game"}) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return fmt::format("{}: {}", orb::string::PathToUTF8(path), ec.message());
    if (!fs::is_directory(path, ec)) return fmt::format("{} is not a directory", orb::string::PathToUTF8(path));
  }
  return std::nullopt;
}

// Tells on stderr that the title asked to end, and which executable it asked for when it did.
void ReportTitleExit(orb::refhost::LoadedModule& module, const std::string& file, const std::string& call) {
  // The launch path matters only for "terminate"; any other call is reported by its name, even
  // when a path is set.
  const std::string launch = module.title_services() != nullptr ? module.title_services()->GetLaunchPath() : "";
  if (call == "terminate" && !launch.empty()) {
    fmt::print(stderr, "{}: the title asked to end and to launch {}\n", file, launch);
  } else {
    fmt::print(stderr, "{}: the title asked to end ({})\n", file, call);
  }
}

// Runs one script on its own work directory and session: prepare the directory, open the session,
// settle the language, start the title, run the script, take the counts, close, clean up. Early
// failures return with one failed and the errored flag set. The supervisor is told of each stage
// that it may have to clean up or stop.
FileCounts RunOne(orb::refhost::LoadedModule& module, const GlobalOptions& global, const ScriptRunOptions& options,
                  const std::string& file, script::RunSupervisor& supervisor, orb::input::IInputSystem* host_input) {
  FileCounts counts;
  supervisor.BeginFile(file);
  std::error_code ec;
  fs::path work_dir;
  bool temporary = false;
  if (options.work_dir) {
    if (!options.work_dir->empty()) work_dir = fs::absolute(*options.work_dir, ec);
  } else if (auto made = MakeTemporaryWorkDir()) {
    work_dir = *made;
    temporary = true;
    // Lets the supervisor remove the directory if the run is cut short before the cleanup below. A
    // kept directory or one given by --workdir is never registered.
    if (!options.keep) supervisor.SetTemporaryDir(work_dir);
  } else {
    fmt::print("{}: cannot create a temporary work directory\n", file);
    counts.failed = 1;
    counts.errored = true;
    return counts;
  }
  if (auto problem = PrepareWorkDir(work_dir)) {
    fmt::print("{}: cannot prepare the work directory: {}\n", file, *problem);
    if (temporary && !options.keep) (void)orb::platform::RemoveTree(work_dir);
    supervisor.ClearTemporaryDir();
    counts.failed = 1;
    counts.errored = true;
    return counts;
  }
  // Comes after PrepareWorkDir because canonical needs a path that exists.
  work_dir = fs::canonical(work_dir, ec);
  // A kept directory is named, given or not: its files are what the run is kept for.
  if (options.keep) {
    fmt::print(stderr, "{}: work directory {} (kept; the title's content root is {})\n", file, orb::string::PathToUTF8(work_dir),
               orb::string::PathToUTF8(work_dir / "content"));
  }

  {
    // The inner block ends the session before the temporary directory is removed below.
    script::ScriptSession session(module, work_dir, options.log_level);
    supervisor.Attach(session);
    orb::ScopeGuard detach([&supervisor] { supervisor.Detach(); });  // before the session goes
    auto opened = session.Open();
    if (opened) {
      // A --language code or the demo's detect_language asks the module; a plain `run` gets
      // language 1 whatever the host's locale is, so scripts start the same everywhere.
      auto language = global.language || options.detect_language
                          ? ConsoleLanguage(*module.language(), global.language)
                          : std::expected<uint8_t, std::string>(uint8_t{1});
      if (language) {
        session.set_default_language(*language);
        session.set_load_title_achievements(options.load_title_achievements);
        session.set_host_input(host_input);
        if (options.ui != ScriptRunOptions::Ui::kHeadless) {
          session.set_default_ui(options.ui == ScriptRunOptions::Ui::kTerminal ? script::TitleConfig::Ui::kTerminal
                                                                               : script::TitleConfig::Ui::kDesktop);
          // A dialog call waits for a person, who may take a while.
          session.watchdog().set_limit(kUserAnswerLimit);
        }
      } else {
        // Stored as if opening had failed, so the title is not started and the single check below
        // reports it.
        opened = orb::MakeError(orb::ErrorCode::kInvalidArgument, language.error());
      }
    }
    if (opened) {
      // Set before StartTitle, so that a request made while the title starts is reported too. The
      // references in the callback stay valid because `module` and `file` belong to the caller and
      // outlive the session.
      session.host().runtime.SetOnRequest(
          [&module, &file](const std::string& call) { ReportTitleExit(module, file, call); });
      opened = session.StartTitle(session.DefaultTitleConfig());
    }
    if (!opened) {
      fmt::print("{}: the title did not start: {}\n", file, opened.error().message);
      counts.errored = true;
    } else {
      const script::ScriptStatus status = script::RunScript(session, file);
      counts.errored = status != script::ScriptStatus::kCompleted;
    }
    counts.passed = session.passed();
    // A script with 3 passed and 1 failed check that then raises an error counts as 3 passed, 2
    // failed.
    counts.failed = session.failed() + (counts.errored ? 1 : 0);
    session.Close();
  }
  if (temporary && !options.keep) (void)orb::platform::RemoveTree(work_dir);
  supervisor.ClearTemporaryDir();
  return counts;
}

}  // namespace

// Runs the files in order with one module and one set of controllers, prints a line for each file
// and the totals last. Shared by `run` and `demo`. Returns 2 after an error or a stop, else 1 when
// a check failed, else 0.
int RunScriptFiles(const GlobalOptions& options, const ScriptRunOptions& run, const std::vector<std::string>& files) {
  script::InstallGuestFaultHandler();
  // Before any other thread: they all leave SIGINT and SIGTERM to the supervisor.
  script::RunSupervisor supervisor(run.time_limit);
  int total_failed = 0;
  bool errored = false;
  size_t not_run = 0;
  auto module = OpenModuleOrReport(options);
  // Real controllers, shared by every file's titles.
  std::unique_ptr<orb::refhost::SdlInputSystem> sdl_input;
  if (module && options.sdl_input) {
    auto created = orb::refhost::SdlInputSystem::Create({.keyboard_window = true, .window_title = "orbxam-host"});
    if (created) {
      sdl_input = std::move(*created);
      if (!sdl_input->has_keyboard()) fmt::print(stderr, "orbxam-host: no display for a keyboard window: pads only\n");
    } else {
      fmt::print(stderr, "orbxam-host: --input sdl: {}\n", created.error().message);
      supervisor.PrintTotals();
      return 2;
    }
  }
  if (!module) {
    errored = true;
    // Without a module each file still gets its line and one failure, so three files total 0
    // passed, 3 failed.
    for (const std::string& file : files) {
      fmt::print("{}: 0 passed, 1 failed\n", file);
      supervisor.EndFile(0, 1);
    }
    total_failed = static_cast<int>(files.size());
  } else {
    for (size_t i = 0; i < files.size(); ++i) {
      // Asked before each file: if a stop is seen at i = 2 of 5 files, the remaining 3 are counted
      // as not run.
      if (supervisor.stop()) {
        not_run = files.size() - i;
        break;
      }
      const FileCounts counts = RunOne(*module, options, run, files[i], supervisor, sdl_input.get());
      supervisor.EndFile(counts.passed, counts.failed);
      fmt::print("{}: {} passed, {} failed\n", files[i], counts.passed, counts.failed);
      // Stdout is usually buffered when it is not a terminal, so this puts the file's result out
      // before the next script can crash or be cut short.
      std::fflush(stdout);
      total_failed += counts.failed;
      errored = errored || counts.errored;
    }
  }
  // Asked again after the loop, since a stop during the last file is not seen by the check inside
  // it.
  const std::optional<script::RunStop> stop = supervisor.stop();
  if (not_run > 0) fmt::print(stderr, "orbxam-host: run: {} file(s) not run\n", not_run);
  supervisor.PrintTotals();
  // Has to follow PrintTotals, as the process ends here by the signal. A stop with signal 0 goes
  // on to status 2 below.
  if (stop && stop->signal != 0) orb::platform::ExitBySignal(stop->signal);
  if (errored || stop) return 2;
  return total_failed > 0 ? 1 : 0;
}

// A number of seconds above 0 (fractions allowed), as milliseconds rounded up.
std::optional<std::chrono::milliseconds> ParseSeconds(std::string_view text) {
  double seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The end check refuses trailing text such as "5s". from_chars also reads "inf" and "nan", which
  // isfinite turns away, and the upper bound keeps the milliseconds at 1e12 or less, well within
  // int64_t.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds) || seconds <= 0 ||
      seconds > 1e9) {
    return std::nullopt;
  }
  // "1.5" gives 1500. Rounding up turns "0.0004", which is 0.4 ms, into 1, so an accepted limit is
  // never 0.
  return std::chrono::milliseconds(static_cast<int64_t>(std::ceil(seconds * 1000)));
}

// Options and files may be mixed: `a.lua --keep b.lua` runs both files with --keep, since nothing
// starts until all words are read. A usage error returns 2 before any script has run.
int RunRun(const GlobalOptions& options, std::span<char*> args) {
  ScriptRunOptions run;
  std::vector<std::string> files;
  bool options_done = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // A lone "-" and an empty word count as file names, and after "--" so does everything else,
    // which allows a script whose name starts with a dash.
    if (options_done || arg.empty() || arg.front() != '-' || arg == "-") {
      files.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
    } else if (arg == "--keep") {
      run.keep = true;
    } else if (arg == "--workdir" || arg == "--log" || arg == "--timeout" || arg == "--ui") {
      if (i + 1 >= args.size()) {
        fmt::print(stderr, "orbxam-host: run: {} needs a value\n", arg);
        return 2;
      }
      // Takes the next word whatever it looks like, so `--workdir --keep` names a directory
      // "--keep".
      const std::string_view value = args[++i];
      if (arg == "--workdir") {
        run.work_dir = orb::string::to_path(value);
      } else if (arg == "--ui") {
        if (value == "headless") {
          run.ui = ScriptRunOptions::Ui::kHeadless;
        } else if (value == "terminal") {
          run.ui = ScriptRunOptions::Ui::kTerminal;
        } else if (value == "desktop") {
          run.ui = ScriptRunOptions::Ui::kDesktop;
        } else {
          fmt::print(stderr, "orbxam-host: run: --ui is headless, terminal or desktop, not '{}'\n", value);
          return 2;
        }
      } else if (arg == "--timeout") {
        run.time_limit = ParseSeconds(value);
        if (!run.time_limit) {
          fmt::print(stderr, "orbxam-host: run: --timeout needs a number of seconds above 0, not '{}'\n", value);
          return 2;
        }
      } else if (auto level = ParseLevel(value)) {
        // Unwraps the outer optional only; for "off" the stored level is empty.
        run.log_level = *level;
      } else {
        fmt::print(stderr,
                   "orbxam-host: run: unknown log level '{}' (trace, debug, info, warning, error, critical, off)\n",
                   value);
        return 2;
      }
    } else {
      fmt::print(stderr, "orbxam-host: run: unknown option '{}'\n", arg);
      return 2;
    }
  }
  if (files.empty()) {
    fmt::print(stderr, "orbxam-host: run needs at least one script (run [--keep] [--workdir DIR] [--log LEVEL] [--timeout SECONDS] [--ui UI] FILE...)\n");
    return 2;
  }
  return RunScriptFiles(options, run, files);
}

}  // namespace orbhost
