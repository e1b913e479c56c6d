/*
 * Passes the package words on; the global options play no part.
 */
#include "tools/orbxam-host/commands.h"
#include "tools/orbxam-host/package_command.h"

namespace orbhost {

int RunPackage(const GlobalOptions&, std::span<char*> args) { return RunPackageCommand(args); }

}  // namespace orbhost
