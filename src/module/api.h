#pragma once
// Symbols of the module's binary interface; everything else is hidden. On Windows the marked
// names are the DLL's exports.
#if defined(_WIN32)
#if defined(ORBXAM_BUILD)
#define ORBXAM_API __declspec(dllexport)
#else
#define ORBXAM_API __declspec(dllimport)
#endif
#else
#define ORBXAM_API __attribute__((visibility("default")))
#endif
