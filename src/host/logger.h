#pragma once
#include <span>

#include "base/error.h"
#include "base/log.h"
#include "host/interface.h"

namespace orb {

// "orb::ILogger" version 2. Registered categories get their enabled level from the host.
class ILogger : public IInterface {
 public:
  // slot 1
  virtual Expected<void> RegisterCategories(std::span<log::LogCategory* const> categories) = 0;
  // slot 2
  virtual void UnregisterCategories(std::span<log::LogCategory* const> categories) = 0;
};

}  // namespace orb
