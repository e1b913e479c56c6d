// The object table: handle values, shared ownership of objects (handles, duplicates, counted
// references, pins), event objects, module-owned objects with their guest bodies, file objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/event.h"
#include "host/file_system.h"
#include "refhost/guest_memory.h"
#include "refhost/object_table.h"
#include "testkit/sync.h"

namespace orb::refhost {
namespace {

using kernel::ObjectType;

// A module-owned object that reports its own death.
class Tracked final : public kernel::IXAMObject {
 public:
  // The flag is written from the destructor, so it must outlive the object; the tag can be chosen
  // to check that the table hands back this very kind of object.
  explicit Tracked(bool* destroyed, uint32_t tag = kernel::kTagEnumerator) : destroyed_(destroyed), tag_(tag) {}
  ~Tracked() override { *destroyed_ = true; }
  uint32_t GetTag() const override { return tag_; }

 private:
  bool* destroyed_;
  uint32_t tag_;
};

// A file object's file: only its path and its death matter here.
class PathOnlyFile final : public kernel::HostFile {
 public:
  PathOnlyFile(std::string path, bool* destroyed) : path_(std::move(path)), destroyed_(destroyed) {}
  // Setting the flag here shows when the table lets go of the file, which it owns through a
  // unique_ptr.
  ~PathOnlyFile() override { *destroyed_ = true; }
  uint32_t GetAccess() override { return 0; }
  bool IsDirectory() override { return false; }
  Expected<kernel::EntryInfo> GetEntryInfo() override { return kernel::EntryInfo{}; }
  Expected<void> Flush() override { return {}; }
  Expected<size_t> ReadAt(std::span<uint8_t>, uint64_t) override { return 0; }
  Expected<size_t> WriteAt(std::span<const uint8_t>, uint64_t) override { return 0; }
  Expected<uint32_t> Read(std::span<uint8_t>, int64_t, uint32_t, bool) override { return 0u; }
  Expected<uint32_t> Write(std::span<const uint8_t>, int64_t, uint32_t) override { return 0u; }
  Expected<uint64_t> Seek(int64_t, kernel::SeekOrigin) override { return 0; }
  Expected<void> SetEndOfFile() override { return {}; }
  void SetFindPattern(std::string_view) override {}
  std::optional<kernel::EntryInfo> FindNext() override { return std::nullopt; }
  uint64_t GetSize() override { return 0; }
  std::string GetPath() override { return path_; }

 private:
  std::string path_;
  bool* destroyed_;
};

class ObjectTableTest : public ::testing::Test {
 protected:
  uint32_t NewEvent(bool manual, bool initial) {
    auto handle = table.CreateEvent(manual, initial);
    EXPECT_TRUE(handle) << handle.error().message;
    return handle.value_or(0);
  }

  // Death flags of test objects; they outlive the table, which may destroy objects last.
  bool& NewFlag() { return flags_.emplace_back(false); }

  // A deque keeps references to its elements valid when it grows at the end, which NewFlag needs;
  // a vector of bool could not hand out a bool& at all. Declared before the table, it is destroyed
  // after it.
  std::deque<bool> flags_;
  GuestMemory memory;
  // Comes after the memory, because the table frees object bodies into it while being destroyed.
  ObjectTable table{memory};
};

TEST_F(ObjectTableTest, HandlesAreConsoleStyleAndNeverShareAValueWhileOpen) {
  // Holds the values open right now. A closed handle is removed from it, so a value may come back
  // later without counting as a duplicate.
  std::set<uint32_t> open;
  std::vector<uint32_t> order;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 40; ++i) {
      const uint32_t h = NewEvent(true, false);
      EXPECT_GE(h, ObjectTable::kFirstHandle);
      // Handle values are multiples of 4, so their two low bits are zero.
      EXPECT_EQ(h % 4, 0u) << std::hex << h;
      EXPECT_TRUE(open.insert(h).second) << "handle " << std::hex << h << " handed out twice";
      order.push_back(h);
    }
    // Close every other one; the next round must still not collide with the survivors.
    for (size_t i = 0; i < order.size(); i += 2) {
      // The order list also keeps handles closed in earlier rounds. Erasing one of those from the
      // set returns 0, so it is not closed twice.
      if (open.erase(order[i]) != 0) {
        ASSERT_TRUE(table.CloseHandle(order[i]));
      }
    }
  }
  EXPECT_EQ(table.GetHandleCount(), open.size());
}

