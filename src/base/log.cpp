#include "base/log.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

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

struct SinkState {
  // Writers hold it shared while they call the sink; SetSink takes it exclusively, so once
  // SetSink returns the old sink is no longer running anywhere.
  std::shared_mutex mutex;
  Sink sink;
};

SinkState& SinkSlot() {
  static auto* state = new SinkState;
  return *state;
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
  auto& slot = SinkSlot();
  Sink old;
  {
    std::unique_lock lock(slot.mutex);
    old = std::exchange(slot.sink, std::move(sink));
  }
  // `old` (and whatever it captured) is destroyed here, outside the lock.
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
  auto& slot = SinkSlot();
  std::shared_lock lock(slot.mutex);
  if (!slot.sink) {
    return;
  }
  t_in_sink = true;
  try {
    slot.sink(category, level, text);
  } catch (...) {
    // A failing sink must not turn a log line into an error in the caller.
  }
  t_in_sink = false;
}

}  // namespace detail

}  // namespace orb::log
