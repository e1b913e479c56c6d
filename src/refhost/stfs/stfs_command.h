#pragma once
// The "package" command of the command-line host: info, ls and extract on an STFS package.
#include <iosfwd>
#include <span>

namespace orb::refhost::stfs {

// `args` are the words after "package": "info FILE", "ls FILE" or "extract FILE DIR".
// Returns the exit status: 0 on success, 1 when the package is refused or the extraction
// fails (the error goes to `err`), 2 on a usage error.
int RunPackageCommand(std::span<char* const> args, std::ostream& out, std::ostream& err);

}  // namespace orb::refhost::stfs
