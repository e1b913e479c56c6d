// Windows: FlushProcessWriteBuffers makes every processor that runs a thread of the process
// flush its write buffer, which is the heavy side's part. Wine 8 has it as an empty stub, so
// under Wine both sides are full fences.
#include <windows.h>

#include "base/platform/asymmetric_fence.h"

namespace orb::platform {
namespace {

bool RunningUnderWine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace

bool AsymmetricFences() {
  static const bool asymmetric = !RunningUnderWine();
  return asymmetric;
}

void HeavyFence() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (AsymmetricFences()) ::FlushProcessWriteBuffers();
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

}  // namespace orb::platform
