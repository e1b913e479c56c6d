#pragma once
// Notification listeners and the broadcaster that fans notifications out to them.
//
// A notification id carries its area and version: id = (area << 25) | (version << 16) | number.
// A listener takes a notification when bit `area` of its mask is set and the id's version is
// at most its maximum version. The host clamps nothing (the module clamps the version it asks
// for). Queues are unbounded and first in, first out.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/error.h"
#include "host/kernel.h"

namespace orb::refhost {

class ObjectTable;

struct Notification {
  uint32_t id = 0;
  uint32_t parameter = 0;
  bool operator==(const Notification&) const = default;
};

inline constexpr uint32_t NotificationArea(uint32_t id) { return (id >> 25) & 0x3F; }
inline constexpr uint32_t NotificationVersion(uint32_t id) { return (id >> 16) & 0x1FF; }
// Whether a listener of this mask and maximum version takes the notification.
inline constexpr bool ListenerTakes(uint64_t mask, uint32_t max_version, uint32_t id) {
  return ((mask >> NotificationArea(id)) & 1) != 0 && NotificationVersion(id) <= max_version;
}

// A listener's queue. Thread-safe.
class NotificationListener final : public kernel::INotificationListener {
 public:
  NotificationListener(uint64_t mask, uint32_t max_version) : mask_(mask), max_version_(max_version) {}

  // A null `parameter` (or `id`) is allowed: the notification is still removed.
  bool DequeueMatching(uint32_t id, uint32_t* parameter) override;
  bool DequeueNext(uint32_t* id, uint32_t* parameter) override;
  size_t GetQueuedCount() override;

  uint64_t mask() const { return mask_; }
  uint32_t max_version() const { return max_version_; }
  // Queues the notification when the listener takes it; whether it did.
  bool Offer(uint32_t id, uint32_t parameter);
  // What is queued, oldest first.
  std::vector<Notification> Queued();

 private:
  const uint64_t mask_;
  const uint32_t max_version_;
  std::mutex mutex_;
  std::deque<Notification> queue_;
};

class NotificationBroadcaster final : public kernel::INotificationBroadcaster {
 public:
  explicit NotificationBroadcaster(ObjectTable& objects);
  ~NotificationBroadcaster() override;

  // A listener object (type 5) in the object table; it lives as long as its handle (or any
  // reference to it), and the broadcaster forgets it when it dies.
  Expected<uint32_t> CreateListener(uint64_t mask, uint32_t max_version) override;
  // Queues on every live listener that takes the id, and records the broadcast.
  void Broadcast(uint32_t id, uint32_t parameter) override;

  // Every broadcast since the last ClearBroadcasts, in order.
  std::vector<std::pair<uint32_t, uint32_t>> Broadcasts();
  void ClearBroadcasts();
  // Listeners alive now.
  size_t ListenerCount();

 private:
  class ListenerObject;

  ObjectTable& objects_;
  std::mutex mutex_;  // taken before a listener's own lock, never after
  std::vector<std::weak_ptr<ListenerObject>> listeners_;
  std::vector<std::pair<uint32_t, uint32_t>> broadcasts_;
};

}  // namespace orb::refhost
