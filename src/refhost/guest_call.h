#pragma once
// Calling an export the way translated title code does: arguments in r3..r10 and the two
// stack words, the thunk from the export table, the result in r3.
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"
#include "host/xam.h"

namespace orb::refhost {

class LoadedModule;

inline constexpr size_t kMaxGuestCallArguments = 10;

// Sets the argument registers (and stack words for the ninth and tenth) of `context`, runs
// the export's thunk and returns r3. kNotFound for an unknown export, kInvalidArgument for more
// than ten arguments. orb::ThreadStop from the thunk propagates.
Expected<uint64_t> CallExport(const LoadedModule& module, uint8_t* membase, xam::GuestContext& context,
                              std::string_view name, std::span<const uint64_t> args);

}  // namespace orb::refhost
