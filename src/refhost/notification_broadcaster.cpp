/*
 * Fans each broadcast out to the queues of the listeners that are alive. CreateListener puts a
 * ListenerObject in the object table and keeps only a weak pointer, so the broadcaster does not
 * prolong its life. Broadcast records the notification and offers it to each live listener, whose
 * mask and version decide whether it is queued until a Dequeue call removes it.
 */
#include "refhost/notification_broadcaster.h"

#include <algorithm>

#include "refhost/object_table.h"

namespace orb::refhost {

// --- NotificationListener ------------------------------------------------------------------

bool NotificationListener::DequeueMatching(uint32_t id, uint32_t* parameter) {
  std::lock_guard lock(mutex_);
  // Finds the oldest entry with this id and leaves the others in order: asking for B in a queue of
  // A, B, A leaves A, A.
  auto it = std::find_if(queue_.begin(), queue_.end(), [id](const Notification& n) { return n.id == id; });
  if (it == queue_.end()) return false;
  if (parameter != nullptr) *parameter = it->parameter;
  queue_.erase(it);
  return true;
}

bool NotificationListener::DequeueNext(uint32_t* id, uint32_t* parameter) {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return false;
  // Both values are copied out before pop_front destroys the entry.
  if (id != nullptr) *id = queue_.front().id;
  if (parameter != nullptr) *parameter = queue_.front().parameter;
  queue_.pop_front();
  return true;
}

size_t NotificationListener::GetQueuedCount() {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

bool NotificationListener::Offer(uint32_t id, uint32_t parameter) {
  // Needs no lock, as both fields are const. For id 0x02010005 the area is 1 and the version is 1,
  // so a mask of 2 with maximum version 1 takes it, while a mask of 1 or a maximum version of 0
  // refuses it.
  if (!ListenerTakes(mask_, max_version_, id)) return false;
  std::lock_guard lock(mutex_);
  queue_.push_back({id, parameter});
  return true;
}

std::vector<Notification> NotificationListener::Queued() {
  std::lock_guard lock(mutex_);
  return {queue_.begin(), queue_.end()};
}

// --- NotificationBroadcaster ---------------------------------------------------------------

class NotificationBroadcaster::ListenerObject final : public HostObject {
 public:
  ListenerObject(uint64_t mask, uint32_t max_version)
      : HostObject(kernel::ObjectType::kListener), listener_(mask, max_version) {}
  // Points into this object, so it is valid only while the object is referenced.
  kernel::INotificationListener* GetListener() override { return &listener_; }
  NotificationListener& listener() { return listener_; }

 private:
  NotificationListener listener_;
};

NotificationBroadcaster::NotificationBroadcaster(ObjectTable& objects) : objects_(objects) {}

NotificationBroadcaster::~NotificationBroadcaster() = default;

Expected<uint32_t> NotificationBroadcaster::CreateListener(uint64_t mask, uint32_t max_version) {
  auto object = std::make_shared<ListenerObject>(mask, max_version);
  {
    std::lock_guard lock(mutex_);
    // Pruning here as well as in Broadcast keeps dead entries from piling up when listeners come
    // and go without a broadcast.
    std::erase_if(listeners_, [](const auto& weak) { return weak.expired(); });
    listeners_.push_back(object);
  }
  // A listener that gets no handle dies with `object` and is forgotten at the next prune.
  return objects_.Insert(std::move(object));
}

void NotificationBroadcaster::Broadcast(uint32_t id, uint32_t parameter) {
  // Listeners that die during the broadcast are released after the lock.
  std::vector<std::shared_ptr<ListenerObject>> live;
  // Locals are destroyed in reverse order, so `lock` must stay declared after `live`. Swapped, the
  // last reference to a listener could be dropped with the mutex still held.
  std::lock_guard lock(mutex_);
  // Recorded even when no listener takes it.
  broadcasts_.emplace_back(id, parameter);
  live.reserve(listeners_.size());
  // One pass prunes and pins: lock() yields either a strong reference that keeps the listener
  // alive through Offer, or null, and then the entry is erased.
  std::erase_if(listeners_, [&](const std::weak_ptr<ListenerObject>& weak) {
    std::shared_ptr<ListenerObject> listener = weak.lock();
    if (!listener) return true;
    live.push_back(std::move(listener));
    return false;
  });
  // Queued under the broadcaster's lock, so every listener sees broadcasts in the recorded order.
  for (const auto& listener : live) listener->listener().Offer(id, parameter);
}

std::vector<std::pair<uint32_t, uint32_t>> NotificationBroadcaster::Broadcasts() {
  std::lock_guard lock(mutex_);
  return broadcasts_;
}

void NotificationBroadcaster::ClearBroadcasts() {
  std::lock_guard lock(mutex_);
  broadcasts_.clear();
}

size_t NotificationBroadcaster::ListenerCount() {
  std::lock_guard lock(mutex_);
  // Skips dead entries without removing them. Listeners can die without taking this lock, so the
  // count may be out of date once returned.
  return static_cast<size_t>(
      std::count_if(listeners_.begin(), listeners_.end(), [](const auto& weak) { return !weak.expired(); }));
}

}  // namespace orb::refhost
