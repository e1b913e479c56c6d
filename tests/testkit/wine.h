#pragma once
// Whether a Windows test program runs under Wine, for the few cases where Wine does not do
// what Windows does (each such case says what). Header-only.
#if defined(_WIN32)
#include <windows.h>
#endif

namespace orb::testkit {

inline bool RunningUnderWine() {
#if defined(_WIN32)
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace orb::testkit
