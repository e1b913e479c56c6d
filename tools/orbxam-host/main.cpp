// orbxam-host: loads the XAM module, performs the host's handshake and drives a title.
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/platform/program_environment.h"
#include "base/string_util.h"
#include "tools/orbxam-host/commands.h"

namespace {

// A raw string, so its line breaks and spacing reach the user as typed here. main passes data() to
// fputs, which needs a terminating NUL: the view covers a whole literal, so one follows it. A view
// of just a part of the text would print too much.
constexpr std::string_view kUsage = R"(usage: orbxam-host [--module PATH] [--language CODE] [--input sdl] COMMAND [ARGS...]

Loads the XAM module (by default liborbxam.so beside this program) and drives it. The demo's
title gets the console language that the module picks for the host's locale settings
(LANGUAGE, LC_ALL, LC_MESSAGES, LANG; English when none is known), run's titles language 1;
--language CODE names the language for both (de, pt-BR, zh-TW, ...). A title that asks to end or to launch another is reported on stderr.
--input sdl gives the titles of demo and run real controllers (up to four, plugged in and
out at any time) and, on a display, the keyboard of a small window while it has the focus;
a script's title.restart{input = true} still gets the scripted pads.

commands:
  info                      the module's name, build, interfaces, the console language
                            detected for this host, and the export table
  run [--keep] [--workdir DIR] [--log LEVEL] [--timeout SECONDS] [--ui UI] FILE...
                            run Lua scripts that call exports as a title does: each FILE
                            on a fresh work directory (content/ and game/) and a freshly
                            started title; failed checks, a line per file and the total
                            "N passed, M failed" last. --keep keeps temporary work
                            directories, --workdir uses DIR (created, never removed),
                            --log echoes module log lines from LEVEL (trace, debug, info,
                            warning, error, critical, off) to stderr, --timeout limits
                            the whole run to SECONDS (fractions allowed; default none):
                            the script running then raises an error and the files after
                            it are not run. --ui shows the titles' system dialogs to the
                            user: terminal (title, message and numbered buttons on stderr,
                            the choice or the text read from stdin) or desktop (message
                            boxes on the display, text on the terminal); kernel.headless
                            then starts false and a dialog call may wait for the user.
                            Exit 0: all checks passed, 1: a check failed, 2: a script
                            raised an error (the time limit ran out, too), the work
                            directory could not be prepared or the module could not be
                            loaded. SIGINT or SIGTERM stops the script the same way; the
                            temporary work directory is removed, the totals so far are
                            printed and the host ends by that signal. A script that
                            does not end within 3 seconds of it (or at a second signal)
                            is cut short. A crash also prints the totals and removes the
                            temporary work directory first.
  demo [--root DIR]         run the bundled example examples/demo.lua and print each step;
                            the run's work directory (DIR, or a fresh temporary one) is
                            kept and named on stderr; the title's content root is in it
                            at content/
  package info FILE         what a console package is: magic, title, type, names, files
  package ls FILE           the files of a package with their sizes
  package extract FILE DIR  write the files of a package below DIR
  content list [--root DIR] [--title ID]
                            installed packages (enabled or not, extracted or in place,
                            sizes, display names) and saved games of a title (default
                            4F524258) on the content root DIR (default: the player data
                            directory)
  content install PACKAGE... [--extract] [--root DIR] [--title ID]
                            install packages for their own title, or for ID only
                            (another title's package is refused); in place unless
                            --extract. Progress goes to stderr (a bar on a terminal).
                            SIGINT or SIGTERM stops it: the package being installed is
                            not, what was installed before stays, and the host ends by
                            that signal
  content enable|disable FILE_NAME [--type TYPE] [--root DIR] [--title ID]
                            show or hide an installed item (type in hex, default 2)
  content info PACKAGE      what a package is: title, type, names, license mask
  saves list [--title ID]   saved games per title: name, user, size, last change, header
                            present or not, display name
  saves export TITLE NAME DIR [--user XUID]
                            copy a saved game to DIR/NAME with its header DIR/NAME.header
  saves import FOLDER [--user XUID] [--replace]
                            bring an exported folder back (never over a saved game of the
                            same name unless --replace)
  saves import-package FILE [--name NAME] [--user XUID] [--replace]
                            a console's saved-game package becomes a saved game of its title
                            (saves --help tells more)
  --help                    this text

Player data: content and saves keep a player's saved games and installed content in the
player data directory: --root DIR, else $ORBXAM_ROOT, else $XDG_DATA_HOME/orbxam, else
~/.local/share/orbxam (on Windows %LOCALAPPDATA%\orbxam after $ORBXAM_ROOT); they print
where it is ("player data: DIR"). It is a content root:
XUID/TITLE/TYPE/NAME for each item and XUID/TITLE/Headers/TYPE/NAME.header for its header.
demo and run keep their own work directory instead (content/ in it is the content root).

Exit status: 0 on success, 1 when the command failed, 2 on a usage error or when the
module cannot be loaded.
)";

}  // namespace

