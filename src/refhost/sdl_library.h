#pragma once
// How the reference host's SDL users (the input system, the desktop UI) let go of SDL.
#include <SDL.h>

#include <cstdint>

namespace orb::refhost {

// Ends the caller's `subsystems` (0: none), then SDL itself when nothing else in the process
// uses it (hints, mappings, its bus connection), and the calling thread's SDL data.
inline void ReleaseSdl(uint32_t subsystems) {
  if (subsystems != 0) SDL_QuitSubSystem(subsystems);
  if (SDL_WasInit(0) == 0) SDL_Quit();
  SDL_TLSCleanup();
}

}  // namespace orb::refhost