TEST_F(ObjectTableTest, ClosingAnUnknownHandleNamesItInHex) {
  const uint32_t h = NewEvent(false, false);
  ASSERT_TRUE(table.CloseHandle(h));
  // Three ways to be unknown: already closed, zero, and never handed out.
  for (uint32_t bad : {h, 0u, 0x12345678u}) {
    auto closed = table.CloseHandle(bad);
    ASSERT_FALSE(closed) << std::hex << bad;
    EXPECT_EQ(closed.error().kind(), ErrorCode::kNotFound);
    EXPECT_EQ(closed.error().value, 0xC0000008u);
    char hex[16];
    // The message must contain the value as eight upper-case hex digits, so handle 0 is looked for
    // as 00000000.
    std::snprintf(hex, sizeof hex, "%08X", bad);
    EXPECT_NE(closed.error().message.find(hex), std::string::npos) << closed.error().message;
  }
  EXPECT_FALSE(table.Lookup(h));
  // Both ways to reach an object, a counted reference and a pin, come back empty for a closed
  // handle.
  EXPECT_EQ(table.ResolveObject(h), nullptr);
}

TEST_F(ObjectTableTest, EventObjectsResetAsTheirKindSays) {
  // Rows give the starting kind and state, then the state around one wait. For an auto event that
  // starts set: set, wait succeeds, then not set, because the wait consumed the signal.
  struct Case {
    bool manual;
    bool initial;
    bool set_after_create;
    bool wait_result;       // an immediate wait on the event
    bool set_after_wait;
  } cases[] = {
      {true, false, false, false, false},
      {true, true, true, true, true},     // a manual event stays set for every waiter
      {false, true, true, true, false},   // an auto event is taken by the waiter it releases
      {false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "manual " << c.manual << " initial " << c.initial);
    const uint32_t h = NewEvent(c.manual, c.initial);
    kernel::ObjectRef ref = table.Lookup(h);
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->GetType(), ObjectType::kEvent);
    ASSERT_NE(ref->GetEvent(), nullptr);
    EXPECT_EQ(table.IsEventSet(h).value(), c.set_after_create);
    // A zero timeout tests the state without blocking, so an unset event returns false at once.
    EXPECT_EQ(ref->GetEvent()->Wait(std::chrono::milliseconds(0)), c.wait_result);
    EXPECT_EQ(table.IsEventSet(h).value(), c.set_after_wait);
    // Through the table and through the host event alike.
    ASSERT_TRUE(table.SetEvent(h));
    // Set through the table and read through the host event, then reset through the table again:
    // both must see one and the same state.
    EXPECT_TRUE(ref->GetEvent()->IsSet());
    ASSERT_TRUE(table.ResetEvent(h));
    EXPECT_FALSE(table.IsEventSet(h).value());
  }
}

TEST_F(ObjectTableTest, EventOperationsRefuseOtherObjectsAndUnknownHandles) {
  bool& destroyed = NewFlag();
  const uint32_t owned = table.CreateHandle(std::make_unique<Tracked>(&destroyed), 0).value();
  const uint32_t event = NewEvent(true, false);
  // Closed before the cases run, so its value stands for a handle that no longer exists, while the
  // first handle is open but names something other than an event.
  ASSERT_TRUE(table.CloseHandle(event));
  struct Case {
    uint32_t handle;
    // The two failures differ: an open handle to the wrong kind of object gives kInvalidArgument,
    // an unknown handle kNotFound.
    ErrorCode kind;
  } cases[] = {{owned, ErrorCode::kInvalidArgument}, {event, ErrorCode::kNotFound}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.handle);
    auto set = table.SetEvent(c.handle);
    auto reset = table.ResetEvent(c.handle);
    auto query = table.IsEventSet(c.handle);
    ASSERT_FALSE(set);
    ASSERT_FALSE(reset);
    ASSERT_FALSE(query);
    EXPECT_EQ(set.error().kind(), c.kind);
    EXPECT_EQ(reset.error().kind(), c.kind);
    EXPECT_EQ(query.error().kind(), c.kind);
  }
}

