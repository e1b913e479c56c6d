#pragma once
#include "base/api.h"

namespace orb {
class IInterfaceFactory;
}  // namespace orb

namespace orb::detail {

// The factory the running app hands out interfaces through; null until the host sets one.
// Safe to read from any thread while another sets it.
ORBBASE_API orb::IInterfaceFactory* GetAppInterfaceFactory();
ORBBASE_API void SetAppInterfaceFactory(orb::IInterfaceFactory* factory);

}  // namespace orb::detail
