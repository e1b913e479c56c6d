// The guest fault guard on POSIX: a SIGSEGV/SIGBUS handler that jumps back to the guard with
// siglongjmp.
#include "tools/orbxam-host/script_fault_guard.h"

#include <atomic>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <mutex>

namespace orbhost::script {
namespace {

struct Guard {
  sigjmp_buf jump;
  uintptr_t low = 0;
  uintptr_t high = 0;
  uintptr_t address = 0;
  volatile sig_atomic_t active = 0;
};

thread_local Guard* t_guard = nullptr;
std::atomic<FatalSignalHook> g_fatal_hook{nullptr};

void RunFatalHook(int signal) {
  if (FatalSignalHook hook = g_fatal_hook.exchange(nullptr)) hook(signal);
}

void OnFault(int signal, siginfo_t* info, void*) {
  Guard* guard = t_guard;
  const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
  // Only an access raises it with an address (a sent signal has none).
  if (guard != nullptr && guard->active && info->si_code > 0 && address >= guard->low && address < guard->high) {
    guard->active = 0;
    guard->address = address;
    siglongjmp(guard->jump, 1);
  }
  // Not ours: the default action, at once, on the faulting access.
  RunFatalHook(signal);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  // Sent rather than raised by an access: there is no access to return to.
  if (info->si_code <= 0) raise(signal);
}

// SIGABRT, SIGFPE, SIGILL: the handler is reset to the default on entry, and the signal is
// raised again once the hook ran.
void OnFatal(int signal) {
  RunFatalHook(signal);
  raise(signal);
}

}  // namespace

void SetFatalSignalHook(FatalSignalHook hook) { g_fatal_hook.store(hook); }

void InstallGuestFaultHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_sigaction = &OnFault;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, nullptr);
    sigaction(SIGBUS, &action, nullptr);
    struct sigaction fatal {};
    fatal.sa_handler = &OnFatal;
    fatal.sa_flags = SA_NODEFER | SA_RESETHAND;
    sigemptyset(&fatal.sa_mask);
    for (const int signal : {SIGABRT, SIGFPE, SIGILL}) sigaction(signal, &fatal, nullptr);
  });
}

std::optional<uint32_t> RunGuardingGuestMemory(uint8_t* base, uint64_t size, const std::function<void()>& fn) {
  Guard guard;
  guard.low = reinterpret_cast<uintptr_t>(base);
  guard.high = guard.low + size;
  Guard* const previous = t_guard;
  t_guard = &guard;
  if (sigsetjmp(guard.jump, 1) != 0) {
    t_guard = previous;
    return static_cast<uint32_t>(guard.address - guard.low);
  }
  guard.active = 1;
  try {
    fn();
  } catch (...) {
    guard.active = 0;
    t_guard = previous;
    throw;
  }
  guard.active = 0;
  t_guard = previous;
  return std::nullopt;
}

}  // namespace orbhost::script
