#pragma once
// Runtime control and the debug output sink: both record what the module asked for.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "host/services.h"

namespace orb::refhost {

class RuntimeControl final : public kernel::IRuntimeControl {
 public:
  void TerminateTitle() override;
  void ExitTitle(uint8_t reason) override;

  // "terminate", or "exit:N", in call order.
  std::vector<std::string> Calls();
  void Clear();
  // Called after each request is recorded (the command line ends its run there).
  void SetOnRequest(std::function<void(const std::string&)> callback);

 private:
  void Record(std::string call);
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::function<void(const std::string&)> on_request_;
};

class DebugOutput final : public kernel::IDebugOutput {
 public:
  void Write(std::string_view text) override;

  std::vector<std::string> Lines();
  void Clear();
  void SetEcho(bool echo);
  // Called with each line after it is recorded, on the writing thread.
  void SetOnWrite(std::function<void(std::string_view)> callback);

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  bool echo_ = false;
  std::function<void(std::string_view)> on_write_;
};

}  // namespace orb::refhost
