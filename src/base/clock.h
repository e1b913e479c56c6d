#pragma once
#include <cstdint>

#include "base/api.h"

namespace orb {

class ORBBASE_API Clock {
 public:
  // FILETIME "now": 100-ns ticks since 1601-01-01 UTC.
  static uint64_t QueryHostSystemTime();
  // The guest clock runs at `scale` times host speed (1.0 by default). A guest duration is
  // scaled to host time in place: the whole duration is multiplied by the scalar and rounded
  // to the microsecond, then split so that 0 <= microseconds < 1000000 (a negative duration
  // gets negative seconds). Results beyond the range of int32 seconds saturate.
  static void ScaleGuestDurationTimeval(int32_t* seconds, int32_t* microseconds);
  // Ignored unless `scale` is finite and positive.
  static void SetGuestTimeScalar(double scale);
  static double GuestTimeScalar();
};

}  // namespace orb