TEST_F(ObjectTableTest, AnObjectLivesUntilItsLastHandleReferenceOrPinGoes) {
  // Each way of holding the object on its own must keep it alive after the handle closes.
  enum Holder { kDuplicate, kReference, kPin };
  for (Holder holder : {kDuplicate, kReference, kPin}) {
    SCOPED_TRACE(holder);
    bool& destroyed = NewFlag();
    // Created anew in each round with its own flag, so a death in one round cannot hide a failure
    // in the next.
    const uint32_t h = table.CreateHandle(std::make_unique<Tracked>(&destroyed), 0).value();
    uint32_t duplicate = 0;
    kernel::ObjectRef ref;
    kernel::KernelObject* pinned = nullptr;
    switch (holder) {
      case kDuplicate:
        duplicate = table.DuplicateHandle(h).value();
        EXPECT_NE(duplicate, h);
        // A duplicate is a new handle value for the same object, not a copy of the object.
        EXPECT_EQ(table.Lookup(duplicate).get(), table.Lookup(h).get());
        break;
      case kReference:
        ref = table.Lookup(h);
        break;
      case kPin:
        // ResolveObject returns a raw pointer whose pin must be given back with ReleaseObject;
        // unlike an ObjectRef, it does not release itself.
        pinned = table.ResolveObject(h);
        ASSERT_NE(pinned, nullptr);
        break;
    }
    ASSERT_TRUE(table.CloseHandle(h));
    // The original handle is gone, so the object can be alive here only through the holder chosen
    // for this round.
    EXPECT_FALSE(destroyed);
    switch (holder) {
      case kDuplicate:
        EXPECT_EQ(table.Lookup(duplicate)->GetXAMObject()->GetTag(), kernel::kTagEnumerator);
        ASSERT_TRUE(table.CloseHandle(duplicate));
        break;
      case kReference:
        EXPECT_EQ(ref->GetXAMObject()->GetTag(), kernel::kTagEnumerator);
        ref.reset();
        break;
      case kPin:
        EXPECT_EQ(pinned->GetXAMObject()->GetTag(), kernel::kTagEnumerator);
        table.ReleaseObject(pinned);
        break;
    }
    // Destruction happens within the last release, not at some later cleanup.
    EXPECT_TRUE(destroyed);
  }
}

TEST_F(ObjectTableTest, PinsAreCountedPerResolve) {
  bool& destroyed = NewFlag();
  const uint32_t h = table.CreateHandle(std::make_unique<Tracked>(&destroyed), 0).value();
  kernel::KernelObject* first = table.ResolveObject(h);
  kernel::KernelObject* second = table.ResolveObject(h);
  // Resolving twice gives the same pointer but two pins, so two releases are needed.
  ASSERT_EQ(first, second);
  ASSERT_TRUE(table.CloseHandle(h));
  table.ReleaseObject(first);
  EXPECT_FALSE(destroyed) << "one pin is still held";
  // A pointer without a pin is ignored, and does not take the remaining pin away.
  auto other = std::make_shared<HostObject>(ObjectType::kModule);
  // This object is alive but was never resolved through the table, so the call must change
  // nothing; the same holds for null.
  table.ReleaseObject(other.get());
  table.ReleaseObject(nullptr);
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(table.PinCount(), 1u);
  table.ReleaseObject(second);
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(table.PinCount(), 0u);
}

TEST_F(ObjectTableTest, ModuleOwnedBodyIsFreedWithItsObject) {
  // The body is guest memory allocated ahead of the object; CreateHandle then attaches it, and
  // from there on the object's lifetime decides when it is freed.
  const uint32_t body = table.AllocateObjectBody(0x40, 10, 1);
  ASSERT_NE(body, 0u);
  ASSERT_TRUE(memory.IsRangeCommitted(body, 0x40));
  for (uint32_t i = 0; i < 0x40; ++i) ASSERT_EQ(memory.membase()[body + i], 0) << "body not zero-filled";
  bool& destroyed = NewFlag();
  const uint32_t h = table.CreateHandle(std::make_unique<Tracked>(&destroyed, kernel::kTagSession), body).value();
  kernel::ObjectRef ref = table.Lookup(h);
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->GetType(), ObjectType::kModuleOwned);
  EXPECT_EQ(ref->GetBody(), body);
  EXPECT_EQ(ref->GetXAMObject()->GetTag(), kernel::kTagSession);
  // A module-owned object answers null for the parts that belong to other kinds.
  EXPECT_EQ(ref->GetEvent(), nullptr);
  EXPECT_EQ(ref->GetFile(), nullptr);
  ASSERT_TRUE(table.CloseHandle(h));
  EXPECT_TRUE(memory.IsRangeCommitted(body, 0x40)) << "the reference still holds the object";
  // This was the last holder. Dropping it destroys the object and releases its body in the same
  // step.
  ref.reset();
  EXPECT_TRUE(destroyed);
  EXPECT_FALSE(memory.IsCommitted(body));
}

