#pragma once
// Stored attributes kept between listings, so that listing a directory again does not open
// every entry to read them. Bits are kept per file (device and inode) together with the file's
// change time when they were read, and given back only while the file still shows that very
// change time: every change of an extended attribute moves it. A change time is trusted only
// once it is settled, that is when any later change is bound to carry a different one (its
// clock has moved past it by more than the time's own precision); until then every listing
// reads the bits again.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/platform/dir_handle.h"

namespace orb::refhost::vfs {

// Whether a change after `clock` (the change clock, read before the attributes were) is bound
// to leave the file with a change time other than `change_time`.
bool ChangeTimeSettled(platform::SystemTime change_time, platform::SystemTime clock);

class StoredAttributeCache {
 public:
  // Files kept at most; the cache starts over when it is full.
  static constexpr size_t kCapacity = 8192;

  // The bits read from the file of `stat` at its present change time; none when unknown.
  std::optional<uint32_t> Find(const platform::EntryStat& stat) const;
  // Keeps the bits of a read when the file's change time is settled at `clock`, read before
  // the attributes were.
  void Keep(const platform::StoredAttributesRead& read, platform::SystemTime clock);
  // Forgets everything (after a write of stored attributes through this file system).
  void Clear();
  size_t size() const;

 private:
  struct Key {
    uint64_t device;
    uint64_t inode;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& key) const { return std::hash<uint64_t>()(key.inode * 31 + key.device); }
  };
  struct Kept {
    platform::SystemTime change_time;
    uint32_t bits;
  };

  mutable std::mutex mutex_;
  std::unordered_map<Key, Kept, KeyHash> kept_;
};

}  // namespace orb::refhost::vfs
