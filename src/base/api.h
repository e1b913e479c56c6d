#pragma once
// Symbol visibility of the base library: everything is hidden unless marked. On Windows the
// marked names are the DLL's exports, imported by everything built against it.
#if defined(_WIN32)
#if defined(ORB_BASE_BUILD)
#define ORBBASE_API __declspec(dllexport)
#else
#define ORBBASE_API __declspec(dllimport)
#endif
#else
#define ORBBASE_API __attribute__((visibility("default")))
#endif
