#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

#include <fmt/format.h>

#include "base/api.h"

namespace orb::log {

enum class Level : uint8_t { kTrace = 0, kDebug = 1, kInfo = 2, kWarning = 3, kError = 4, kCritical = 5 };
inline constexpr uint32_t kDisabled = 0xFFFF;

ORBBASE_API std::string_view LevelName(Level level);  // "trace" ... "critical"

// A named log category. `state` is managed by the host: it holds the lowest level that is
// written, or kDisabled (the initial 0xFFFF) when nothing is.
class ORBBASE_API LogCategory {
 public:
  LogCategory(const char* name, const char* description);
  ~LogCategory();
  LogCategory(const LogCategory&) = delete;
  LogCategory& operator=(const LogCategory&) = delete;

  bool IsEnabled(Level level) const {
    return static_cast<uint32_t>(level) >= state_.load(std::memory_order_relaxed);
  }
  const char* name() const { return name_; }
  const char* description() const { return description_; }
  uint32_t state() const { return state_.load(std::memory_order_relaxed); }
  void set_state(uint32_t lowest_level) { state_.store(lowest_level, std::memory_order_relaxed); }

 private:
  const char* name_;
  const char* description_;
  std::atomic<uint32_t> state_{kDisabled};
};

// Every category alive in the process, whether or not it was registered with a logger, in
// the order they were created. The list is locked while `fn` runs: `fn` must not create or
// destroy categories.
ORBBASE_API void ForEachCategory(const std::function<void(LogCategory&)>& fn);

// Where formatted lines go. The host installs one; without a sink lines are dropped.
// The sink is called from any thread, possibly from several at once. Once SetSink returns,
// calls into the previous sink have finished and no new ones start. Writers never wait for
// SetSink (lines logged during a swap go to the new sink at once), and SetSink waits only for
// the calls already running when it swapped, never for lines logged after. A line logged from
// inside the sink is dropped; the sink must not call SetSink (it would wait for itself).
using Sink = std::function<void(const LogCategory&, Level, std::string_view)>;
ORBBASE_API void SetSink(Sink sink);

namespace detail {
// Formats and writes a line when the level is enabled. Never throws: a format string that does
// not fit its arguments writes a line that says so and quotes the format string.
ORBBASE_API void WriteArgs(const LogCategory& category, Level level, fmt::string_view format,
                           fmt::format_args args);
}  // namespace detail

template <class... Args>
void Write(const LogCategory& category, Level level, fmt::format_string<Args...> format, Args&&... args) {
  detail::WriteArgs(category, level, format, fmt::make_format_args(args...));
}

}  // namespace orb::log

// Writes a line when its level is enabled; the arguments are not evaluated otherwise.
#define ORB_LOG(category, level, ...)                             \
  do {                                                            \
    if ((category).IsEnabled(level)) ::orb::log::Write((category), (level), __VA_ARGS__); \
  } while (0)
