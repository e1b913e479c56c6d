#pragma once
#include <functional>
#include <utility>

namespace orb {

// Runs its callable once: when destroyed, or when replaced by assignment.
class ScopeGuard {
 public:
  ScopeGuard() = default;
  explicit ScopeGuard(std::move_only_function<void()> fn) : fn_(std::move(fn)) {}
  ScopeGuard(ScopeGuard&& other) noexcept : fn_(std::exchange(other.fn_, nullptr)) {}
  ScopeGuard& operator=(ScopeGuard&& other) noexcept {
    if (this != &other) {
      Run();
      fn_ = std::exchange(other.fn_, nullptr);
    }
    return *this;
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  ~ScopeGuard() { Run(); }

  explicit operator bool() const { return static_cast<bool>(fn_); }
  // Forgets the callable without running it.
  void Dismiss() { fn_ = nullptr; }

 private:
  void Run() {
    if (fn_) {
      auto fn = std::exchange(fn_, nullptr);
      fn();
    }
  }
  std::move_only_function<void()> fn_;
};

}  // namespace orb
