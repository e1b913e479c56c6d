// Guest threads: creation from the guest function table, per-thread state, waits on events
// and threads (any, all, timeouts), and stopping a thread out of whatever it waits in.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/event.h"
#include "base/socket.h"
#include "base/thread_stop.h"
#include "refhost/guest_memory.h"
#include "refhost/object_table.h"
#include "refhost/thread_registry.h"
#include "testkit/sync.h"

namespace orb::refhost {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Status of a wait that ran out of time. It cannot be confused with the small values of a
// satisfied wait, which are 0 or, for an "any" wait, the index of the handle that ended it.
constexpr uint32_t kTimeout = 0x102;
// 50,000,000 units of 100 ns are 5 s. It serves as an upper bound for waits that should end much
// sooner, so a thread that never ends fails the test instead of hanging it.
constexpr int64_t kFiveSeconds = -50'000'000;  // relative, 100-ns units

// One millisecond is 10,000 units of 100 ns, and the minus sign marks the time as relative: 40 ms
// becomes -400,000. A positive value would be read as an absolute system time.
int64_t RelativeTicks(std::chrono::milliseconds ms) { return -ms.count() * 10'000; }

// Gives each test its own memory, object table and registry, so handles and threads do not carry
// over between tests. Guest functions usually capture locals of the test body by reference, and
// those are gone before the fixture is torn down, so a test has to see its threads end before it
// returns.
class ThreadRegistryTest : public ::testing::Test {
 protected:
  // A destructor body runs before the members are destroyed, so threads still blocked here are
  // stopped while the objects and memory they use exist.
  ~ThreadRegistryTest() override { registry.StopAll(); }

  uint32_t NewEvent(bool manual, bool initial) { return objects.CreateEvent(manual, initial).value(); }
  // The lookup result is dereferenced unchecked, so the handle must be open and belong to an
  // event.
  platform::Event& EventOf(uint32_t handle) { return *objects.Lookup(handle)->GetEvent(); }
  kernel::IWaitService& waits() { return registry.WaitService(); }

  // A null timeout means no limit: only a signal or a stop request ends this wait.
  uint32_t WaitForever(uint32_t handle) { return waits().WaitForHandle(handle, 3, 1, false, nullptr); }
  // The timeout goes by pointer to this call's own copy. Zero polls, negative is relative and
  // positive is absolute.
  uint32_t WaitOne(uint32_t handle, int64_t timeout) { return waits().WaitForHandle(handle, 3, 1, false, &timeout); }
  // Type 0 waits for all handles and type 1 for any of them; for type 1 the status is the index of
  // the handle that was taken, so {a, b} with only b set gives 1.
  uint32_t WaitMany(std::vector<uint32_t> handles, uint32_t type, int64_t timeout) {
    return waits().WaitForHandles(handles, type, 3, 1, false, &timeout);
  }

  // Starts a guest thread running `fn` with r3 = parameter.
  uint32_t Spawn(GuestFunction fn, uint32_t parameter = 0) {
    // Registering yields the guest address that CreateThread takes as its start, so a host lambda
    // can be run like a guest function.
    const uint32_t start = registry.RegisterGuestFunction(std::move(fn));
    auto handle = registry.CreateThread(start, parameter);
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failure is recorded here
    // and the caller goes on with handle 0, which names no thread.
    EXPECT_TRUE(handle) << handle.error().message;
    return handle.value_or(0);
  }

  // Order matters: the registry is built from the other two and the table from the memory. Members
  // are destroyed in reverse, so the registry goes first and the memory last.
  GuestMemory memory;
  ObjectTable objects{memory};
  ThreadRegistry registry{memory, objects};
};

// Two threads share one start address and differ only in r3, which shows that the parameter,
// context, stack and host thread belong to each thread and not to the function.
TEST_F(ThreadRegistryTest, CreatedThreadRunsItsGuestFunctionOnItsOwnContext) {
  struct Seen {
    uint64_t r3 = 0;
    bool own_context = false;
    bool stack_committed = false;
    bool membase = false;
    bool title_thread = false;
    std::thread::id host;
  };
  // Each thread writes only its own slot, and the test reads them after both thread handles are
  // signalled, so no lock is needed.
  Seen seen[2];
  const uint32_t start = registry.RegisterGuestFunction([&](xam::GuestContext& context, uint8_t* membase) -> uint32_t {
    auto* self = static_cast<GuestThread*>(registry.CurrentThread());
    // The parameter picks the slot: 0x11111111 goes to slot 0, the other value to slot 1.
    Seen& s = seen[context.r3 == 0x11111111 ? 0 : 1];
    s.r3 = context.r3;
    s.own_context = self != nullptr && &self->context() == &context && context.stop_flag != nullptr;
    // The caller's parameter area (r1 + 0x50 .. r1 + 0x60) lies in the thread's stack.
    s.stack_committed = memory.IsRangeCommitted(static_cast<uint32_t>(context.r1), 0x60) &&
                        context.r1 >= self->stack_base() && context.r1 + 0x60 <= self->stack_base() + self->stack_size();
    s.membase = membase == memory.membase();
    s.title_thread = self != nullptr && self->IsTitleThread();
    s.host = std::this_thread::get_id();
    // The return value becomes the exit code. Flipping the low 16 bits makes it differ per thread
    // and from the parameter: 0x11111111 gives 0x1111EEEE and 0x22222222 gives 0x2222DDDD.
    return static_cast<uint32_t>(context.r3) ^ 0xFFFF;
  });
  const uint32_t first = registry.CreateThread(start, 0x11111111).value();
  const uint32_t second = registry.CreateThread(start, 0x22222222).value();
  EXPECT_NE(first, second);
  // Thread handles are signalled when the threads end.
  ASSERT_EQ(WaitMany({first, second}, 0, kFiveSeconds), 0u);
  EXPECT_EQ(objects.Lookup(first)->GetType(), kernel::ObjectType::kThread);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].r3, i == 0 ? 0x11111111u : 0x22222222u);
    EXPECT_TRUE(seen[i].own_context);
    EXPECT_TRUE(seen[i].stack_committed);
    EXPECT_TRUE(seen[i].membase);
    EXPECT_TRUE(seen[i].title_thread);
    EXPECT_NE(seen[i].host, std::this_thread::get_id());
  }
  EXPECT_NE(seen[0].host, seen[1].host);
  EXPECT_EQ(registry.FindThread(first)->exit_code(), 0x1111EEEEu);
  EXPECT_EQ(registry.FindThread(second)->exit_code(), 0x2222DDDDu);
  EXPECT_TRUE(registry.FindThread(first)->finished());
  // The count covers running threads only, while FindThread above still finds the finished ones
  // through their handles.
  EXPECT_EQ(registry.GetThreadCount(), 0u);

  // Only one function is registered, so an address 100 strides further on has none behind it and
  // creation reports an error instead of starting a thread.
  auto unknown = registry.CreateThread(start + ThreadRegistry::kFunctionStride * 100, 0);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), ErrorCode::kNotFound);
}

