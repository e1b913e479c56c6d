// The guest fault guard on Windows. An access violation inside the guest range on a guarded
// thread is taken by a vectored handler, which runs before any frame's own handler. The handler
// does not jump out of itself: it runs inside the system's exception dispatch, whose frames
// (and, under Wine, the state of the signal that carried the fault) must be left the ordinary
// way. It records the address and resumes the thread, through EXCEPTION_CONTINUE_EXECUTION,
// at a small function that jumps back to the guard's recovery point. That jump is GCC's
// __builtin_longjmp, a plain restore of the frame and stack pointers: on x86-64 no handler
// chain lives on the stack (unwinding is table-driven), so nothing refers to the frames left
// behind. The C runtime's longjmp would instead unwind them with RtlUnwindEx and run their
// cleanups, which the abandoned frames of a faulted export must not get.
#if defined(_WIN32)

#include <windows.h>

#include <atomic>
#include <csignal>
#include <mutex>

#include "tools/orbxam-host/script_fault_guard.h"

namespace orbhost::script {
namespace {

struct Guard {
  void* jump[5] = {};  // __builtin_setjmp's buffer
  uintptr_t low = 0;
  uintptr_t high = 0;
  uintptr_t address = 0;
  volatile LONG active = 0;
};

// The calling thread's guard, in a slot of the system's own: TlsGetValue never allocates,
// whereas the compiler's thread_local may on a thread's first use, which a handler running
// after a fault inside the heap must not do.
DWORD GuardSlot() {
  static const DWORD slot = ::TlsAlloc();
  return slot;
}
// TlsGetValue clears the thread's last error: it is kept as it was.
Guard* CurrentGuard() {
  const DWORD last_error = ::GetLastError();
  Guard* guard = static_cast<Guard*>(::TlsGetValue(GuardSlot()));
  ::SetLastError(last_error);
  return guard;
}
void SetCurrentGuard(Guard* guard) { ::TlsSetValue(GuardSlot(), guard); }
std::atomic<FatalSignalHook> g_fatal_hook{nullptr};
LPTOP_LEVEL_EXCEPTION_FILTER g_previous_filter = nullptr;

void RunFatalHook(int signal) {
  if (FatalSignalHook hook = g_fatal_hook.exchange(nullptr)) hook(signal);
}

// Where a faulted thread resumes: back to the recovery point of its guard.
[[noreturn]] __attribute__((noinline)) void ResumeAtRecoveryPoint(Guard* guard) {
  __builtin_longjmp(guard->jump, 1);
}

LONG CALLBACK OnException(EXCEPTION_POINTERS* info) {
  const DWORD code = info->ExceptionRecord->ExceptionCode;
  if (code != EXCEPTION_ACCESS_VIOLATION && code != EXCEPTION_IN_PAGE_ERROR) return EXCEPTION_CONTINUE_SEARCH;
  if (info->ExceptionRecord->NumberParameters < 2) return EXCEPTION_CONTINUE_SEARCH;
  Guard* guard = CurrentGuard();
  const auto address = static_cast<uintptr_t>(info->ExceptionRecord->ExceptionInformation[1]);
  if (guard == nullptr || !guard->active || address < guard->low || address >= guard->high) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  guard->active = 0;
  guard->address = address;
  CONTEXT* context = info->ContextRecord;
  // A stack as a call leaves it (16-byte aligned before the return address), below the
  // faulting frame and its argument area, with the guard as the first argument.
  context->Rsp = ((context->Rsp - 128) & ~static_cast<DWORD64>(15)) - 8;
  context->Rcx = reinterpret_cast<DWORD64>(guard);
  context->Rip = reinterpret_cast<DWORD64>(&ResumeAtRecoveryPoint);
  return EXCEPTION_CONTINUE_EXECUTION;
}

// A fault no guard took, or another exception nothing handled: the process is about to end.
LONG WINAPI OnUnhandled(EXCEPTION_POINTERS* info) {
  switch (info->ExceptionRecord->ExceptionCode) {
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
      RunFatalHook(SIGILL);
      break;
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW:
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_OVERFLOW:
      RunFatalHook(SIGFPE);
      break;
    default:
      RunFatalHook(SIGSEGV);
      break;
  }
  return g_previous_filter != nullptr ? g_previous_filter(info) : EXCEPTION_CONTINUE_SEARCH;
}

// abort(): the hook, then the C runtime's own ending.
void OnAbort(int signal) {
  RunFatalHook(signal);
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

}  // namespace

void SetFatalSignalHook(FatalSignalHook hook) { g_fatal_hook.store(hook); }

void InstallGuestFaultHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    GuardSlot();
    ::AddVectoredExceptionHandler(1, &OnException);
    g_previous_filter = ::SetUnhandledExceptionFilter(&OnUnhandled);
    std::signal(SIGABRT, &OnAbort);
  });
}

std::optional<uint32_t> RunGuardingGuestMemory(uint8_t* base, uint64_t size, const std::function<void()>& fn) {
  Guard guard;
  guard.low = reinterpret_cast<uintptr_t>(base);
  guard.high = guard.low + size;
  Guard* const previous = CurrentGuard();
  SetCurrentGuard(&guard);
  if (__builtin_setjmp(guard.jump) != 0) {
    SetCurrentGuard(previous);
    return static_cast<uint32_t>(guard.address - guard.low);
  }
  guard.active = 1;
  try {
    fn();
  } catch (...) {
    guard.active = 0;
    SetCurrentGuard(previous);
    throw;
  }
  guard.active = 0;
  SetCurrentGuard(previous);
  return std::nullopt;
}

}  // namespace orbhost::script

#endif  // _WIN32
