#include "module/thunk.h"

#include <fmt/format.h>

namespace orb::xam::thunk_detail {

void ThrowThreadStop() { throw ThreadStop{}; }

void TraceCall(std::string_view name, const uint64_t* args, size_t count, const uint64_t* result) {
  fmt::memory_buffer line;
  fmt::format_to(std::back_inserter(line), "{}(", name);
  for (size_t i = 0; i < count; ++i) fmt::format_to(std::back_inserter(line), "{}{:#x}", i ? ", " : "", args[i]);
  line.push_back(')');
  if (result) fmt::format_to(std::back_inserter(line), " -> {:#x}", *result);
  log::Write(XamLog(), log::Level::kTrace, "{}", std::string_view(line.data(), line.size()));
}

}  // namespace orb::xam::thunk_detail
