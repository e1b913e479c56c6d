// The file size limit form: a write past the limit fails with EFBIG (SIGXFSZ ignored).
#include "testkit/failing_replace.h"

#include <sys/resource.h>

#include <csignal>
#include <stdexcept>

namespace orb::testkit {

// Both saved values belong to the whole process, so writes to other files are bounded too while an
// object lives.
struct FailingReplace::State {
  struct rlimit old_limit {};
  void (*old_handler)(int) = SIG_DFL;
};

FailingReplace::FailingReplace(const std::filesystem::path& file) : state_(std::make_unique<State>()) {
  if (::getrlimit(RLIMIT_FSIZE, &state_->old_limit) != 0) throw std::runtime_error("getrlimit failed");
  state_->old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = state_->old_limit;
  // Only the soft limit drops. The hard limit stays, so the destructor can raise the soft one
  // again without privilege.
  small.rlim_cur = static_cast<rlim_t>(std::filesystem::file_size(file));
  if (::setrlimit(RLIMIT_FSIZE, &small) != 0) {
    std::signal(SIGXFSZ, state_->old_handler);
    throw std::runtime_error("setrlimit failed");
  }
}

FailingReplace::~FailingReplace() {
  ::setrlimit(RLIMIT_FSIZE, &state_->old_limit);
  // The signal action comes back after the limit, since the default action of SIGXFSZ ends the
  // process.
  std::signal(SIGXFSZ, state_->old_handler);
}

}  // namespace orb::testkit
