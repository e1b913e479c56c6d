#pragma once
// The pending keystrokes of an input system, oldest first. Not locked: the input system holds
// its own lock around every call.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>

#include "base/error.h"
#include "host/input_system.h"

namespace orb::refhost {

class KeystrokeQueue {
 public:
  // Queues a keystroke; with a limit, the oldest is dropped once the queue holds that many.
  void Push(const input::HostKeystroke& key, size_t limit = 0) {
    if (limit != 0 && keys_.size() >= limit) keys_.pop_front();
    keys_.push_back(key);
  }
  // Takes the oldest keystroke of the user (input::kAnyUser: of any user).
  Expected<input::HostKeystroke> Take(uint32_t user_index) {
    const auto found = std::find_if(keys_.begin(), keys_.end(), [&](const input::HostKeystroke& key) {
      return Matches(key, user_index);
    });
    if (found == keys_.end()) return MakeError(ErrorCode::kNotFound, "no keystroke");
    const input::HostKeystroke key = *found;
    keys_.erase(found);
    return key;
  }
  // Drops the keystrokes of the user (input::kAnyUser: of every user).
  void Clear(uint32_t user_index) {
    std::erase_if(keys_, [&](const input::HostKeystroke& key) { return Matches(key, user_index); });
  }
  void Clear() { keys_.clear(); }

 private:
  static bool Matches(const input::HostKeystroke& key, uint32_t user_index) {
    return user_index == input::kAnyUser || key.user_index == user_index;
  }
  std::deque<input::HostKeystroke> keys_;
};

}  // namespace orb::refhost
