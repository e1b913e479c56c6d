#pragma once
// A running title on a fresh reference host, without a test framework: the title fixture and
// the benchmarks stand on it.
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.h"
#include "refhost/reference_host.h"

namespace orb::testkit {

// The module, loaded once per process (its singleton lives as long as the library).
refhost::LoadedModule& SharedModule();

class TitleHarness {
 public:
  // Handshake on a fresh host, the calling thread adopted as the title's guest thread, and a
  // title started with `options` (its content root must exist). Capturing the log enables
  // every category at trace, which costs time on every call: benchmarks leave it off.
  static Expected<std::unique_ptr<TitleHarness>> Start(const refhost::TitleOptions& options,
                                                       bool capture_log = true);
  ~TitleHarness();
  TitleHarness(const TitleHarness&) = delete;
  TitleHarness& operator=(const TitleHarness&) = delete;

  // Stops the running title and starts another on the same host.
  Expected<void> Restart(const refhost::TitleOptions& options);
  void Stop();

  // Calls an export by its full table name on the title's guest thread; returns r3.
  Expected<uint64_t> Call(std::string_view name, std::span<const uint64_t> args);

  refhost::ReferenceHost& host() { return *host_; }
  refhost::LoadedModule& module() { return SharedModule(); }
  refhost::GuestThread& thread() { return *thread_; }

 private:
  TitleHarness() = default;

  std::unique_ptr<refhost::ReferenceHost> host_;
  std::unique_ptr<refhost::TitleSession> session_;
  refhost::GuestThread* thread_ = nullptr;
};

}  // namespace orb::testkit