TEST_F(ObjectTableTest, OnlyAnUnattachedBodyOfTheTableCanBeAttached) {
  const uint32_t body = table.AllocateObjectBody(0x20, 10, 1);
  // Comes straight from guest memory rather than from AllocateObjectBody, so the table has no
  // record of it.
  const uint32_t foreign = memory.Allocate(0x20, 16, 1);
  bool& first = NewFlag();
  bool& second = NewFlag();
  bool& third = NewFlag();
  // The handle is left open on purpose: the body stays attached, and the first object must survive
  // the failed attempts below.
  ASSERT_TRUE(table.CreateHandle(std::make_unique<Tracked>(&first), body));
  // Attaching the same body again, or memory the table did not hand out, fails and destroys
  // the object without touching the memory.
  auto again = table.CreateHandle(std::make_unique<Tracked>(&second), body);
  auto other = table.CreateHandle(std::make_unique<Tracked>(&third), foreign);
  ASSERT_FALSE(again);
  ASSERT_FALSE(other);
  EXPECT_EQ(again.error().kind(), ErrorCode::kInvalidArgument);
  // Ownership passes with the unique_ptr even when the call fails, so the rejected objects are
  // already dead here.
  EXPECT_TRUE(second);
  EXPECT_TRUE(third);
  EXPECT_FALSE(first);
  EXPECT_TRUE(memory.IsCommitted(body));
  EXPECT_TRUE(memory.IsCommitted(foreign));
  // A body of size 0 is refused with address 0.
  EXPECT_EQ(table.AllocateObjectBody(0, 10, 1), 0u);
}

TEST_F(ObjectTableTest, UnattachedBodiesGoWithTheTable) {
  uint32_t body = 0;
  {
    // A second table over the same guest memory, so the memory outlives it and can be asked
    // afterwards whether the body was freed.
    ObjectTable scratch(memory);
    body = scratch.AllocateObjectBody(0x100, 10, 1);
    ASSERT_TRUE(memory.IsCommitted(body));
  }
  EXPECT_FALSE(memory.IsCommitted(body));
}

TEST_F(ObjectTableTest, FileObjectsOwnTheirFile) {
  bool& destroyed = NewFlag();
  const uint32_t h =
      table.CreateFileHandle(std::make_unique<PathOnlyFile>("\\Device\\Content\\1\\a.bin", &destroyed)).value();
  kernel::ObjectRef ref = table.Lookup(h);
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->GetType(), ObjectType::kFile);
  ASSERT_NE(ref->GetFile(), nullptr);
  EXPECT_EQ(ref->GetFile()->GetPath(), "\\Device\\Content\\1\\a.bin");
  // Dropped before the handle, so closing the handle is what destroys the file object and with it
  // the file.
  ref.reset();
  ASSERT_TRUE(table.CloseHandle(h));
  EXPECT_TRUE(destroyed);
  // A handle without a file is refused instead of producing an empty file object.
  EXPECT_FALSE(table.CreateFileHandle(nullptr));
}

