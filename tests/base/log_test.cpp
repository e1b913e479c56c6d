/*
 * Drives the logging library through a replaced sink and checks which lines arrive, with what
 * text, and when an old sink may be destroyed. Tests make their own categories, set the threshold
 * with set_state and log through ORB_LOG or Write. The fixture's sink stores lines under a mutex,
 * and Lines hands back a snapshot. The sink is shared by the whole process, so it is set to null
 * again afterwards.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testkit/sync.h"

namespace {

// A value that counts how often it is formatted.
struct Counted {
  // Points to the test's own counter, so const values and temporaries all count in one place.
  int* formats;
};

}  // namespace

// A specialization must be declared in a namespace that encloses fmt, so the unnamed namespace is
// closed before it and reopened after. Parsing of the format spec is inherited from the int
// formatter.
template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
  template <class Context>
  auto format(const Counted& value, Context& ctx) const {
    ++*value.formats;
    return fmt::formatter<int>::format(42, ctx);
  }
};

namespace {

using orb::log::Level;
using orb::log::LogCategory;

struct Line {
  // Compared by address: two lines are equal only if they came from the same category object,
  // whatever its name.
  const LogCategory* category;
  Level level;
  std::string text;
  bool operator==(const Line&) const = default;
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    orb::log::SetSink([this](const LogCategory& category, Level level, std::string_view text) {
      std::lock_guard lock(mutex_);
      // The text arrives as a view, so it is copied to outlive the call.
      lines_.push_back({&category, level, std::string(text)});
    });
  }
  void TearDown() override { orb::log::SetSink(nullptr); }

  std::vector<Line> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  std::mutex mutex_;
  std::vector<Line> lines_;
};

TEST_F(LogTest, EnabledLinesReachTheSinkFormatted) {
  LogCategory category("test.enabled", "lines that are written");
  // The state is the lowest level that gets through: kWarning and kCritical are written, kInfo is
  // held back.
  category.set_state(static_cast<uint32_t>(Level::kWarning));
  ORB_LOG(category, Level::kWarning, "{} of {:04X} is {}", "value", 0xBEEF, 1.5);
  orb::log::Write(category, Level::kCritical, "plain");
  ORB_LOG(category, Level::kInfo, "below the threshold");
  EXPECT_EQ(Lines(), (std::vector<Line>{{&category, Level::kWarning, "value of BEEF is 1.5"},
                                        {&category, Level::kCritical, "plain"}}));
}

TEST_F(LogTest, DisabledLinesAreNeitherEvaluatedNorFormatted) {
  LogCategory category("test.disabled", "lines that are not written");
  int formats = 0;
  int evaluations = 0;
  // Separates two costs: evaluations counts how often the argument expression runs, formats how
  // often its value is turned into text.
  const auto argument = [&] {
    ++evaluations;
    return Counted{&formats};
  };

  // A new category writes nothing at all.
  ORB_LOG(category, Level::kCritical, "{}", argument());
  // Write is a function, so its argument is built in any case. Only the formatting can be saved,
  // which is why argument() is not used here.
  orb::log::Write(category, Level::kCritical, "{}", Counted{&formats});
  category.set_state(static_cast<uint32_t>(Level::kError));
  ORB_LOG(category, Level::kWarning, "{}", argument());
  orb::log::Write(category, Level::kDebug, "{}", Counted{&formats});
  EXPECT_EQ(evaluations, 0);
  EXPECT_EQ(formats, 0);
  EXPECT_TRUE(Lines().empty());

  // A line exactly at the threshold is written, with one evaluation and one formatting. The text
  // is 42 because the formatter prints that number for any Counted.
  ORB_LOG(category, Level::kError, "{}", argument());
  EXPECT_EQ(evaluations, 1);
  EXPECT_EQ(formats, 1);
  EXPECT_EQ(Lines(), (std::vector<Line>{{&category, Level::kError, "42"}}));
}

TEST_F(LogTest, BadRuntimeFormatIsReportedNotThrown) {
  LogCategory category("test.badformat", "");
  category.set_state(0);
  int value = 1;
  // One argument for two placeholders makes formatting fail at run time. A line must still arrive,
  // with the raw format string in it, so the faulty call can be found. The argument is a named
  // variable because make_format_args only refers to it.
  EXPECT_NO_THROW(orb::log::detail::WriteArgs(category, Level::kInfo, "{:d} {}", fmt::make_format_args(value)));
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].text.find("{:d} {}"), std::string::npos) << lines[0].text;
}

TEST_F(LogTest, LinesLoggedFromTheSinkAreDropped) {
  LogCategory category("test.reentrant", "");
  category.set_state(0);
  std::vector<std::string> seen;
  orb::log::SetSink([&](const LogCategory& c, Level, std::string_view text) {
    seen.emplace_back(text);
    // If this line were delivered, it would call the sink again, which would log again, without
    // end.
    ORB_LOG(c, Level::kError, "from inside the sink");
  });
  ORB_LOG(category, Level::kInfo, "outer");
  EXPECT_EQ(seen, std::vector<std::string>{"outer"});
}

// One sink call held inside the old sink while SetSink runs: lines logged meanwhile go to the
// new sink at once (they neither wait behind the swap nor reach the old sink), SetSink returns
// only after the held call, and the old sink is destroyed after that call and before SetSink
// returns. The many-thread form of this is bench/log_sink_bench.
TEST(LogSink, SwapWaitsForTheCallInFlightButNoWriterWaitsForTheSwap) {
  using namespace std::chrono_literals;
  LogCategory category("test.swap", "");
  category.set_state(0);

  // Held through a shared_ptr so that copying or moving the sink does not set the flag; it is set
  // when the last copy of the sink goes.
  struct Tracker {
    std::atomic<bool>* destroyed;
    ~Tracker() { *destroyed = true; }
  };
  std::atomic<bool> old_destroyed{false};
  // Starts as true, so the check at the end fails unless the held call really got as far as
  // storing its reading.
  std::atomic<bool> destroyed_during_call{true};
  std::atomic<int> old_calls{0};
  orb::testkit::BinarySemaphore entered(0), release(0);
  orb::log::SetSink([&, tracker = std::make_shared<Tracker>(&old_destroyed)](const LogCategory&, Level,
                                                                           std::string_view) {
    // Only the first call blocks. Probes that still reach the old sink return at once; otherwise
    // the probing loop would hang here.
    if (old_calls.fetch_add(1) != 0) return;
    entered.release();
    release.acquire();
    destroyed_during_call = tracker->destroyed->load();
  });

  std::thread held([&] { ORB_LOG(category, Level::kInfo, "held"); });
  ASSERT_TRUE(entered.try_acquire_for(5s));

  std::atomic<int> new_calls{0};
  orb::testkit::CountingSemaphore<> reached(0);
  std::atomic<bool> swapped{false};
  std::thread swapper([&] {
    orb::log::SetSink([&](const LogCategory&, Level, std::string_view) {
      ++new_calls;
      reached.release();
    });
    swapped = true;
  });

  // The swap lands at some point after the swapper starts: log until a line reaches the new sink.
  bool new_sink_reached = false;
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  // The deadline turns a swap that never shows into a failed check instead of an endless loop.
  // Each round waits up to 1ms for the new sink's signal.
  while (!new_sink_reached && std::chrono::steady_clock::now() < deadline) {
    ORB_LOG(category, Level::kInfo, "probe");
    new_sink_reached = reached.try_acquire_for(1ms);
  }
  // From then on every line goes to the new sink, while SetSink still waits for the held call.
  const int old_calls_at_swap = old_calls.load();
  for (int i = 0; i < 10; ++i) ORB_LOG(category, Level::kInfo, "after the swap");
  const int old_calls_after_swap = old_calls.load();
  // Read before the release below, since SetSink is free to return once the held call ends.
  const bool swapped_while_held = swapped.load();
  // Has to come before the joins: the swapper waits for the held call, and that call waits for
  // this permit.
  release.release();
  swapper.join();
  held.join();

  EXPECT_TRUE(new_sink_reached) << "lines logged during the swap did not reach the new sink";
  EXPECT_FALSE(swapped_while_held) << "SetSink returned while the old sink was still running";
  EXPECT_EQ(old_calls_after_swap, old_calls_at_swap) << "the old sink was called after the swap";
  EXPECT_FALSE(destroyed_during_call) << "the old sink was destroyed while a call was running";
  EXPECT_TRUE(old_destroyed) << "SetSink returned before the old sink was destroyed";
  const int before = new_calls.load();
  ORB_LOG(category, Level::kInfo, "after");
  EXPECT_EQ(new_calls.load(), before + 1);
  EXPECT_EQ(old_calls.load(), old_calls_at_swap);
  // The new sink refers to locals of this test, so it must be removed before they go out of scope.
  orb::log::SetSink(nullptr);
}

TEST(LogCategories, AreListedWhileAlive) {
  const auto find = [](const char* name) {
    LogCategory* found = nullptr;
    orb::log::ForEachCategory([&](LogCategory& c) {
      if (std::string_view(c.name()) == name) found = &c;
    });
    return found;
  };
  {
    LogCategory first("test.listed.first", "first one");
    LogCategory second("test.listed.second", "second one");
    EXPECT_EQ(find("test.listed.first"), &first);
    EXPECT_EQ(find("test.listed.second"), &second);
    EXPECT_STREQ(first.description(), "first one");
    EXPECT_EQ(first.state(), orb::log::kDisabled);
  }
  // The destructors at the end of the block must have taken both off the list, or the walk would
  // meet dangling pointers.
  EXPECT_EQ(find("test.listed.first"), nullptr);
  EXPECT_EQ(find("test.listed.second"), nullptr);
}

TEST(LogLevels, HaveLowerCaseNames) {
  const std::pair<Level, std::string_view> names[] = {
      {Level::kTrace, "trace"}, {Level::kDebug, "debug"}, {Level::kInfo, "info"},
      {Level::kWarning, "warning"}, {Level::kError, "error"}, {Level::kCritical, "critical"},
  };
  for (const auto& [level, name] : names) {
    EXPECT_EQ(orb::log::LevelName(level), name);
  }
}

}  // namespace
