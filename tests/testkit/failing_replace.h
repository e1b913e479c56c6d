#pragma once
// Makes the host refuse to replace one file for a while, as a full disk or another program
// holding the file does, so that a test can show what a failed save leaves behind.
#include <filesystem>
#include <memory>

namespace orb::testkit {

class FailingReplace {
 public:
  // From now on until this dies, writing `file` anew with more bytes than it has fails: on
  // POSIX hosts a write past its present size fails (EFBIG, the process's file size limit); on
  // Windows the file is held open without delete sharing, so that it cannot be replaced.
  explicit FailingReplace(const std::filesystem::path& file);
  ~FailingReplace();
  FailingReplace(const FailingReplace&) = delete;
  FailingReplace& operator=(const FailingReplace&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace orb::testkit
