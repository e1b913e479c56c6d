#include "base/log.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/platform/address_wait.h"

namespace orb::log {

namespace {

// Both registries are leaked on purpose: categories and log lines may still come and go
// while other libraries run their static destructors.
struct CategoryRegistry {
  std::mutex mutex;
  std::vector<LogCategory*> categories;
};

CategoryRegistry& Categories() {
  static auto* registry = new CategoryRegistry;
  return *registry;
}

// The sink is swapped without making writers wait (read-copy-update with two reader counts).
//
// A writer announces itself in the reader count of the current phase, loads the sink pointer,
// calls the sink and leaves the count again: a fixed number of steps, no lock, no retry.
//
// SetSink publishes the new sink first, so every writer that arrives afterwards uses it. Then it
// flips the phase and waits for the count of the phase it left to drain, and does so twice:
// a writer that read the phase just before a flip may still announce itself in the old count
// after the flip, and with two rounds every writer that could hold the old sink has been waited
// for. Writers arriving during the wait count in the other phase and are not waited for, so the
// wait is bounded by the calls already in flight (at most one late arrival per thread), however
// busy the log is. Only then is the old sink destroyed.
//
// All operations on the three atomics are sequentially consistent: the argument above relies
// on one order of the publish, the flips and each writer's announce-then-load.
struct SinkState {
  std::atomic<const Sink*> sink{nullptr};
  std::atomic<uint32_t> phase{0};
  std::atomic<uint32_t> readers[2] = {0, 0};
  std::mutex swap_mutex;  // one SetSink at a time; writers never take it
};

SinkState& SinkSlot() {
  static auto* state = new SinkState;
  return *state;
}

// Flips the phase and waits until no writer counts in the phase it left.
void FlipAndDrain(SinkState& state) {
  const uint32_t left = state.phase.fetch_add(1) & 1;
  std::atomic<uint32_t>& count = state.readers[left];
  for (uint32_t n = count.load(); n != 0; n = count.load()) platform::WaitWhileEquals(count, n);
}

// Set while this thread runs the sink: a line logged from inside the sink is dropped rather
// than re-entering it.
thread_local bool t_in_sink = false;

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kTrace: return "trace";
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarning: return "warning";
    case Level::kError: return "error";
    case Level::kCritical: return "critical";
  }
  return "unknown";
}

LogCategory::LogCategory(const char* name, const char* description) : name_(name), description_(description) {
  auto& registry = Categories();
  std::lock_guard lock(registry.mutex);
  registry.categories.push_back(this);
}

LogCategory::~LogCategory() {
  auto& registry = Categories();
  std::lock_guard lock(registry.mutex);
  auto& list = registry.categories;
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

void ForEachCategory(const std::function<void(LogCategory&)>& fn) {
  auto& registry = Categories();
  std::lock_guard lock(registry.mutex);
  for (LogCategory* category : registry.categories) {
    fn(*category);
  }
}

void SetSink(Sink sink) {
  auto& state = SinkSlot();
  const Sink* next = sink ? new Sink(std::move(sink)) : nullptr;
  const Sink* previous = nullptr;
  {
    std::lock_guard lock(state.swap_mutex);
    previous = state.sink.exchange(next);
    FlipAndDrain(state);
    FlipAndDrain(state);
  }
  // No writer runs the previous sink any more; it (and whatever it captured) goes outside the
  // swap lock, so its destructor may log or swap again.
  delete previous;
}

namespace detail {

void WriteArgs(const LogCategory& category, Level level, fmt::string_view format, fmt::format_args args) {
  if (!category.IsEnabled(level) || t_in_sink) {
    return;
  }
  std::string text;
  try {
    text = fmt::vformat(format, args);
  } catch (const std::exception& e) {
    text = "[bad log format: ";
    text.append(e.what());
    text.append("] ");
    text.append(format.data(), format.size());
  }
  auto& state = SinkSlot();
  std::atomic<uint32_t>& count = state.readers[state.phase.load() & 1];
  count.fetch_add(1);
  if (const Sink* sink = state.sink.load(); sink != nullptr) {
    t_in_sink = true;
    try {
      (*sink)(category, level, text);
    } catch (...) {
      // A failing sink must not turn a log line into an error in the caller.
    }
    t_in_sink = false;
  }
  // The last writer out of a phase wakes a SetSink waiting for it (cheap when none waits).
  if (count.fetch_sub(1) == 1) platform::WakeAllWaiters(count);
}

}  // namespace detail

}  // namespace orb::log
