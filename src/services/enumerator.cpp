/*
 * Creates enumerators: objects behind a guest handle that hand out items in batches through a
 * reader function. CreateEnumerator pairs a guest block, holding a header and the caller's private
 * bytes, with the host object that holds the reader. MakeListEnumerator builds such an object over
 * a StaticItemList, which is filled first and then read forward once. ReadTurn is a lock that
 * leans to one thread; its contended path is here.
 */
#include "services/enumerator.h"

#include <cstring>
#include <memory>
#include <new>

#include "base/platform/address_wait.h"
#include "module/guest.h"
#include "module/result_codes.h"
#include "module/xam_state.h"

namespace orb::xam {
namespace {

constexpr uint32_t kEnumeratorBlockHeader = 0x18;
constexpr uint8_t kModuleOwnedType = static_cast<uint8_t>(kernel::ObjectType::kModuleOwned);

// Header at the start of the guest block, in big-endian words: 6 fields of 4 bytes make 0x18, and
// the private bytes follow directly.
struct X_ENUMERATOR_BLOCK {
  be<uint32_t> app_id;
  be<uint32_t> open_message;
  be<uint32_t> close_message;
  be<uint32_t> user_index;
  be<uint32_t> items_per_call;
  be<uint32_t> flags;
};
static_assert(sizeof(X_ENUMERATOR_BLOCK) == kEnumeratorBlockHeader);

}  // namespace

EnumeratorObject::EnumeratorObject(uint64_t items, uint64_t size, ReadFn reader)
    : items_per_call(items), item_size(size), read(std::move(reader)) {}

// Only the members named here travel; any other starts afresh in the new object, so a field added
// to the class must be added here too.
EnumeratorObject::EnumeratorObject(EnumeratorObject&& other) noexcept
    : items_per_call(other.items_per_call),
      item_size(other.item_size),
      read(std::move(other.read)),
      zero_completion_length(other.zero_completion_length) {}

EnumeratorObject::~EnumeratorObject() = default;

EnumeratorObject::ReadTurn::ReadTurn() : asymmetric_(platform::AsymmetricFences()) {}

EnumeratorObject::ReadTurn::~ReadTurn() = default;

// Takes the mutex first, which keeps other contenders out, then raises contended_ and waits for
// the favoured thread to leave its cell. Returns with the mutex held; GiveContended must follow on
// the same thread.
void EnumeratorObject::ReadTurn::TakeContended() {
  mutex_.lock();
  contended_.store(1, std::memory_order_relaxed);
  const std::thread::id self = std::this_thread::get_id();
  // Nobody is in a cell of a turn that leans to nobody, or to this thread (which is here).
  Cell* cell = leans_to_.load(std::memory_order_relaxed);
  if (cell != nullptr && cell->thread != self) {
    // The fence must stand between raising contended_ and reading the cell; otherwise both sides
    // could miss each other's store and enter together.
    platform::HeavyFence();
    while (cell->in.load(std::memory_order_acquire) != 0) platform::WaitWhileEquals(cell->in, 1);
  }
  // The turn leans to this thread from now on; without memory for a cell it stays as it is.
  try {
    Cell* own = nullptr;
    for (const auto& c : cells_) {
      if (c->thread == self) own = c.get();
    }
    if (own == nullptr) {
      // Cells are held by pointer, so growing the list does not move one that leans_to_ refers to.
      // The thread id is set before the release store below publishes the cell.
      own = cells_.emplace_back(std::make_unique<Cell>()).get();
      own->thread = self;
    }
    leans_to_.store(own, std::memory_order_release);
  } catch (const std::bad_alloc&) {
  }
}

void EnumeratorObject::ReadTurn::GiveContended() {
  // Cleared before the unlock: in the other order, the next contender could raise the flag and
  // have it wiped here.
  contended_.store(0, std::memory_order_release);
  mutex_.unlock();
}

void EnumeratorObject::ReadTurn::WakeContender(Cell* cell) { platform::WakeAllWaiters(cell->in); }

StaticItemList::StaticItemList(uint64_t items_per_call, uint64_t item_size)
    : items_per_call_(items_per_call), item_size_(item_size) {}
StaticItemList::StaticItemList(const StaticItemList& other) = default;
StaticItemList::StaticItemList(StaticItemList&& other) noexcept = default;
StaticItemList& StaticItemList::operator=(const StaticItemList& other) = default;
StaticItemList& StaticItemList::operator=(StaticItemList&& other) noexcept = default;
StaticItemList::~StaticItemList() = default;

// Adds one zeroed item and returns its slot. With 16-byte items the third call grows the data to
// 48 bytes and returns offset 32. A later Append may reallocate, so fill the slot before calling
// again.
uint8_t* StaticItemList::Append() {
  data_.resize(data_.size() + item_size_, 0);
  ++item_count_;
  return data_.data() + (item_count_ - 1) * item_size_;
}

void StaticItemList::Reserve(uint64_t count) { data_.reserve(data_.size() + count * item_size_); }

// Five items at two per call give 2, 2, 1, then X_ERROR_NO_MORE_FILES with count_out untouched.
// The cursor never passes item_count_, so the subtraction cannot wrap. The destination must have
// room for a full batch.
uint32_t StaticItemList::Write(uint8_t* destination, uint32_t* count_out) {
  const uint64_t n = std::min(items_per_call_, item_count_ - cursor_);
  if (n == 0) return X_ERROR_NO_MORE_FILES;
  std::memcpy(destination, data_.data() + cursor_ * item_size_, n * item_size_);
  cursor_ += n;
  if (count_out != nullptr) *count_out = static_cast<uint32_t>(n);
  return X_ERROR_SUCCESS;
}

uint64_t StaticItemList::GetItemCount() const { return item_count_; }

uint32_t CreateEnumerator(uint32_t* handle_out, const EnumeratorInit& init, EnumeratorObject&& object,
                          uint32_t private_size, void** private_out) {
  XamState* state = CurrentState();
  if (state == nullptr) return X_STATUS_INVALID_HANDLE;
  // Summed in 64 bits: a private_size of 0xFFFFFFF0 gives 0x100000008 and is refused, where 32
  // bits would wrap to 8.
  const uint64_t block_size = static_cast<uint64_t>(private_size) + kEnumeratorBlockHeader;
  const uint32_t block = block_size > 0xFFFFFFFFull
                             ? 0
                             : state->object_table->AllocateObjectBody(static_cast<uint32_t>(block_size),
                                                                       kModuleOwnedType, 1);
  if (block == 0) return X_STATUS_NO_MEMORY;
  auto* header = reinterpret_cast<X_ENUMERATOR_BLOCK*>(state->membase() + block);
  header->app_id = init.app_id;
  header->open_message = init.open_message;
  header->close_message = init.close_message;
  header->user_index = init.user_index;
  header->items_per_call = static_cast<uint32_t>(object.items_per_call);
  header->flags = init.flags;
  if (private_out != nullptr) *private_out = state->membase() + block + kEnumeratorBlockHeader;
  auto owned = std::make_unique<EnumeratorObject>(std::move(object));
  // The header is complete before a handle to the block exists. On failure handle_out stays
  // unwritten, though private_out may already be set.
  auto handle = state->object_table->CreateHandle(std::move(owned), block);
  if (!handle) return kernel::ToXStatus(handle.error(), X_STATUS_NOT_IMPLEMENTED);
  *handle_out = *handle;
  return X_STATUS_SUCCESS;
}

EnumeratorObject MakeListEnumerator(StaticItemList list) {
  const uint64_t items = list.items_per_call();
  const uint64_t size = list.item_size();
  // The lambda owns the list and is mutable because Write advances the cursor, which is how
  // successive reads continue where the last one ended.
  return EnumeratorObject(items, size, [list = std::move(list)](uint32_t, uint8_t* buffer, uint32_t* count) mutable {
    return list.Write(buffer, count);
  });
}

}  // namespace orb::xam
