// The demo: the bundled example script examples/demo.lua, run as `orbxam-host run` runs any
// script, so the demo and the scripting interface cannot drift apart.
#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "refhost/module_loader.h"
#include "tools/orbxam-host/commands.h"
#include "base/string_util.h"

namespace orbhost {
namespace {

namespace fs = std::filesystem;

// examples/demo.lua beside this program (an installed copy), else in the source tree it was
// built from.
std::optional<fs::path> FindDemoScript() {
  std::error_code ec;
  // The module's default place is beside this program.
  const fs::path beside = orb::refhost::DefaultModulePath().parent_path() / "examples" / "demo.lua";
  if (fs::is_regular_file(beside, ec)) return beside;
#ifdef ORBXAM_EXAMPLES_DIR
  const fs::path built = orb::string::to_path(ORBXAM_EXAMPLES_DIR) / "demo.lua";
  if (fs::is_regular_file(built, ec)) return built;
#endif
  return std::nullopt;
}

}  // namespace

int RunDemo(const GlobalOptions& options, std::span<char*> args) {
  ScriptRunOptions run;
  // The demo's files are the point: a fresh temporary work directory is kept too, and the
  // script prints where it is.
  run.keep = true;
  run.detect_language = true;
  run.load_title_achievements = true;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--root" && i + 1 < args.size()) {
      // The work directory of the run, kept afterwards: the title's content root is DIR/content.
      run.work_dir = orb::string::to_path(args[++i]);
    } else {
      fmt::print(stderr, "orbxam-host: demo takes only --root DIR\n");
      return 2;
    }
  }
  const auto script = FindDemoScript();
  if (!script) {
    fmt::print(stderr, "orbxam-host: demo: examples/demo.lua is neither beside this program nor in {}\n",
#ifdef ORBXAM_EXAMPLES_DIR
               ORBXAM_EXAMPLES_DIR
#else
               "the source tree"
#endif
    );
    return 2;
  }
  return RunScriptFiles(options, run, {orb::string::PathToUTF8(*script)});
}

}  // namespace orbhost
