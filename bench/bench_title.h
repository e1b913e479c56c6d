#pragma once
// A running title for a benchmark, and an export's thunk taken from the export table once,
// as a title's import slot is bound.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>

#include "testkit/title_harness.h"

namespace orb::bench {

// The title, or the program ends with the reason.
inline std::unique_ptr<testkit::TitleHarness> StartTitle(const refhost::TitleOptions& options) {
  auto started = testkit::TitleHarness::Start(options, /*capture_log=*/false);
  if (!started) {
    std::fprintf(stderr, "the title did not start: %s\n", started.error().message.c_str());
    std::exit(1);
  }
  return std::move(*started);
}

inline std::unique_ptr<testkit::TitleHarness> StartTitle(const std::filesystem::path& content_root) {
  refhost::TitleOptions options;
  options.content_root = content_root;
  return StartTitle(options);
}

inline xam::GuestThunk Export(testkit::TitleHarness& title, std::string_view name) {
  const xam::GuestThunk thunk = title.module().FindExport(name);
  if (thunk == nullptr) {
    std::fprintf(stderr, "no export %.*s\n", static_cast<int>(name.size()), name.data());
    std::exit(1);
  }
  return thunk;
}

// Sets r3.. from `args` and runs the thunk on the title's guest thread; returns r3.
template <class... A>
uint64_t CallThunk(testkit::TitleHarness& title, xam::GuestThunk thunk, A... args) {
  xam::GuestContext& context = title.thread().context();
  uint64_t* registers[] = {&context.r3, &context.r4, &context.r5, &context.r6,
                           &context.r7, &context.r8, &context.r9, &context.r10};
  size_t i = 0;
  ((*registers[i++] = static_cast<uint64_t>(args)), ...);
  thunk(&context, title.host().memory.membase());
  return context.r3;
}

}  // namespace orb::bench
