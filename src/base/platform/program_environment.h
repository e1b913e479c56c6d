#pragma once
// What a program gets from the system it runs on, as UTF-8 text: its command-line words, its
// environment variables, and the user's own folder for a program's local data.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/api.h"

namespace orb::platform {

// The program's command-line words (the program's own name first). On POSIX the words of argv
// as they are; on Windows the system's UTF-16 command line, since its narrow argv holds only
// what the code page can spell.
ORBBASE_API std::vector<std::string> ProgramArguments(int argc, char** argv);

// The environment variable `name`; nullopt when it is not set.
ORBBASE_API std::optional<std::string> EnvironmentText(std::string_view name);
// Sets the variable `name` to `value`, or removes it for nullopt; false when the system refuses.
ORBBASE_API bool SetEnvironmentText(std::string_view name, std::optional<std::string_view> value);

// The folder the system keeps for the user's local program data (on Windows the Local
// AppData folder); nullopt where the host has no such folder of its own (POSIX, where the
// caller follows the base-directory convention) or cannot tell.
ORBBASE_API std::optional<std::filesystem::path> LocalAppDataFolder();

}  // namespace orb::platform
