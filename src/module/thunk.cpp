/*
 * Holds the parts of the export thunks that need no template: raising the thread stop, reporting
 * an escaped exception and writing the trace line.
 */
#include "module/thunk.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <exception>
#include <new>

namespace orb::xam::thunk_detail {

void ThrowThreadStop() { throw ThreadStop{}; }

void ReportEscapedException(std::string_view name, uint32_t answer, bool has_result) {
  std::string_view what = "unknown exception";
  try {
    // Rethrows the exception being handled to learn its type, so this must be called from inside a
    // catch block; elsewhere it would end the process.
    throw;
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must unwind on
  } catch (const std::bad_alloc&) {
    what = "out of host memory";
  } catch (const std::exception& e) {
    // The text outlives this handler because the thunk's own catch still holds the exception.
    what = e.what();
  } catch (...) {
  }
  try {
    if (has_result) {
      ORB_LOG(XamLog(), Level::kError, "{}: failed, {}; answered {:08X}", name, what, answer);
    } else {
      ORB_LOG(XamLog(), Level::kError, "{}: failed, {}", name, what);
    }
  } catch (...) {  // a log line that cannot be written is dropped
  }
}

void TraceCall(std::string_view name, const uint64_t* args, size_t count, const uint64_t* result) {
  fmt::memory_buffer line;
  fmt::format_to(std::back_inserter(line), "{}(", name);
  for (size_t i = 0; i < count; ++i) fmt::format_to(std::back_inserter(line), "{}{:#x}", i ? ", " : "", args[i]);
  line.push_back(')');
  if (result) fmt::format_to(std::back_inserter(line), " -> {:#x}", *result);
  // The line is passed as an argument, so braces in it are not parsed as a format.
  log::Write(XamLog(), log::Level::kTrace, "{}", std::string_view(line.data(), line.size()));
}

}  // namespace orb::xam::thunk_detail
