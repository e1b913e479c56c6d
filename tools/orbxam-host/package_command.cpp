/*
 * Runs the STFS package command on the process's standard streams.
 */
#include "package_command.h"

#include <iostream>

#include "refhost/stfs/stfs_command.h"

int RunPackageCommand(std::span<char*> args) {
  return orb::refhost::stfs::RunPackageCommand(args, std::cout, std::cerr);
}
