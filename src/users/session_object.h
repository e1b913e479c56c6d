#pragma once
// The kernel object behind a session handle. It carries nothing but its tag; its guest body
// is what XamSessionRefObjByHandle hands to the title.
#include <cstdint>

#include "host/kernel.h"

namespace orb::xam {

class SessionObject final : public kernel::IXAMObject {
 public:
  static constexpr uint32_t kTag = kernel::kTagSession;  // SESS
  static constexpr uint32_t kBodySize = 4;

  uint32_t GetTag() const override { return kTag; }
};

}  // namespace orb::xam