// The adopted thread holds 5 while the new one starts at 0 and sets 1168. Reading 5 again at the
// end shows that neither value leaked into the other thread.
TEST_F(ThreadRegistryTest, LastErrorBelongsToEachThread) {
  GuestThread& main = registry.AdoptCurrentThread("main");
  main.SetLastError(5);
  // The start values differ from the expected 0 and 1168, so the checks cannot pass if the guest
  // function never ran.
  std::atomic<uint32_t> initial{0xFFFFFFFF}, after{0};
  const uint32_t h = Spawn([&](xam::GuestContext&, uint8_t*) -> uint32_t {
    kernel::IGuestThread* self = registry.CurrentThread();
    initial = self->GetLastError();
    self->SetLastError(1168);
    after = self->GetLastError();
    return 0;
  });
  ASSERT_EQ(WaitOne(h, kFiveSeconds), 0u);
  EXPECT_EQ(initial, 0u);
  EXPECT_EQ(after, 1168u);
  EXPECT_EQ(registry.CurrentThread()->GetLastError(), 5u);
  registry.ReleaseCurrentThread();
}

TEST_F(ThreadRegistryTest, AdoptedThreadHasAStopFlagAHandleAndAStack) {
  std::atomic<bool> on_plain_thread_null{false};
  // A host thread that the registry neither created nor adopted has no guest thread, which is why
  // the test thread also starts with null.
  std::thread([&] { on_plain_thread_null = registry.CurrentThread() == nullptr; }).join();
  EXPECT_TRUE(on_plain_thread_null);
  ASSERT_EQ(registry.CurrentThread(), nullptr);

  GuestThread& thread = registry.AdoptCurrentThread("title main");
  // Adopting twice from the same host thread returns the existing object and does not create a
  // second one.
  EXPECT_EQ(&registry.AdoptCurrentThread("again"), &thread);
  EXPECT_EQ(registry.CurrentThread(), &thread);
  EXPECT_TRUE(memory.IsRangeCommitted(static_cast<uint32_t>(thread.context().r1) + 0x50, 0x10));
  const uint32_t handle = thread.GetHandle();
  ASSERT_TRUE(objects.Lookup(handle));
  EXPECT_EQ(registry.ListThreads(), std::vector<uint32_t>{handle});

  ASSERT_NE(thread.context().stop_flag, nullptr);
  thread.RequestStop();
  // Only bit 0 is checked as the stop request, so the test says nothing of the other bits in the
  // flag.
  EXPECT_EQ(*thread.context().stop_flag & 1, 1);
  // The request stays pending until cleared, so even a delay this short throws. Without ClearStop
  // the later Delay(1) would throw as well.
  EXPECT_THROW(registry.Delay(1), ThreadStop);
  thread.ClearStop();
  EXPECT_EQ(*thread.context().stop_flag & 1, 0);
  registry.Delay(1);

  registry.ReleaseCurrentThread();
  EXPECT_EQ(registry.CurrentThread(), nullptr);
  // Releasing an adopted thread also removes its handle from the table, unlike a created thread,
  // which can still be looked up after it ends.
  EXPECT_FALSE(objects.Lookup(handle));
  EXPECT_EQ(registry.GetThreadCount(), 0u);
}

