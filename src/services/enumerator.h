#pragma once
// Enumeration handles: the kernel object behind them, the guest block that describes them,
// the fixed item list most of them hand out, and their creation.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/platform/asymmetric_fence.h"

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
    struct GiveBack {
      ReadTurn& turn;
      ReadTurn::Cell* cell;
      ~GiveBack() { turn.Give(cell); }
    } give_back{read_turn_, read_turn_.Take()};
    return read(guest_buffer, buffer, count);
  }

  uint64_t items_per_call;
  uint64_t item_size;
  ReadFn read;
  bool zero_completion_length = false;

 private:
  // Whose turn it is to read. The turn leans to the thread that last took it while another
  // held or wanted it (a handle is mostly read by one thread): that thread takes it and gives
  // it back with plain stores to its own cell and no system call. Any other thread takes it
  // under the mutex, which it holds while reading: it marks the turn contended, waits until
  // the thread the turn leans to is out of its cell (a heavy fence pairs with the light fence
  // of that thread's path), and then the turn leans to it. That wait sleeps on the host's
  // address wait on the cell's word, which the thread leaving its cell wakes.
  class ORBXAM_API ReadTurn {
   public:
    struct Cell {
      std::thread::id thread;
      std::atomic<uint32_t> in{0};  // 1 while its thread holds the turn through the cell
    };

    ReadTurn();
    ReadTurn(const ReadTurn&) = delete;
    ReadTurn& operator=(const ReadTurn&) = delete;
    ~ReadTurn();

    // The cell the turn was taken through, or null when it was taken under the mutex.
    Cell* Take() {
      Cell* cell = leans_to_.load(std::memory_order_acquire);
      if (cell != nullptr && cell->thread == std::this_thread::get_id()) {
        cell->in.store(1, std::memory_order_relaxed);
        platform::LightFence(asymmetric_);
        if (contended_.load(std::memory_order_acquire) == 0 && leans_to_.load(std::memory_order_relaxed) == cell) {
          return cell;
        }
        Leave(cell);
      }
      TakeContended();
      return nullptr;
    }
    void Give(Cell* cell) {
      if (cell != nullptr) {
        Leave(cell);
      } else {
        GiveContended();
      }
    }

   private:
    void Leave(Cell* cell) {
      cell->in.store(0, std::memory_order_release);
      platform::LightFence(asymmetric_);
      if (contended_.load(std::memory_order_relaxed) != 0) WakeContender(cell);
    }
    void TakeContended();
    void GiveContended();
    void WakeContender(Cell* cell);

    const bool asymmetric_;
    std::atomic<Cell*> leans_to_{nullptr};
    std::atomic<uint32_t> contended_{0};  // written under mutex_
    std::mutex mutex_;
    std::vector<std::unique_ptr<Cell>> cells_;  // under mutex_; one per thread it leaned to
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
