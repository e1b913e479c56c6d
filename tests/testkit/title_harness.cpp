/*
 * Brings up a title in a fixed order on a fresh host and takes it down in reverse. The module is
 * shared by the whole process, while each harness has its own host and session, so every Start
 * performs a new handshake and every teardown shuts the module down again.
 */
#include "testkit/title_harness.h"

#include <cstdio>
#include <cstdlib>

#include "refhost/guest_call.h"

namespace orb::testkit {

refhost::LoadedModule& SharedModule() {
  static std::unique_ptr<refhost::LoadedModule> module = [] {
    auto opened = refhost::LoadedModule::Open(ORBXAM_MODULE_PATH);
    if (!opened) {
      std::fprintf(stderr, "%s\n", opened.error().message.c_str());
      std::abort();
    }
    return std::move(*opened);
  }();
  return *module;
}

Expected<std::unique_ptr<TitleHarness>> TitleHarness::Start(const refhost::TitleOptions& options,
                                                            bool capture_log) {
  // The constructor is private, which rules out std::make_unique here.
  std::unique_ptr<TitleHarness> harness(new TitleHarness());
  harness->host_ = std::make_unique<refhost::ReferenceHost>();
  harness->host_->logger.SetCapture(capture_log);
  if (auto handshake = SharedModule().Handshake(harness->host_->factory); !handshake) {
    return std::unexpected(handshake.error());
  }
  harness->thread_ = &harness->host_->threads.AdoptCurrentThread("title main");
  harness->session_ = std::make_unique<refhost::TitleSession>(*harness->host_, SharedModule());
  if (auto started = harness->session_->Start(options); !started) return std::unexpected(started.error());
  return harness;
}

TitleHarness::~TitleHarness() {
  // This also runs when Start returns early. After a failed handshake, session_ and thread_ are
  // still null, so only the module's shutdown and the host's release remain. The host goes last
  // because the session was built on it.
  if (session_) session_->Stop();
  session_.reset();
  if (host_) {
    if (thread_ != nullptr) host_->threads.ReleaseCurrentThread();
    SharedModule().Shutdown();
  }
  host_.reset();
}

Expected<void> TitleHarness::Restart(const refhost::TitleOptions& options) { return session_->Start(options); }

void TitleHarness::Stop() { session_->Stop(); }

Expected<uint64_t> TitleHarness::Call(std::string_view name, std::span<const uint64_t> args) {
  return refhost::CallExport(module(), host_->memory.membase(), thread_->context(), name, args);
}

}  // namespace orb::testkit
