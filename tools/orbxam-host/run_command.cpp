// `orbxam-host run`: Lua scripts that play a title's part against the module.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "tools/orbxam-host/commands.h"
#include "tools/orbxam-host/script_fault_guard.h"
#include "tools/orbxam-host/script_runner.h"
#include "tools/orbxam-host/script_session.h"

namespace orbhost {
namespace {

namespace fs = std::filesystem;

std::optional<std::optional<orb::log::Level>> ParseLevel(std::string_view name) {
  using orb::log::Level;
  if (name == "trace") return Level::kTrace;
  if (name == "debug") return Level::kDebug;
  if (name == "info") return Level::kInfo;
  if (name == "warning") return Level::kWarning;
  if (name == "error") return Level::kError;
  if (name == "critical") return Level::kCritical;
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
    const uint64_t tag = (static_cast<uint64_t>(rd()) << 32) | rd();
    fs::path path = base / fmt::format("orbxam-run-{:016x}", tag);
    if (fs::create_directory(path, ec)) {
      fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, ec);
      return path;
    }
  }
  return std::nullopt;
}

struct FileCounts {
  int passed = 0;
  int failed = 0;
  bool errored = false;  // a script error, a load error or a host that would not start
};

FileCounts RunOne(orb::refhost::LoadedModule& module, const ScriptRunOptions& options, const std::string& file) {
  FileCounts counts;
  std::error_code ec;
  fs::path work_dir;
  bool temporary = false;
  if (options.work_dir) {
    work_dir = fs::absolute(*options.work_dir, ec);
  } else if (auto made = MakeTemporaryWorkDir()) {
    work_dir = *made;
    temporary = true;
  } else {
    fmt::print("{}: cannot create a temporary work directory\n", file);
    counts.failed = 1;
    counts.errored = true;
    return counts;
  }
  fs::create_directories(work_dir / "content", ec);
  fs::create_directories(work_dir / "game", ec);
  if (ec) {
    fmt::print("{}: cannot prepare the work directory {}: {}\n", file, work_dir.string(), ec.message());
    counts.failed = 1;
    counts.errored = true;
    return counts;
  }
  work_dir = fs::canonical(work_dir, ec);
  if (options.keep && temporary) fmt::print(stderr, "{}: work directory {}\n", file, work_dir.string());

  {
    script::ScriptSession session(module, work_dir, options.log_level);
    auto opened = session.Open();
    if (opened) opened = session.StartTitle(script::TitleConfig{});
    if (!opened) {
      fmt::print("{}: the title did not start: {}\n", file, opened.error().message);
      counts.errored = true;
    } else {
      const script::ScriptStatus status = script::RunScript(session, file);
      counts.errored = status != script::ScriptStatus::kCompleted;
    }
    session.Close();
    counts.passed = session.passed();
    counts.failed = session.failed() + (counts.errored ? 1 : 0);
  }
  if (temporary && !options.keep) fs::remove_all(work_dir, ec);
  return counts;
}

}  // namespace

int RunScriptFiles(const GlobalOptions& options, const ScriptRunOptions& run, const std::vector<std::string>& files) {
  script::InstallGuestFaultHandler();
  int total_passed = 0;
  int total_failed = 0;
  bool errored = false;
  auto module = OpenModuleOrReport(options);
  if (!module) {
    errored = true;
    for (const std::string& file : files) fmt::print("{}: 0 passed, 1 failed\n", file);
    total_failed = static_cast<int>(files.size());
  } else {
    for (const std::string& file : files) {
      const FileCounts counts = RunOne(*module, run, file);
      fmt::print("{}: {} passed, {} failed\n", file, counts.passed, counts.failed);
      std::fflush(stdout);
      total_passed += counts.passed;
      total_failed += counts.failed;
      errored = errored || counts.errored;
    }
  }
  std::fflush(stderr);
  fmt::print("{} passed, {} failed\n", total_passed, total_failed);
  std::fflush(stdout);
  if (errored) return 2;
  return total_failed > 0 ? 1 : 0;
}

int RunRun(const GlobalOptions& options, std::span<char*> args) {
  ScriptRunOptions run;
  std::vector<std::string> files;
  bool options_done = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (options_done || arg.empty() || arg.front() != '-' || arg == "-") {
      files.emplace_back(arg);
      continue;
    }
    if (arg == "--") {
      options_done = true;
    } else if (arg == "--keep") {
      run.keep = true;
    } else if (arg == "--workdir" || arg == "--log") {
      if (i + 1 >= args.size()) {
        fmt::print(stderr, "orbxam-host: run: {} needs a value\n", arg);
        return 2;
      }
      const std::string_view value = args[++i];
      if (arg == "--workdir") {
        run.work_dir = fs::path(std::string(value));
      } else if (auto level = ParseLevel(value)) {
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
    fmt::print(stderr, "orbxam-host: run needs at least one script (run [--keep] [--workdir DIR] [--log LEVEL] FILE...)\n");
    return 2;
  }
  return RunScriptFiles(options, run, files);
}

}  // namespace orbhost
