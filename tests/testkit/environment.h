#pragma once
// A variable of the process's environment, set for one scope and put back as it was after it,
// as the C library's getenv (and so its time-zone reading) sees it, on both hosts.
#include <cstdlib>
#include <optional>
#include <string>

namespace orb::testkit {

// Sets `name` to `value`; none removes it.
inline void SetEnv(const char* name, const char* value) {
#if defined(_WIN32)
  _putenv_s(name, value != nullptr ? value : "");  // an empty value removes the variable
#else
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
#endif
}

class EnvScope {
 public:
  EnvScope(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    SetEnv(name, value);
  }
  ~EnvScope() { SetEnv(name_.c_str(), saved_ ? saved_->c_str() : nullptr); }
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace orb::testkit
