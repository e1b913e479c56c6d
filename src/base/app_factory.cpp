/*
 * Holds one factory pointer; the release store pairs with the acquire load, so readers see the
 * factory's earlier initialisation.
 */
#include "base/app_factory.h"

#include <atomic>

namespace orb::detail {

namespace {
std::atomic<orb::IInterfaceFactory*> g_app_factory{nullptr};
}  // namespace

orb::IInterfaceFactory* GetAppInterfaceFactory() { return g_app_factory.load(std::memory_order_acquire); }

void SetAppInterfaceFactory(orb::IInterfaceFactory* factory) {
  g_app_factory.store(factory, std::memory_order_release);
}

}  // namespace orb::detail