TEST_F(ObjectTableTest, ListObjectsShowsEveryOpenHandleWithItsObject) {
  bool& destroyed = NewFlag();
  const uint32_t event = NewEvent(true, false);
  const uint32_t owned = table.CreateHandle(std::make_unique<Tracked>(&destroyed), 0).value();
  const uint32_t module = table.Insert(std::make_shared<HostObject>(ObjectType::kModule)).value();
  // The duplicate must appear as an entry of its own, so the event is listed twice, under two
  // handles.
  const uint32_t duplicate = table.DuplicateHandle(event).value();
  const uint32_t closed = NewEvent(false, false);
  ASSERT_TRUE(table.CloseHandle(closed));

  std::vector<kernel::ObjectListing> listing = table.ListObjects();
  std::vector<std::pair<uint32_t, ObjectType>> seen;
  for (const auto& entry : listing) {
    ASSERT_TRUE(entry.object);
    // The listing holds references, which must point to the same objects as a fresh lookup.
    EXPECT_EQ(entry.object.get(), table.Lookup(entry.handle).get());
    seen.emplace_back(entry.handle, entry.object->GetType());
  }
  std::vector<std::pair<uint32_t, ObjectType>> expected = {
      {event, ObjectType::kEvent}, {owned, ObjectType::kModuleOwned},
      {module, ObjectType::kModule}, {duplicate, ObjectType::kEvent}};
  // Only the expected list is sorted, so the comparison also requires ListObjects to return its
  // entries by ascending handle.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen, expected);
}

// An object whose destructor closes another handle: the table must not hold its lock while
// objects die.
class ClosesAnother final : public kernel::IXAMObject {
 public:
  ClosesAnother(ObjectTable& table, uint32_t other) : table_(table), other_(other) {}
  // Runs while the table is letting go of this object. A table that still held its lock at this
  // point would deadlock on itself or break its own state.
  ~ClosesAnother() override { closed_ok = static_cast<bool>(table_.CloseHandle(other_)); }
  uint32_t GetTag() const override { return kernel::kTagSocket; }
  // Static, because the result is read after the object that set it is gone.
  static inline bool closed_ok = false;

 private:
  ObjectTable& table_;
  uint32_t other_;
};

TEST_F(ObjectTableTest, DyingObjectsMayUseTheTable) {
  for (int path = 0; path < 3; ++path) {
    SCOPED_TRACE(path);
    ClosesAnother::closed_ok = false;
    // Created first, as the dying object needs the handle it is to close.
    const uint32_t other = NewEvent(true, false);
    const uint32_t h = table.CreateHandle(std::make_unique<ClosesAnother>(table, other), 0).value();
    switch (path) {
      case 0:
        ASSERT_TRUE(table.CloseHandle(h));
        break;
      case 1: {
        // With a pin held, closing the handle does not destroy the object; its destructor runs
        // inside ReleaseObject instead, which makes this a path of its own.
        kernel::KernelObject* pinned = table.ResolveObject(h);
        ASSERT_TRUE(table.CloseHandle(h));
        table.ReleaseObject(pinned);
        break;
      }
      case 2:
        // Clear drops all handles, so the object dies in the middle of a bulk close.
        table.Clear();
        break;
    }
    // Clear closes `other` itself before the dying object gets to it.
    EXPECT_EQ(ClosesAnother::closed_ok, path != 2);
    // The other handle is gone on all three paths, whether the destructor or Clear closed it.
    EXPECT_FALSE(table.Lookup(other));
  }
}

TEST_F(ObjectTableTest, ClearClosesHandlesButKeepsPinnedObjects) {
  bool& pinned_destroyed = NewFlag();
  bool& other_destroyed = NewFlag();
  const uint32_t pinned_handle = table.CreateHandle(std::make_unique<Tracked>(&pinned_destroyed), 0).value();
  const uint32_t other = table.CreateHandle(std::make_unique<Tracked>(&other_destroyed), 0).value();
  kernel::KernelObject* pinned = table.ResolveObject(pinned_handle);
  table.Clear();
  // The pinned object is alive but has no handle any more, so it does not appear in the listing.
  EXPECT_TRUE(table.ListObjects().empty());
  EXPECT_FALSE(table.Lookup(other));
  EXPECT_TRUE(other_destroyed);
  EXPECT_FALSE(pinned_destroyed);
  // A pin taken before Clear is still good afterwards, and giving it back destroys the object.
  table.ReleaseObject(pinned);
  EXPECT_TRUE(pinned_destroyed);
}

// Objects whose death is recorded by number, for threads that look at them while others close.
class Numbered final : public kernel::IXAMObject {
 public:
  Numbered(std::vector<std::atomic<int>>& deaths, uint32_t number) : deaths_(deaths), number_(number) {}
  // Counts instead of setting a flag, so the end of the test can tell a missing destruction from a
  // double one.
  ~Numbered() override { deaths_[number_].fetch_add(1); }
  uint32_t GetTag() const override { return kernel::kTagSession; }
  uint32_t number() const { return number_; }

