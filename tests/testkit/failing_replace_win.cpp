// The held file form: an open handle without delete sharing makes a replacement of the file
// fail with a sharing violation.
#include "testkit/failing_replace.h"

#include <windows.h>

#include <stdexcept>

namespace orb::testkit {

struct FailingReplace::State {
  HANDLE file = INVALID_HANDLE_VALUE;
};

FailingReplace::FailingReplace(const std::filesystem::path& file) : state_(std::make_unique<State>()) {
  state_->file = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (state_->file == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot hold the file open");
}

FailingReplace::~FailingReplace() { ::CloseHandle(state_->file); }

}  // namespace orb::testkit
