#pragma once
// Running one Lua script on a prepared session.
#include <string>

namespace orbhost::script {

class ScriptSession;

enum class ScriptStatus {
  kCompleted,     // the script ran to its end (its checks may have failed)
  kLoadError,     // the file could not be read or does not compile
  kRuntimeError,  // the script raised an error that it did not catch
};

// Builds the script's Lua environment (base, coroutine, string, table, math, utf8, os.clock,
// os.time, require from the script's own directory, and the runner's tables), runs `file` and
// prints an error with its traceback to stdout. Check failures are printed as they happen.
ScriptStatus RunScript(ScriptSession& session, const std::string& file);

}  // namespace orbhost::script
