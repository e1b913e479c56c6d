/*
 * Calls a named export with up to ten arguments and returns what it leaves in r3. The caller's
 * context is changed in place and its registers are not restored.
 */
#include "refhost/guest_call.h"

#include <fmt/format.h>

#include "base/endian.h"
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
    // With r1 at 0x70000000 the ninth argument goes to 0x70000054 and the tenth to 0x7000005C,
    // each cut to its low 32 bits; r1 must already point into writable guest stack.
    StoreBe<uint32_t>(membase + sp + (i == 8 ? 0x54 : 0x5C), static_cast<uint32_t>(args[i]));
  }
  thunk(&context, membase);
  return context.r3;
}

}  // namespace orb::refhost