// Each row gives the events, the kind of wait, its status and which events are still set
// afterwards. A manual event stays set when taken and an auto event is cleared, so set_after shows
// what the wait consumed. In "no partial take" the auto event at index 0 is signalled but stays
// set, because its partner is missing.
TEST_F(ThreadRegistryTest, WaitAnyAndWaitAllTakeWhatTheySay) {
  struct Ev {
    bool manual;
    bool initial;
  };
  constexpr Ev kAutoOff{false, false}, kAutoOn{false, true}, kManualOn{true, true};
  struct Case {
    const char* name;
    std::vector<Ev> events;
    uint32_t wait_type;
    uint32_t status;
    std::vector<bool> set_after;
  } cases[] = {
      {"any: the first signalled one", {kAutoOff, kAutoOn}, 1, 1, {false, false}},
      {"any: only the first is taken", {kManualOn, kAutoOn}, 1, 0, {true, true}},
      {"any: an auto event is taken", {kAutoOn, kManualOn}, 1, 0, {false, true}},
      {"all: one missing, nothing taken", {kManualOn, kAutoOff}, 0, kTimeout, {true, false}},
      {"all: no partial take", {kAutoOn, kAutoOff}, 0, kTimeout, {true, false}},
      {"all: every one taken", {kManualOn, kAutoOn}, 0, 0, {true, false}},
      {"any: none", {kAutoOff}, 1, kTimeout, {false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint32_t> handles;
    for (const Ev& e : c.events) handles.push_back(NewEvent(e.manual, e.initial));
    // A zero timeout makes each case a poll: the events already have their final state, so nothing
    // is gained by blocking.
    EXPECT_EQ(WaitMany(handles, c.wait_type, 0), c.status);
    for (size_t i = 0; i < handles.size(); ++i) EXPECT_EQ(EventOf(handles[i]).IsSet(), c.set_after[i]) << i;
  }
}

// Bad requests must return their own status even when a signalled event is in the list. In the
// "closed handle" row the first event could satisfy an "any" wait at once, yet the closed second
// handle decides the result. A repeated handle is refused for "all" but accepted for "any", so the
// 65-handle row fails because of its count, not its repeats.
TEST_F(ThreadRegistryTest, WaitsRefuseBadRequests) {
  const uint32_t event = NewEvent(true, true);
  const uint32_t closed = NewEvent(true, true);
  ASSERT_TRUE(objects.CloseHandle(closed));
  // An open handle to an object that cannot be waited on, which must be told apart from a closed
  // handle.
  const uint32_t module = objects.Insert(std::make_shared<HostObject>(kernel::ObjectType::kModule)).value();
  struct Case {
    const char* name;
    std::vector<uint32_t> handles;
    uint32_t wait_type;
    uint32_t status;
  } cases[] = {
      {"closed handle", {event, closed}, 1, 0xC0000008},
      {"not waitable", {module}, 1, 0xC0000024},
      {"all with a handle twice", {event, event}, 0, 0xC0000030},
      {"any with a handle twice", {event, event}, 1, 0},
      {"unknown wait type", {event}, 2, 0xC000000D},
      {"no handles", {}, 1, 0xC000000D},
      {"65 handles", std::vector<uint32_t>(65, event), 1, 0xC000000D},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WaitMany(c.handles, c.wait_type, 0), c.status);
  }
  EXPECT_EQ(WaitOne(closed, 0), 0xC0000008u);
  EXPECT_EQ(WaitOne(module, 0), 0xC0000024u);
}

TEST_F(ThreadRegistryTest, TimeoutsRelativeAbsoluteAndImmediate) {
  // Nobody sets this event, so only the timeout can end the waits below.
  const uint32_t event = NewEvent(false, false);
  // System time in 100-ns units, the scale of absolute timeouts: adding 400,000 means 40 ms ahead,
  // subtracting 10,000,000 means one second ago.
  const auto now_filetime = [] { return static_cast<int64_t>(orb::Clock::QueryHostSystemTime()); };
  struct Case {
    const char* name;
    // A function and not a value, so that an absolute time is worked out just before its wait and
    // not when the table is built, when earlier rows could use it up.
    std::function<int64_t()> timeout;
    // The lower bounds sit a little under 40 ms. Elapsed time is read from the steady clock while
    // an absolute timeout refers to the system clock, so the two need not agree exactly.
    std::chrono::milliseconds at_least;
    std::chrono::milliseconds at_most;
  } cases[] = {
      {"relative 40 ms", [] { return RelativeTicks(40ms); }, 38ms, 2000ms},
      {"absolute now + 40 ms", [&] { return now_filetime() + 400'000; }, 30ms, 2000ms},
      {"absolute in the past", [&] { return now_filetime() - 10'000'000; }, 0ms, 500ms},
      {"zero", [] { return int64_t{0}; }, 0ms, 500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool many : {false, true}) {
      const auto begin = SteadyClock::now();
      const int64_t timeout = c.timeout();
      const uint32_t status = many ? WaitMany({event}, 1, timeout) : WaitOne(event, timeout);
      const auto elapsed = SteadyClock::now() - begin;
      EXPECT_EQ(status, kTimeout) << many;
      EXPECT_GE(elapsed, c.at_least) << many;
      EXPECT_LE(elapsed, c.at_most) << many;
    }
  }
  const auto begin = SteadyClock::now();
  // This timeout is in milliseconds, whereas Delay below takes microseconds: 20,000 is 20 ms.
  // Neither uses the 100-ns units of the handle waits.
  EXPECT_FALSE(waits().WaitForEvent(EventOf(event), 25));
  EXPECT_GE(SteadyClock::now() - begin, 24ms);
  const auto delay_begin = SteadyClock::now();
  registry.Delay(20'000);
  EXPECT_GE(SteadyClock::now() - delay_begin, 20ms);
}

TEST_F(ThreadRegistryTest, SignalsFromAnotherThreadEndInfiniteWaits) {
  const uint32_t a = NewEvent(false, false);
  const uint32_t b = NewEvent(false, false);
  struct Case {
    const char* name;
    std::function<uint32_t()> wait;
    std::vector<uint32_t> set;
    uint32_t status;
  } cases[] = {
      {"one handle", [&] { return WaitForever(b); }, {b}, 0},
      {"any", [&] { return waits().WaitForHandles(std::vector{a, b}, 1, 0, 0, false, nullptr); }, {b}, 1},
      {"all", [&] { return waits().WaitForHandles(std::vector{a, b}, 0, 0, 0, false, nullptr); }, {a, b}, 0},
  };
  // The cases share both auto-reset events, so each wait must consume what was set; a signal left
  // over would end the next case too early.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto waited = std::async(std::launch::async, c.wait);
    for (uint32_t h : c.set) {
      // Checked before every signal. For "all", the second pass runs with a already set and shows
      // that one event of two does not end the wait.
      EXPECT_EQ(waited.wait_for(15ms), std::future_status::timeout) << "the wait ended before its last signal";
      ASSERT_TRUE(objects.SetEvent(h));
    }
    ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waited.get(), c.status);
    // Auto-reset events were taken by the wait.
    EXPECT_FALSE(EventOf(a).IsSet());
    EXPECT_FALSE(EventOf(b).IsSet());
  }
}

TEST_F(ThreadRegistryTest, OneSetOfAnAutoEventReleasesOneWaiter) {
  const uint32_t event = NewEvent(false, false);
  // The parameter selects the wait path, so a single-handle and a multi-handle waiter compete for
  // the same event. Both return 0 on success, the second because the event has index 0.
  GuestFunction waiter = [&](xam::GuestContext& context, uint8_t*) -> uint32_t {
    std::vector<uint32_t> handles{event};
    return context.r3 == 0 ? WaitOne(event, kFiveSeconds) : WaitMany(handles, 1, kFiveSeconds);
  };
  const uint32_t threads[] = {Spawn(waiter, 0), Spawn(waiter, 1)};
  // It does not matter whether the waiters are blocked yet: an auto event stays set until one of
  // them takes it.
  ASSERT_TRUE(objects.SetEvent(event));
  // One waiter ends; the other goes on waiting until the event is set again.
  const uint32_t ended = WaitMany({threads[0], threads[1]}, 1, kFiveSeconds);
  // The status is the index of the thread that ended. The check also rules out a timeout or an
  // error before the value is used as an index.
  ASSERT_LT(ended, 2u);
  EXPECT_EQ(WaitOne(threads[1 - ended], RelativeTicks(20ms)), kTimeout) << "one set released both waiters";
  EXPECT_FALSE(EventOf(event).IsSet());
  ASSERT_TRUE(objects.SetEvent(event));
  // Waiting for both again works because the thread that ended first stays signalled.
  ASSERT_EQ(WaitMany({threads[0], threads[1]}, 0, kFiveSeconds), 0u);
  EXPECT_EQ(registry.FindThread(threads[0])->exit_code(), 0u);
  EXPECT_EQ(registry.FindThread(threads[1])->exit_code(), 0u);
}

TEST_F(ThreadRegistryTest, WaitingOnAThreadWaitsForItsEnd) {
  const uint32_t go = NewEvent(true, false);
  const uint32_t worker = Spawn([&](xam::GuestContext&, uint8_t*) -> uint32_t { return WaitForever(go); });
  EXPECT_EQ(WaitOne(worker, RelativeTicks(30ms)), kTimeout);
  // Unlike the handle wait above, which returns a timeout status, a join that runs out of time
  // reports an error. Its limit is in milliseconds.
  auto joined = registry.JoinThread(worker, 10);
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().kind(), ErrorCode::kTimeout);
  ASSERT_TRUE(objects.SetEvent(go));
  EXPECT_EQ(WaitOne(worker, kFiveSeconds), 0u);
  EXPECT_EQ(WaitOne(worker, 0), 0u) << "an ended thread stays signalled";
  EXPECT_TRUE(registry.JoinThread(worker, 0));
  // The exit code is the worker's own return value, here the 0 from its wait on the event.
  EXPECT_EQ(registry.FindThread(worker)->exit_code(), 0u);
}

// Each way a guest thread can block must end with orb::ThreadStop soon after the thread is
// stopped, whether the stop comes through the registry or the thread itself.
TEST_F(ThreadRegistryTest, StoppingAThreadEndsItsWaitWithThreadStop) {
  // Stays unset throughout the test, so a blocked thread can leave its wait only through a stop.
  const uint32_t never = NewEvent(true, false);
  const uint32_t other = NewEvent(false, false);
  platform::Socket quiet = platform::Socket::Create(2, 2, 17);  // nothing ever arrives
  ASSERT_EQ(platform::SocketPrepare(quiet.native(), &EventOf(never)), 0);
  platform::SocketWait quiet_wait{quiet.native(), &EventOf(never), platform::kSocketReadable};
  struct Case {
    const char* name;
    std::function<void()> block;
  } cases[] = {
      {"WaitForHandle", [&] { WaitForever(never); }},
      {"WaitForHandles any", [&] { waits().WaitForHandles(std::vector{never, other}, 1, 0, 0, true, nullptr); }},
      {"WaitForHandles all", [&] { waits().WaitForHandles(std::vector{never, other}, 0, 0, 0, true, nullptr); }},
      {"WaitForEvent", [&] { waits().WaitForEvent(EventOf(never), -1); }},
      {"Delay", [&] { registry.Delay(60'000'000); }},
      {"WaitForSockets", [&] { waits().WaitForSockets(std::span(&quiet_wait, 1), -1); }},
  };
  for (const Case& c : cases) {
    for (bool through_registry : {true, false}) {
      SCOPED_TRACE(testing::Message() << c.name << (through_registry ? " via StopThread" : " via RequestStop"));
      // A new latch for each run tells the test that the guest function was entered. It counts
      // down before the blocking call, so the 20 ms wait further on is still needed to show that
      // the thread is really held there.
      testkit::Latch entered(1);
      std::atomic<bool> saw_stop{false};
      const uint32_t h = Spawn([&](xam::GuestContext&, uint8_t*) -> uint32_t {
        entered.count_down();
        try {
          c.block();
        } catch (const ThreadStop&) {
          saw_stop = true;
          // The exception has to travel on out of the guest function: a thread that swallowed it
          // would return normally and get an exit code.
          throw;
        }
        // Reached only if the blocking call returns without throwing; saw_stop would then stay
        // false and the exit code would be set, failing both checks.
        return 1;
      });
      entered.wait();
      ASSERT_EQ(WaitOne(h, RelativeTicks(20ms)), kTimeout) << "the thread did not block";
      const auto begin = SteadyClock::now();
      if (through_registry) {
        ASSERT_TRUE(registry.StopThread(h));
      } else {
        registry.FindThread(h)->RequestStop();
      }
      ASSERT_EQ(WaitOne(h, kFiveSeconds), 0u);
      // The bound is far below the 60 s delay in the table, so a wait that merely ran out cannot
      // pass as one that was stopped.
      EXPECT_LT(SteadyClock::now() - begin, 250ms);
      EXPECT_TRUE(saw_stop);
      EXPECT_FALSE(registry.FindThread(h)->exit_code()) << "a stopped thread has no exit code";
    }
  }
}

// The results seen here are 0 when a socket is ready or the event is set, 2 when time runs out and
// 4 when the wait fails. The order counts: the event is manual-reset and stays set, so the timeout
// and writable checks must come before it is set.
TEST_F(ThreadRegistryTest, SocketWaitsEndOnReadinessTheEventOrTheTimeout) {
  platform::Socket socket = platform::Socket::Create(2, 2, 17);
  auto event = platform::Event::CreateManualResetEvent(false);
  ASSERT_EQ(platform::SocketPrepare(socket.native(), event.get()), 0);
  platform::SocketWait entry{socket.native(), event.get(), platform::kSocketReadable};
  const auto begin = SteadyClock::now();
  EXPECT_EQ(waits().WaitForSockets(std::span(&entry, 1), 20), 2u);
  EXPECT_GE(SteadyClock::now() - begin, 20ms);
  platform::SocketWait writable{socket.native(), event.get(), platform::kSocketWritable};
  EXPECT_EQ(waits().WaitForSockets(std::span(&writable, 1), 5000), 0u);
  std::thread setter([&] { event->Set(); });
  // No limit is given and nothing arrives on the socket, so the event set by the other thread is
  // what ends this wait.
  EXPECT_EQ(waits().WaitForSockets(std::span(&entry, 1), -1), 0u);
  setter.join();
  // A closed host socket makes the wait fail rather than hang.
  platform::SocketWait closed{1 << 20, nullptr, platform::kSocketReadable};
  EXPECT_EQ(waits().WaitForSockets(std::span(&closed, 1), -1), 4u);
}

TEST_F(ThreadRegistryTest, AStoppedAdoptedThreadLeavesItsWaitToo) {
  GuestThread& self = registry.AdoptCurrentThread("main");
  const uint32_t never = NewEvent(true, false);
  // Lets the stopper notice a wait that ended by itself: the release comes only after the wait, so
  // failing to acquire within 30 ms means the wait had not finished by then.
  testkit::BinarySemaphore wait_ended(0);
  std::thread stopper([&] {
    // Stopped once the wait is under way (it cannot end by itself).
    EXPECT_FALSE(wait_ended.try_acquire_for(30ms)) << "the wait ended before the stop";
    self.RequestStop();
  });
  EXPECT_THROW(WaitForever(never), ThreadStop);
  wait_ended.release();
  // Joining first makes sure the stop request has been made and will not arrive after ClearStop
  // further down.
  stopper.join();
  // A stopped thread does not start a new wait, even on a signalled event.
  ASSERT_TRUE(objects.SetEvent(never));
  EXPECT_THROW(WaitForever(never), ThreadStop);
  self.ClearStop();
  // With the stop cleared, the same wait succeeds at once, so the refusal before came from the
  // pending stop and not from the event.
  EXPECT_EQ(WaitForever(never), 0u);
  registry.ReleaseCurrentThread();
}

TEST_F(ThreadRegistryTest, StopAllEndsEveryThreadIncludingOnesStartedWhileStopping) {
  // Four counts: three spinning threads and the one that starts another thread when it is stopped.
  testkit::Latch running(4);
  const uint32_t spin = registry.RegisterGuestFunction([&](xam::GuestContext& context, uint8_t*) -> uint32_t {
    // The late thread is created with parameter 0 and must not count down, since the latch has
    // already been used up by the first four.
    if (context.r3 == 1) running.count_down();
    // The loop has no exit of its own; it ends when Delay throws ThreadStop.
    for (;;) registry.Delay(1000);
  });
  std::atomic<uint32_t> late_handle{0};
  const uint32_t spawns_on_stop = registry.RegisterGuestFunction([&](xam::GuestContext&, uint8_t*) -> uint32_t {
    running.count_down();
    try {
      for (;;) registry.Delay(1000);
    } catch (const ThreadStop&) {
      // Runs while StopAll is under way, so the new thread was not there when stopping began.
      // StopAll must still end it, or it would spin forever. The 0 stored on failure is caught by
      // the check after StopAll.
      late_handle = registry.CreateThread(spin, 0).value_or(0);
      throw;
    }
  });
  std::vector<uint32_t> handles;
  for (int i = 0; i < 3; ++i) handles.push_back(registry.CreateThread(spin, 1).value());
  handles.push_back(registry.CreateThread(spawns_on_stop, 0).value());
  EXPECT_EQ(registry.GetThreadCount(), 4u);
  // Stopping begins only once all four threads run their guest functions, so the spawning thread
  // is sure to reach its handler.
  running.wait();
  registry.StopAll();
  ASSERT_NE(late_handle.load(), 0u);
  handles.push_back(late_handle);
  for (uint32_t h : handles) EXPECT_TRUE(registry.FindThread(h)->finished()) << std::hex << h;
  EXPECT_EQ(registry.GetThreadCount(), 0u);
  EXPECT_TRUE(registry.ListThreads().empty());
}

TEST_F(ThreadRegistryTest, ThreadControlSlots) {
  const uint32_t go = NewEvent(true, false);
  const uint32_t a = Spawn([&](xam::GuestContext&, uint8_t*) -> uint32_t { return WaitForever(go); });
  const uint32_t b = Spawn([&](xam::GuestContext&, uint8_t*) -> uint32_t { return WaitForever(go); });
  // The list is expected in order of creation, not merely to hold the same handles.
  EXPECT_EQ(registry.ListThreads(), (std::vector<uint32_t>{a, b}));
  EXPECT_NE(registry.GetThreadId(a).value(), registry.GetThreadId(b).value());
  ASSERT_TRUE(registry.SetThreadPriority(a, 15));
  EXPECT_EQ(registry.GetThreadPriority(a).value(), 15);
  // The other thread keeps the default 0, so the change applied to one thread only.
  EXPECT_EQ(registry.GetThreadPriority(b).value(), 0);
  ASSERT_TRUE(registry.SetThreadName(b, "worker b"));
  EXPECT_EQ(registry.FindThread(b)->name(), "worker b");
  EXPECT_EQ(registry.SuspendThread(a).error().kind(), ErrorCode::kNotSupported);

  const uint32_t event = NewEvent(true, false);
  // One is an open handle of the wrong type and the other no handle at all; both must give the
  // same error from each call.
  for (uint32_t bad : {event, 0u}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(registry.StopThread(bad).error().kind(), ErrorCode::kNotFound);
    EXPECT_EQ(registry.JoinThread(bad, 0).error().kind(), ErrorCode::kNotFound);
    EXPECT_EQ(registry.GetThreadId(bad).error().kind(), ErrorCode::kNotFound);
    EXPECT_EQ(registry.SetThreadPriority(bad, 1).error().kind(), ErrorCode::kNotFound);
  }
  // The event is manual-reset, so a single set releases both threads. They are joined before the
  // test returns because they read its local event handle.
  ASSERT_TRUE(objects.SetEvent(go));
  EXPECT_TRUE(registry.JoinThread(a, 5000));
  EXPECT_TRUE(registry.JoinThread(b, 5000));
}

TEST_F(ThreadRegistryTest, ThreadNotificationRecords) {
  ASSERT_TRUE(registry.RegisterThreadNotification(0x40001000));
  ASSERT_TRUE(registry.RegisterThreadNotification(0x40002000));
  // A repeated registration succeeds but adds no second record, and the address keeps its first
  // place in the list.
  ASSERT_TRUE(registry.RegisterThreadNotification(0x40001000));
  EXPECT_EQ(registry.ThreadNotifications(), (std::vector<uint32_t>{0x40001000, 0x40002000}));
  auto unknown = registry.UnregisterThreadNotification(0x40003000);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), ErrorCode::kNotFound);
  ASSERT_TRUE(registry.UnregisterThreadNotification(0x40001000));
  EXPECT_EQ(registry.ThreadNotifications(), std::vector<uint32_t>{0x40002000});
  // One removal is enough although the address was registered twice: registrations are not
  // counted, so a second removal fails.
  EXPECT_FALSE(registry.UnregisterThreadNotification(0x40001000));
  EXPECT_FALSE(registry.RegisterThreadNotification(0));
}

}  // namespace
}  // namespace orb::refhost
