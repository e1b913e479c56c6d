/*
 * Keeps a log of the requests and debug lines a module makes, and passes each new entry to an
 * optional listener. The entry is stored first and the listener runs after the lock is released,
 * so it may read or clear the same log without locking the mutex twice.
 */
#include "refhost/runtime_services.h"

#include <cstdio>

#include <fmt/format.h>

namespace orb::refhost {

void RuntimeControl::TerminateTitle() { Record("terminate"); }

void RuntimeControl::ExitTitle(uint8_t reason) { Record(fmt::format("exit:{}", reason)); }

// Calls a copy of the listener taken under the lock, so a SetOnRequest on another thread cannot
// destroy it in mid-call.
void RuntimeControl::Record(std::string call) {
  std::function<void(const std::string&)> callback;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
    callback = on_request_;
  }
  if (callback) callback(call);
}

std::vector<std::string> RuntimeControl::Calls() {
  std::lock_guard lock(mutex_);
  return calls_;
}

void RuntimeControl::Clear() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

void RuntimeControl::SetOnRequest(std::function<void(const std::string&)> callback) {
  std::lock_guard lock(mutex_);
  on_request_ = std::move(callback);
}

void DebugOutput::Write(std::string_view text) {
  std::function<void(std::string_view)> callback;
  {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(text);
    // A string_view need not end in a null, so the precision bounds the print.
    if (echo_) std::fprintf(stderr, "[debug] %.*s\n", static_cast<int>(text.size()), text.data());
    callback = on_write_;
  }
  if (callback) callback(text);
}

void DebugOutput::SetOnWrite(std::function<void(std::string_view)> callback) {
  std::lock_guard lock(mutex_);
  on_write_ = std::move(callback);
}

std::vector<std::string> DebugOutput::Lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

void DebugOutput::Clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

void DebugOutput::SetEcho(bool echo) {
  std::lock_guard lock(mutex_);
  echo_ = echo;
}

}  // namespace orb::refhost
