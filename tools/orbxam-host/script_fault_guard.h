#pragma once
// Turns a fault inside the guest address space, raised while an export runs on the script's
// thread, into a reported error instead of a crash of the runner. A fault anywhere else is
// left to the default action.
#include <cstdint>
#include <functional>
#include <optional>

namespace orbhost::script {

// Installs the SIGSEGV/SIGBUS handler once per process, and handlers of SIGABRT, SIGFPE and
// SIGILL.
void InstallGuestFaultHandler();

// Called (with async-signal-safe work only) when the process is about to die of a fault that is
// not a guest one, or of SIGABRT, SIGFPE or SIGILL; the signal's default action follows.
// nullptr: none.
using FatalSignalHook = void (*)(int signal) noexcept;
void SetFatalSignalHook(FatalSignalHook hook);

// Runs `fn` on the calling thread. When it touches an address in [base, base + size) that is
// not accessible, the run is abandoned at once (no destructors run in the frames it leaves) and
// the guest address is returned. Exceptions from `fn` pass through.
std::optional<uint32_t> RunGuardingGuestMemory(uint8_t* base, uint64_t size, const std::function<void()>& fn);

}  // namespace orbhost::script
