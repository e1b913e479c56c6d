#include "refhost/guest_call.h"

#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "refhost/module_loader.h"

namespace orb::refhost {

Expected<uint64_t> CallExport(const LoadedModule& module, uint8_t* membase, xam::GuestContext& context,
                              std::string_view name, std::span<const uint64_t> args) {
  if (args.size() > kMaxGuestCallArguments) {
    return MakeError(ErrorCode::kInvalidArgument, fmt::format("{} takes at most ten arguments", name));
  }
  xam::GuestThunk thunk = module.FindExport(name);
  if (thunk == nullptr) return MakeError(ErrorCode::kNotFound, fmt::format("no export named {}", name));
  uint64_t* registers[] = {&context.r3, &context.r4, &context.r5, &context.r6,
                           &context.r7, &context.r8, &context.r9, &context.r10};
  for (size_t i = 0; i < args.size() && i < 8; ++i) *registers[i] = args[i];
  const uint32_t sp = static_cast<uint32_t>(context.r1);
  for (size_t i = 8; i < args.size(); ++i) {
    const uint32_t word = std::byteswap(static_cast<uint32_t>(args[i]));
    std::memcpy(membase + sp + (i == 8 ? 0x54 : 0x5C), &word, 4);
  }
  thunk(&context, membase);
  return context.r3;
}

}  // namespace orb::refhost