// Reads the global options up to the first word that is not one, takes that word as the command
// and hands the words after it to the command's function, whose result becomes the exit status. In
// `--module x.so run --keep a.lua`, the module path is taken here, "run" is the command, and
// "--keep a.lua" is left for RunRun to parse.
int main(int argc, char** argv) {
  // The words as UTF-8 text (on Windows from the system's wide command line), which the
  // commands read through pointers into `words`.
  std::vector<std::string> words = orb::platform::ProgramArguments(argc, argv);
  // These pointers lead into the strings of `words`, so `words` must neither grow nor change while
  // a command runs. Index 0 is the program's own name and is left out.
  std::vector<char*> args;
  for (size_t i = 1; i < words.size(); ++i) args.push_back(words[i].data());
  orbhost::GlobalOptions options;
  // Each pass looks at the front word and erases what it used, so the options may come in any
  // order, and a repeated --module or --language replaces the earlier value. The loop ends when
  // the words run out or the front one is no global option.
  while (!args.empty()) {
    const std::string_view arg = args.front();
    // Seen only before the command: in `saves --help` the front word is "saves", so the loop ends
    // and --help goes to that command. Text that was asked for goes to stdout with status 0,
    // unlike the same text for a missing command below.
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage.data(), stdout);
      return 0;
    }
    if (arg == "--module") {
      // The option itself counts as one word, so fewer than two means that its value is missing.
      if (args.size() < 2) {
        std::fputs("orbxam-host: --module needs a path\n", stderr);
        return 2;
      }
      // Only stored here. The file is opened later by OpenModuleOrReport, so a wrong path is
      // reported by the commands that load the module.
      options.module_path = orb::string::to_path(args[1]);
      args.erase(args.begin(), args.begin() + 2);
      continue;
    }
    if (arg == "--language") {
      if (args.size() < 2) {
        std::fputs("orbxam-host: --language needs a code (for example de or pt-BR)\n", stderr);
        return 2;
      }
      // Kept as text, because only a loaded module can tell whether it knows the language.
      // ConsoleLanguage does that check for each script file, so a bad code shows up there as a
      // title that did not start.
      options.language = args[1];
      args.erase(args.begin(), args.begin() + 2);
      continue;
    }
    if (arg == "--input") {
      // The size is tested first, since args[1] exists only with two words or more. A missing
      // value and an unknown one get the same message.
      if (args.size() < 2 || std::string_view(args[1]) != "sdl") {
        std::fputs("orbxam-host: --input takes sdl\n", stderr);
        return 2;
      }
      // Just a flag at this point: RunScriptFiles creates the controllers once the module is
      // loaded.
      options.sdl_input = true;
      args.erase(args.begin(), args.begin() + 2);
      continue;
    }
    // Any other word ends the global options, even one with a dash: a misspelled option is then
    // taken for the command and reported as unknown.
    break;
  }
  // No command was named, as with no words at all or with global options alone. The help is an
  // error message here, hence stderr and status 2.
  if (args.empty()) {
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  const std::string_view command = args.front();
  // Views the storage of `args` without copying, so `args` must not be changed from here on. With
  // the command as the only word the length is 0 and the span is empty.
  std::span<char*> rest(args.data() + 1, args.size() - 1);
  // An exception derived from std::exception that leaves a command becomes a one-line message and
  // status 1 instead of ending the process through std::terminate.
  try {
    if (command == "info") return orbhost::RunInfo(options, rest);
    if (command == "demo") return orbhost::RunDemo(options, rest);
    if (command == "run") return orbhost::RunRun(options, rest);
    if (command == "package") return orbhost::RunPackage(options, rest);
    if (command == "content") return orbhost::RunContent(options, rest);
    if (command == "saves") return orbhost::RunSaves(options, rest);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orbxam-host: %s\n", e.what());
    return 1;
  }
  // Reached only when no name matched, since each branch above returns. A string_view promises no
  // terminating NUL to printf, so the length goes along as the precision, which has to be an int.
  std::fprintf(stderr, "orbxam-host: unknown command '%.*s' (see --help)\n", static_cast<int>(command.size()),
               command.data());
  return 2;
}
