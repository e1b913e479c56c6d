// Notification listeners: filtering by area mask and version, dequeue order, listener
// lifetime in the object table, the broadcast record, and concurrent use.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "refhost/guest_memory.h"
#include "refhost/notification_broadcaster.h"
#include "refhost/object_table.h"

namespace orb::refhost {
namespace {

using Queue = std::vector<Notification>;

// Fixture with a real object table and broadcaster. The members are declared in the order they
// depend on each other, so destruction runs backwards: the broadcaster goes before the table it
// refers to, and the table before its memory.
class NotificationTest : public ::testing::Test {
 protected:
  // A failed creation is reported here and yields 0, so the callers need no check of their own.
  uint32_t NewListener(uint64_t mask, uint32_t max_version) {
    auto handle = broadcaster.CreateListener(mask, max_version);
    EXPECT_TRUE(handle) << handle.error().message;
    return handle.value_or(0);
  }
  // The reference taken here ends on return, so the pointer stays usable only while the handle or
  // another reference keeps the listener alive. A handle that the table does not know gives null.
  kernel::INotificationListener* ListenerOf(uint32_t handle) {
    kernel::ObjectRef ref = objects.Lookup(handle);
    return ref ? ref->GetListener() : nullptr;
  }
  // Empties the queue oldest first. The handle must be open, as the looked-up listener is used
  // without a null check.
  Queue Drain(uint32_t handle) {
    Queue out;
    Notification n;
    while (ListenerOf(handle)->DequeueNext(&n.id, &n.parameter)) out.push_back(n);
    return out;
  }

