#pragma once
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/log.h"

#include "refhost/module_loader.h"

namespace orbhost {

struct GlobalOptions {
  std::optional<std::filesystem::path> module_path;
  // --language CODE: the console language of started titles instead of the host's own.
  std::optional<std::string> language;
  // --input sdl: started titles read real controllers (and the keyboard of a window) through
  // SDL, except those a script starts with input = true.
  bool sdl_input = false;
};

// Opens the module (the given path, or the one beside this program); prints the reason and
// returns null when it cannot.
std::unique_ptr<orb::refhost::LoadedModule> OpenModuleOrReport(const GlobalOptions& options);

int RunInfo(const GlobalOptions& options, std::span<char*> args);
int RunDemo(const GlobalOptions& options, std::span<char*> args);
int RunPackage(const GlobalOptions& options, std::span<char*> args);
// `content ...`: list, install, enable, disable, info (the words after "content").
int RunContent(const GlobalOptions& options, std::span<char*> args);
int RunRun(const GlobalOptions& options, std::span<char*> args);
// `saves ...`: list, export, import, import-package (the words after "saves").
int RunSaves(const GlobalOptions& options, std::span<char*> args);

// What `run` was asked for besides its files.
struct ScriptRunOptions {
  bool keep = false;                              // keep temporary work directories
  std::optional<std::filesystem::path> work_dir;  // use this directory (created, never removed)
  std::optional<orb::log::Level> log_level;       // echo module log lines from this level to stderr
  // The whole run's time limit; when it runs out the run stops as on SIGTERM, with status 2.
  std::optional<std::chrono::milliseconds> time_limit;
  // Without --language, scripts start their titles in language 1 (the scripting contract:
  // other people's scripts compare guest bytes against it); the demo takes the language
  // detected from the host's locale settings instead.
  bool detect_language = false;
  // Each title start loads the title's own game/achievements.toml when it is there (the demo:
  // a player's view); scripts otherwise load definitions only when they ask.
  bool load_title_achievements = false;
  // --ui: where titles' system dialogs go (headless: answered at once).
  enum class Ui : uint8_t { kHeadless, kTerminal, kDesktop };
  Ui ui = Ui::kHeadless;
};

// Runs each script on its own work directory and freshly started title, prints failed checks,
// a line per file and the total line last; returns the exit status (0, 1 or 2). Stopped by
// SIGINT or SIGTERM, it prints the totals so far and ends the process by that signal.
int RunScriptFiles(const GlobalOptions& options, const ScriptRunOptions& run, const std::vector<std::string>& files);

}  // namespace orbhost
