#pragma once
// The device-change subscriptions of an input system: listeners added with a guard that ends
// them, and called when a device arrives or leaves.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/scope_guard.h"

namespace orb::refhost {

class DeviceChangeListeners {
 public:
  DeviceChangeListeners();
  ~DeviceChangeListeners();
  DeviceChangeListeners(const DeviceChangeListeners&) = delete;
  DeviceChangeListeners& operator=(const DeviceChangeListeners&) = delete;

  // The listener is called by Notify until the guard ends; ending it waits for a call in
  // progress, so the listener never runs after its guard is gone. A listener must not end its
  // own subscription. The guard may outlive this object.
  ScopeGuard Subscribe(std::move_only_function<void()> listener);
  // Calls every listener once, on the calling thread, with no lock of the caller held.
  void Notify();
  size_t Count();

 private:
  struct Entry {
    std::mutex call;  // held while the listener runs, and while it is ended
    bool active = true;
    std::move_only_function<void()> listener;
  };
  struct Shared {
    std::mutex mutex;
    uint64_t next = 1;
    std::map<uint64_t, std::shared_ptr<Entry>> entries;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace orb::refhost