  GuestMemory memory;
  ObjectTable objects{memory};
  NotificationBroadcaster broadcaster{objects};
};

TEST_F(NotificationTest, ListenersTakeTheirAreasUpToTheirVersion) {
  // Ids: (area << 25) | (version << 16) | number.
  constexpr uint32_t kSysUi = 0x00000009;          // area 0, version 0
  constexpr uint32_t kArea0Version2 = 0x00020001;  // area 0, version 2
  constexpr uint32_t kMedia = 0x0A000001;          // area 5, version 0
  // Area 5 is 5 << 25 = 0x0A000000, version 3 is 3 << 16 = 0x00030000, and the number is 2.
  constexpr uint32_t kArea5Version3 = 0x0A030002;  // area 5, version 3
  constexpr uint32_t kArea63 = 0x7E000004;         // area 63, version 0
  // The version field has nine bits: 511 << 16 is 0x01FF0000, which together with area 1,
  // 0x02000000, gives 0x03FF0000.
  constexpr uint32_t kArea1Version511 = 0x03FF0000;  // area 1, version 511
  const uint32_t ids[] = {kSysUi, kArea0Version2, kMedia, kArea5Version3, kArea63, kArea1Version511};

  struct Case {
    const char* name;
    // Bit n selects area n, so 0x21 takes areas 0 and 5. A notification must also have a version
    // no higher than max_version.
    uint64_t mask;
    uint32_t max_version;
    Queue expected;
  } cases[] = {
      {"area 0, version 0", 0x1, 0, {{kSysUi, 0}}},
      {"area 0, version 10", 0x1, 10, {{kSysUi, 0}, {kArea0Version2, 1}}},
      {"area 5, version 2", 1ull << 5, 2, {{kMedia, 2}}},
      {"areas 0 and 5, version 3", 0x21, 3, {{kSysUi, 0}, {kArea0Version2, 1}, {kMedia, 2}, {kArea5Version3, 3}}},
      {"area 63", 1ull << 63, 0, {{kArea63, 4}}},
      {"area 1 at the version limit", 0x2, 511, {{kArea1Version511, 5}}},
      {"no area", 0, 10, {}},
  };
  std::vector<uint32_t> handles;
  // All listeners exist before the first broadcast and have queues of their own, so draining one
  // leaves the others complete.
  for (const Case& c : cases) handles.push_back(NewListener(c.mask, c.max_version));
  // The parameter is the index into ids, which lets the expected queues tell which broadcast
  // arrived.
  for (uint32_t i = 0; i < std::size(ids); ++i) broadcaster.Broadcast(ids[i], i);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(Drain(handles[i]), cases[i].expected);
  }
}

TEST_F(NotificationTest, DequeueMatchingTakesTheOldestOfThatIdOnly) {
  const uint32_t h = NewListener(~0ull, 10);
  kernel::INotificationListener* listener = ListenerOf(h);
  ASSERT_NE(listener, nullptr);
  broadcaster.Broadcast(0xA, 1);
  broadcaster.Broadcast(0x9, 1);
  broadcaster.Broadcast(0x9, 2);
  broadcaster.Broadcast(0x12, 0);

  uint32_t parameter = 0xFFFFFFFF;
  // The match lies behind an older entry with id 0xA, which has to stay queued; of the two entries
  // with id 0x9, the one with parameter 1 came first.
  ASSERT_TRUE(listener->DequeueMatching(0x9, &parameter));
  EXPECT_EQ(parameter, 1u);
  parameter = 0xFFFFFFFF;
  EXPECT_FALSE(listener->DequeueMatching(0x0A000001, &parameter));
  EXPECT_EQ(parameter, 0xFFFFFFFFu) << "a failed dequeue writes nothing";
  EXPECT_EQ(listener->GetQueuedCount(), 3u);
  EXPECT_EQ(Drain(h), (Queue{{0xA, 1}, {0x9, 2}, {0x12, 0}}));
  EXPECT_FALSE(listener->DequeueMatching(0x9, &parameter));
}

TEST_F(NotificationTest, AListenerLivesWithItsHandleOrReference) {
  const uint32_t kept = NewListener(1, 0);
  const uint32_t closed = NewListener(1, 0);
  const uint32_t referenced = NewListener(1, 0);
  // Taken while the handle is still open; from here on this reference alone can keep the listener
  // alive once the handle closes.
  kernel::ObjectRef ref = objects.Lookup(referenced);
  EXPECT_EQ(ref->GetType(), kernel::ObjectType::kListener);
  EXPECT_EQ(broadcaster.ListenerCount(), 3u);
  ASSERT_TRUE(objects.CloseHandle(closed));
  ASSERT_TRUE(objects.CloseHandle(referenced));
  // Two remain: the one whose handle is open and the one held by the reference.
  EXPECT_EQ(broadcaster.ListenerCount(), 2u);

  broadcaster.Broadcast(0x9, 7);
  EXPECT_EQ(Drain(kept), (Queue{{0x9, 7}}));
  uint32_t parameter = 0;
  ASSERT_TRUE(ref->GetListener()->DequeueMatching(0x9, &parameter)) << "the reference keeps it listening";
  EXPECT_EQ(parameter, 7u);
  ref.reset();
  EXPECT_EQ(broadcaster.ListenerCount(), 1u);
  broadcaster.Broadcast(0x9, 8);  // must not reach the dead listeners
  EXPECT_EQ(Drain(kept), (Queue{{0x9, 8}}));
}

TEST_F(NotificationTest, EveryBroadcastIsRecordedInOrder) {
  NewListener(1, 0);
  broadcaster.Broadcast(0x9, 1);
  broadcaster.Broadcast(0x0A000001, 2);  // taken by no listener, recorded all the same
  broadcaster.Broadcast(0x9, 0);
  using Record = std::vector<std::pair<uint32_t, uint32_t>>;
  EXPECT_EQ(broadcaster.Broadcasts(), (Record{{0x9, 1}, {0x0A000001, 2}, {0x9, 0}}));
  // Clearing drops the record so far and does not stop recording, as the next broadcast shows.
  broadcaster.ClearBroadcasts();
  broadcaster.Broadcast(0x12, 0);
  EXPECT_EQ(broadcaster.Broadcasts(), (Record{{0x12, 0}}));
}

// Producers broadcast numbered notifications while consumers take them and listeners come and
// go: each consumer sees every producer's notifications, in that producer's order.
TEST_F(NotificationTest, ConcurrentBroadcastsKeepEachProducersOrder) {
  constexpr uint32_t kProducers = 4;
  constexpr uint32_t kPerProducer = 2000;
  const uint32_t consumers[] = {NewListener(1, 0), NewListener(1, 0)};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (uint32_t p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      // The producer goes into the top 8 bits and its running number into the lower 24: item 5 of
      // producer 2 is 0x02000005. With 2000 items the number never reaches the producer bits.
      for (uint32_t i = 0; i < kPerProducer; ++i) broadcaster.Broadcast(0x9, (p << 24) | i);
    });
  }
  // Added after the producers, so threads[0] to threads[3] are producers and threads.back() is
  // this one; the joins below rely on that.
  threads.emplace_back([&] {  // listener churn
    while (!done) {
      const uint32_t h = NewListener(1, 0);
      (void)objects.CloseHandle(h);
    }
  });
  std::vector<std::vector<uint32_t>> received(std::size(consumers));
  std::vector<std::thread> readers;
  for (size_t c = 0; c < std::size(consumers); ++c) {
    readers.emplace_back([&, c] {
      // One reference is held for the whole loop, so the listener pointer stays valid throughout.
      kernel::ObjectRef ref = objects.Lookup(consumers[c]);
      uint32_t parameter = 0;
      // Both consumers receive all notifications, not a share of them: 4 * 2000 = 8000 each.
      while (received[c].size() < kProducers * kPerProducer) {
        if (ref->GetListener()->DequeueMatching(0x9, &parameter)) {
          received[c].push_back(parameter);
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  for (uint32_t p = 0; p < kProducers; ++p) threads[p].join();
  for (auto& reader : readers) reader.join();
  // Set after the producers and readers have finished, so listeners keep coming and going during
  // the whole exchange.
  done = true;
  threads.back().join();
  for (size_t c = 0; c < std::size(consumers); ++c) {
    SCOPED_TRACE(c);
    // The number expected next from each producer. Producers may interleave freely, but a gap, a
    // repeat or a swap within one of them breaks the match.
    std::vector<uint32_t> next(kProducers, 0);
    for (uint32_t value : received[c]) {
      const uint32_t p = value >> 24;
      ASSERT_LT(p, kProducers);
      ASSERT_EQ(value & 0xFFFFFF, next[p]) << "producer " << p << " out of order";
      ++next[p];
    }
  }
  // A broadcast is recorded once however many listeners take it, so two consumers do not double
  // the count.
  EXPECT_EQ(broadcaster.Broadcasts().size(), size_t{kProducers} * kPerProducer);
}

}  // namespace
}  // namespace orb::refhost
