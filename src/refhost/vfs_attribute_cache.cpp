#include "refhost/vfs_attribute_cache.h"

namespace orb::refhost::vfs {

namespace {

constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;

int64_t Nanoseconds(platform::SystemTime time) { return time.seconds * kNanosecondsPerSecond + time.nanoseconds; }

// The precision a change time is kept with, as far as the time itself shows it: the largest
// power of ten that divides its nanoseconds, and two seconds for a whole second (file systems
// that keep whole seconds, or two of them).
int64_t Precision(platform::SystemTime time) {
  if (time.nanoseconds == 0) return 2 * kNanosecondsPerSecond;
  int64_t precision = 1;
  for (int64_t rest = time.nanoseconds; rest % 10 == 0; rest /= 10) precision *= 10;
  return precision;
}

}  // namespace

bool ChangeTimeSettled(platform::SystemTime change_time, platform::SystemTime clock) {
  // A later change is stamped at or after `clock`, rounded down to the precision: it differs
  // from `change_time` once a whole step of the precision lies between the two.
  return Nanoseconds(change_time) + Precision(change_time) <= Nanoseconds(clock);
}

std::optional<uint32_t> StoredAttributeCache::Find(const platform::EntryStat& stat) const {
  if (!stat.has_identity) return std::nullopt;
  const std::lock_guard lock(mutex_);
  const auto it = kept_.find(Key{stat.device, stat.inode});
  if (it == kept_.end()) return std::nullopt;
  const platform::SystemTime& kept = it->second.change_time;
  if (kept.seconds != stat.change_time.seconds || kept.nanoseconds != stat.change_time.nanoseconds) return std::nullopt;
  return it->second.bits;
}

void StoredAttributeCache::Keep(const platform::StoredAttributesRead& read, platform::SystemTime clock) {
  const platform::EntryStat& stat = read.stat;
  if (!stat.has_identity) return;
  const Key key{stat.device, stat.inode};
  const std::lock_guard lock(mutex_);
  if (!ChangeTimeSettled(stat.change_time, clock)) {
    kept_.erase(key);
    return;
  }
  if (kept_.size() >= kCapacity && !kept_.contains(key)) kept_.clear();
  kept_[key] = Kept{stat.change_time, read.bits};
}

void StoredAttributeCache::Clear() {
  const std::lock_guard lock(mutex_);
  kept_.clear();
}

size_t StoredAttributeCache::size() const {
  const std::lock_guard lock(mutex_);
  return kept_.size();
}

}  // namespace orb::refhost::vfs
