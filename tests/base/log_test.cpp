#include "base/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// A value that counts how often it is formatted.
struct Counted {
  int* formats;
};

}  // namespace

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
  const auto argument = [&] {
    ++evaluations;
    return Counted{&formats};
  };

  // A new category writes nothing at all.
  ORB_LOG(category, Level::kCritical, "{}", argument());
  orb::log::Write(category, Level::kCritical, "{}", Counted{&formats});
  category.set_state(static_cast<uint32_t>(Level::kError));
  ORB_LOG(category, Level::kWarning, "{}", argument());
  orb::log::Write(category, Level::kDebug, "{}", Counted{&formats});
  EXPECT_EQ(evaluations, 0);
  EXPECT_EQ(formats, 0);
  EXPECT_TRUE(Lines().empty());

  ORB_LOG(category, Level::kError, "{}", argument());
  EXPECT_EQ(evaluations, 1);
  EXPECT_EQ(formats, 1);
  EXPECT_EQ(Lines(), (std::vector<Line>{{&category, Level::kError, "42"}}));
}

TEST_F(LogTest, BadRuntimeFormatIsReportedNotThrown) {
  LogCategory category("test.badformat", "");
  category.set_state(0);
  int value = 1;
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
    ORB_LOG(c, Level::kError, "from inside the sink");
  });
  ORB_LOG(category, Level::kInfo, "outer");
  EXPECT_EQ(seen, std::vector<std::string>{"outer"});
}

TEST(LogSink, ReplacedSinkIsNeverCalledAfterSetSinkReturns) {
  LogCategory category("test.swap", "");
  category.set_state(0);

  struct Slot {
    std::atomic<bool> retired{false};
    std::atomic<int> calls{0};
  };
  std::atomic<int> late_calls{0};
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<Slot>> slots;
  const auto install = [&] {
    slots.push_back(std::make_unique<Slot>());
    Slot* slot = slots.back().get();
    orb::log::SetSink([slot, &late_calls](const LogCategory&, Level, std::string_view) {
      // Spend a moment inside the sink so that swaps land while calls are in flight.
      std::this_thread::yield();
      if (slot->retired.load()) ++late_calls;
      ++slot->calls;
    });
  };

  install();
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; !stop.load() && i < 200000; ++i) ORB_LOG(category, Level::kInfo, "writer {} line {}", t, i);
    });
  }
  for (int swap = 0; swap < 3000; ++swap) {
    Slot* previous = slots.back().get();
    // Swap only once the writers are using the current sink (bounded, in case they are slow).
    for (int spin = 0; previous->calls.load() == 0 && spin < 100000; ++spin) std::this_thread::yield();
    install();
    previous->retired = true;
  }
  stop = true;
  for (auto& w : writers) w.join();
  orb::log::SetSink(nullptr);

  EXPECT_EQ(late_calls.load(), 0);
  int total = 0;
  for (const auto& s : slots) total += s->calls.load();
  EXPECT_GT(total, 0) << "the writers never reached a sink, so the test proved nothing";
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
