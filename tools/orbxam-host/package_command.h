#pragma once
#include <span>

// `orbxam-host package ...`: `args` are the words after "package" ("info FILE", "ls FILE",
// "extract FILE DIR"). Prints to stdout, errors to stderr; returns the exit status.
int RunPackageCommand(std::span<char*> args);
