#pragma once
// What the host-file code of every host shares about temporary names: reading the creating
// process back out of a name, and this process's id as the names carry it.
#include <cstdint>
#include <optional>
#include <string_view>

namespace orb::platform {

// This process's id (each host's own call).
uint64_t CurrentProcessId();
// The process id field of a temporary name, if it has the form MakeTemporaryName gives (a
// process id and a counter, both decimal, at its end).
std::optional<uint64_t> TemporaryOwner(std::string_view name);

}  // namespace orb::platform
