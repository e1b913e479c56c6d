#pragma once
// Enumeration handles: the kernel object behind them, the guest block that describes them,
// the fixed item list most of them hand out, and their creation.
#include <cstdint>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "host/kernel.h"
#include "module/api.h"

namespace orb::xam {

struct EnumeratorInit {
  uint32_t user_index = 0;
  uint32_t app_id = 0;
  uint32_t open_message = 0;
  uint32_t close_message = 0;
  uint32_t flags = 0;
};

class ORBXAM_API EnumeratorObject final : public kernel::IXAMObject {
 public:
  static constexpr uint32_t kTag = kernel::kTagEnumerator;
  // Produces the next batch into the buffer (guest address, host pointer, out item count) and
  // returns a Win32 code.
  using ReadFn = std::move_only_function<uint32_t(uint32_t guest_buffer, uint8_t* buffer, uint32_t* count)>;

  EnumeratorObject(uint64_t items_per_call, uint64_t item_size, ReadFn read);
  EnumeratorObject(EnumeratorObject&& other) noexcept;
  ~EnumeratorObject() override;
  uint32_t GetTag() const override { return kTag; }

  // Reads of one handle are serialised: two threads never get the same batch. (Inline: the
  // read of every XamEnumerate call.)
  uint32_t Read(uint32_t guest_buffer, uint8_t* buffer, uint32_t* count) {
    read_turn_.Take();
    struct GiveBack {
      ReadTurn& turn;
      ~GiveBack() { turn.Give(); }
    } give_back{read_turn_};
    return read(guest_buffer, buffer, count);
  }

  uint64_t items_per_call;
  uint64_t item_size;
  ReadFn read;
  bool zero_completion_length = false;

 private:
  // Whose turn it is to read: 0 free, 1 taken, 2 taken with readers waiting. An uncontended
  // read takes and gives back its turn with one atomic exchange each and no system call; a
  // reader that finds the turn taken sleeps on a condition variable until it is given back.
  // (Not on the word itself: the C++ library of the Windows build can miss the wake-up of an
  // atomic wait, and a reader would sleep for ever.) A waiter marks the word under the mutex,
  // and a giver that sees the mark wakes under the same mutex, so no wake-up falls between.
  class ReadTurn {
   public:
    void Take() {
      uint32_t expected = 0;
      if (state_.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
      std::unique_lock lock(mutex_);
      while (state_.exchange(2, std::memory_order_acquire) != 0) given_back_.wait(lock);
    }
    void Give() {
      if (state_.exchange(0, std::memory_order_release) == 2) {
        std::lock_guard lock(mutex_);
        given_back_.notify_one();
      }
    }

   private:
    std::atomic<uint32_t> state_{0};
    std::mutex mutex_;
    std::condition_variable given_back_;
  };
  ReadTurn read_turn_;
};

// A fixed list of items in guest form, handed out items_per_call at a time.
class ORBXAM_API StaticItemList {
 public:
  StaticItemList(uint64_t items_per_call, uint64_t item_size);
  StaticItemList(const StaticItemList& other);
  StaticItemList(StaticItemList&& other) noexcept;
  StaticItemList& operator=(const StaticItemList& other);
  StaticItemList& operator=(StaticItemList&& other) noexcept;
  ~StaticItemList();

  // A new zeroed item; the pointer is valid until the next Append.
  uint8_t* Append();
  // Room for `count` more items without another allocation.
  void Reserve(uint64_t count);
  // The next batch: 18 when none is left (nothing written), else 0 with the count.
  uint32_t Write(uint8_t* destination, uint32_t* count_out);
  uint64_t GetItemCount() const;

  uint64_t items_per_call() const { return items_per_call_; }
  uint64_t item_size() const { return item_size_; }

 private:
  uint64_t items_per_call_;
  uint64_t item_size_;
  uint64_t item_count_ = 0;
  uint64_t cursor_ = 0;
  std::vector<uint8_t> data_;
};

// Creates the handle: a guest block of 24 header bytes plus `private_size`, and the object.
// 0, 0xC0000017 when guest memory is exhausted, or the object table's refusal as an NTSTATUS.
ORBXAM_API uint32_t CreateEnumerator(uint32_t* handle_out, const EnumeratorInit& init, EnumeratorObject&& object,
                                     uint32_t private_size, void** private_out);

// An enumerator over a filled list.
EnumeratorObject MakeListEnumerator(StaticItemList list);

}  // namespace orb::xam
