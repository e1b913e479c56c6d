/*
 * Keeps a locked list of interface pointers by exact name and version, where registering a pair
 * again replaces its pointer. Lookups hand out the stored pointer, which is not owned here, so a
 * registered object must outlive its use.
 */
#include "refhost/interface_factory.h"

namespace orb::refhost {

void InterfaceFactory::Register(std::string_view name, uint32_t version, IInterface* object) {
  std::lock_guard lock(mutex_);
  for (Entry& entry : entries_) {
    if (entry.name == name && entry.version == version) {
      entry.object = object;
      return;
    }
  }
  entries_.push_back({std::string(name), version, object});
}

IInterface* InterfaceFactory::CreateInterface(std::string_view name, uint32_t version) {
  std::lock_guard lock(mutex_);
  for (const Entry& entry : entries_) {
    if (entry.name == name && entry.version == version) return entry.object;
  }
  return nullptr;
}

bool InterfaceFactory::HasInterface(std::string_view name, uint32_t version) {
  // A pair registered with a null object counts as absent. CreateInterface takes the lock itself.
  return CreateInterface(name, version) != nullptr;
}

}  // namespace orb::refhost