 private:
  std::vector<std::atomic<int>>& deaths_;
  const uint32_t number_;
};

TEST_F(ObjectTableTest, ConcurrentPinsLookupsAndClosesNeverSeeADeadObject) {
  constexpr uint32_t kMinObjects = 3000;
  constexpr uint32_t kObjects = 30000;  // at most, while no reader has pinned anything yet
  constexpr int kReaders = 3;
  constexpr size_t kLive = 8;  // handles open at once
  // Indexed by object number and sized for the largest possible count up front, because
  // destructors on several threads write into it and it must not move.
  std::vector<std::atomic<int>> deaths(kObjects);
  std::vector<std::atomic<uint32_t>> handles(kLive);
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::atomic<uint64_t> seen{0};

  // Every slot of `handles` holds an open handle before the readers start.
  uint32_t created = 0;
  for (; created < kLive; ++created) {
    // The slot index equals the object number here, which puts the oldest object in slot 0.
    handles[created].store(table.CreateHandle(std::make_unique<Numbered>(deaths, created), 0).value());
  }
  testkit::Latch started(kReaders);
  // The body shared by the three reader threads; the index shifts the slot at which each one
  // starts, so they spread over the open handles.
  auto reader = [&](int index) {
    started.count_down();
    for (uint64_t round = 0; !done.load(std::memory_order_relaxed) && round < 5'000'000; ++round) {
      // The writer may close this handle right after the load. An empty result from the table is
      // therefore normal; what must not happen is getting an object that has died.
      const uint32_t h = handles[(round + index) % kLive].load(std::memory_order_relaxed);
      // A pin, a nested pin, and a counted reference: each must show a live object.
      if (kernel::KernelObject* pinned = table.ResolveObject(h)) {
        // The cast holds because this test puts nothing but Numbered objects into the table.
        auto* object = static_cast<Numbered*>(pinned->GetXAMObject());
        if (deaths[object->number()].load() != 0) bad++;
        kernel::KernelObject* again = table.ResolveObject(h);
        // Null is allowed, since the handle may have been closed since the first pin. A different
        // object under the same value counts as a failure.
        if (again != nullptr && again != pinned) bad++;
        if (again != nullptr) table.ReleaseObject(again);
        // The nested pin is back, but the outer one still stands, so the object must still be
        // alive.
        if (deaths[object->number()].load() != 0) bad++;
        table.ReleaseObject(pinned);
        seen++;
      }
      if (kernel::ObjectRef ref = table.Lookup(h)) {
        // The reference lives to the end of the if statement and must cover this check in the same
        // way as a pin.
        auto* object = static_cast<Numbered*>(ref->GetXAMObject());
        if (deaths[object->number()].load() != 0) bad++;
      }
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) readers.emplace_back(reader, i);
  // The writer keeps kLive handles open, replacing the oldest each round, until the readers
  // have had their chance (bounded in count and time).
  started.wait();
  // Bounds the extra rounds below, in case the readers get no processor time for a while.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // At least 3000 objects are created. After that the loop goes on only while no reader has pinned
  // anything, and stops at 30000 objects or after two seconds.
  while (created < kObjects && (created < kMinObjects || (seen.load() == 0 && std::chrono::steady_clock::now() < deadline))) {
    const uint32_t h = table.CreateHandle(std::make_unique<Numbered>(deaths, created), 0).value();
    // The new handle is published before the old one is closed, so a slot always names an object
    // that was open at that moment. With 8 slots, object 8 replaces object 0, the oldest.
    const uint32_t old = handles[created % kLive].exchange(h);
    ++created;
    if (old != 0) {
      ASSERT_TRUE(table.CloseHandle(old));
    }
  }
  done = true;
  for (auto& t : readers) t.join();
  // After the readers are joined, the last 8 handles are closed here, so the totals below can be
  // exact.
  for (auto& h : handles) ASSERT_TRUE(table.CloseHandle(h.exchange(0)));

  EXPECT_EQ(bad.load(), 0) << "a pinned or referenced object was already destroyed";
  // Guards against a run in which no reader ever got a pin, which would leave the check for dead
  // objects without meaning.
  EXPECT_GT(seen.load(), 0u);
  EXPECT_EQ(table.PinCount(), 0u);
  EXPECT_EQ(table.GetHandleCount(), 0u);
  // Exactly one destruction per object: 0 would be a leak, 2 a double delete.
  for (uint32_t n = 0; n < created; ++n) ASSERT_EQ(deaths[n].load(), 1) << "object " << n;
}

// A pin taken on one thread may be given back on another.
TEST_F(ObjectTableTest, APinGivenBackOnAnotherThreadReleasesTheObject) {
  bool& destroyed = NewFlag();
  const uint32_t h = table.CreateHandle(std::make_unique<Tracked>(&destroyed), 0).value();
  kernel::KernelObject* pinned = table.ResolveObject(h);
  ASSERT_NE(pinned, nullptr);
  ASSERT_TRUE(table.CloseHandle(h));
  EXPECT_FALSE(destroyed);
  // Joined at once, so the release has finished and its write to the flag is visible to the checks
  // that follow.
  std::thread([&] { table.ReleaseObject(pinned); }).join();
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(table.PinCount(), 0u);
}

// Pins given back on another thread count one by one, whichever entries show them, and the
// entries that stood for them serve the pinning thread again.
TEST_F(ObjectTableTest, PinsGivenBackOnAnotherThreadCountOneByOne) {
  bool& destroyed = NewFlag();
  const uint32_t h = table.CreateHandle(std::make_unique<Tracked>(&destroyed), 0).value();
  kernel::KernelObject* pins[3] = {};
  // Three pins on one object, all taken on this thread while the handle is open.
  for (auto& pin : pins) pin = table.ResolveObject(h);
  ASSERT_NE(pins[0], nullptr);
  ASSERT_TRUE(table.CloseHandle(h));
  auto elsewhere = std::make_shared<HostObject>(ObjectType::kModule);
  std::thread([&] {
    // Two of the three pins go back from a thread that took none itself, so the table has to find
    // them among those of the first thread.
    table.ReleaseObject(pins[0]);
    table.ReleaseObject(pins[1]);
    table.ReleaseObject(elsewhere.get());  // no pin: ignored
  }).join();
  EXPECT_FALSE(destroyed) << "one pin is still held";
  EXPECT_EQ(table.PinCount(), 1u);
  table.ReleaseObject(pins[2]);
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(table.PinCount(), 0u);

  // Every entry of this thread is free for new pins, and each is given back on this thread.
  bool& second = NewFlag();
  const uint32_t other = table.CreateHandle(std::make_unique<Tracked>(&second), 0).value();
  std::vector<kernel::KernelObject*> more;
  // Eight pins on a single object: PinCount counts the pins, not the objects they hold.
  for (int i = 0; i < 8; ++i) more.push_back(table.ResolveObject(other));
  EXPECT_EQ(table.PinCount(), 8u);
  ASSERT_TRUE(table.CloseHandle(other));
  for (kernel::KernelObject* pin : more) {
    // Checked ahead of each release, so the object must survive the first seven and die with the
    // eighth.
    EXPECT_FALSE(second);
    table.ReleaseObject(pin);
  }
  EXPECT_TRUE(second);
  EXPECT_EQ(table.PinCount(), 0u);
}

// More pins at once than a thread keeps in its own record still count one by one.
TEST_F(ObjectTableTest, ManyPinsOnOneThreadAreEachCounted) {
  bool& destroyed = NewFlag();
  const uint32_t h = table.CreateHandle(std::make_unique<Tracked>(&destroyed), 0).value();
  std::vector<kernel::KernelObject*> pins;
  // All 20 resolves happen before the handle closes, because a closed handle can no longer be
  // resolved.
  for (int i = 0; i < 20; ++i) pins.push_back(table.ResolveObject(h));
  ASSERT_TRUE(table.CloseHandle(h));
  EXPECT_EQ(table.PinCount(), 20u);
  // Stops one short of the end: 19 pins go back and the last is kept, so the checks below see one
  // pin and a living object.
  for (size_t i = 0; i + 1 < pins.size(); ++i) table.ReleaseObject(pins[i]);
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(table.PinCount(), 1u);
  table.ReleaseObject(pins.back());
  EXPECT_TRUE(destroyed);
}

}  // namespace
}  // namespace orb::refhost
