/*
 * Keeps listeners in a map under rising ids, so Notify calls them in the order they subscribed.
 * One mutex covers the map, while each entry has its own for running and ending its listener.
 */
#include "refhost/device_change_listeners.h"

#include <vector>

namespace orb::refhost {

DeviceChangeListeners::DeviceChangeListeners() : shared_(std::make_shared<Shared>()) {}
DeviceChangeListeners::~DeviceChangeListeners() = default;

ScopeGuard DeviceChangeListeners::Subscribe(std::move_only_function<void()> listener) {
  auto entry = std::make_shared<Entry>();
  entry->listener = std::move(listener);
  uint64_t id = 0;
  {
    std::lock_guard lock(shared_->mutex);
    id = shared_->next++;
    shared_->entries.emplace(id, entry);
  }
  // Holds the map weakly, so the guard can end after the registry is gone, but the entry strongly,
  // as its mutex is needed either way.
  return ScopeGuard([weak = std::weak_ptr<Shared>(shared_), entry, id] {
    {
      std::lock_guard call(entry->call);
      entry->active = false;
      entry->listener = nullptr;
    }
    if (auto shared = weak.lock()) {
      std::lock_guard lock(shared->mutex);
      shared->entries.erase(id);
    }
  });
}

void DeviceChangeListeners::Notify() {
  std::vector<std::shared_ptr<Entry>> entries;
  {
    std::lock_guard lock(shared_->mutex);
    entries.reserve(shared_->entries.size());
    // Copied so that listeners run without the map's mutex and may subscribe others.
    for (auto& [id, entry] : shared_->entries) entries.push_back(entry);
  }
  for (const std::shared_ptr<Entry>& entry : entries) {
    std::lock_guard call(entry->call);
    if (entry->active && entry->listener) entry->listener();
  }
}

size_t DeviceChangeListeners::Count() {
  std::lock_guard lock(shared_->mutex);
  return shared_->entries.size();
}

}  // namespace orb::refhost
