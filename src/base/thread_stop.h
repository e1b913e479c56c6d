#pragma once
#include <cstdint>

#include "base/api.h"

namespace orb {

// Thrown to unwind a guest thread that the host has told to stop. Not a std::exception:
// ordinary error handling must not swallow it.
struct ORBBASE_API ThreadStop {
  uint32_t reserved = 0;
};

}  // namespace orb
