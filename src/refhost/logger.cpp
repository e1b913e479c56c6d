/*
 * Installs itself as the log sink on construction, so log lines arrive in Write, which echoes them
 * to stderr, captures them, or both. The setters change their field under the lock and release it
 * before calling ApplyLevels, because that takes the same non-recursive mutex to bring the
 * category states in line with the new settings.
 */
#include "refhost/logger.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

namespace orb::refhost {

Logger::Logger() {
  log::SetSink([this](const log::LogCategory& category, log::Level level, std::string_view text) {
    Write(category, level, text);
  });
}

Logger::~Logger() {
  // The sink holds `this`, so it has to be gone before the members are destroyed.
  log::SetSink(nullptr);
  log::ForEachCategory([](log::LogCategory& category) { category.set_state(log::kDisabled); });
}

std::string Logger::FormatLine(const log::LogCategory& category, log::Level level, std::string_view text) {
  return fmt::format("[{}] {}: {}", category.name(), log::LevelName(level), text);
}

Expected<void> Logger::RegisterCategories(std::span<log::LogCategory* const> categories) {
  {
    std::lock_guard lock(mutex_);
    for (log::LogCategory* category : categories) {
      // Registering a category twice keeps one entry.
      if (std::find(registered_.begin(), registered_.end(), category) == registered_.end()) {
        registered_.push_back(category);
      }
    }
  }
  ApplyLevels();
  return {};
}

void Logger::UnregisterCategories(std::span<log::LogCategory* const> categories) {
  {
    std::lock_guard lock(mutex_);
    for (log::LogCategory* category : categories) std::erase(registered_, category);
  }
  ApplyLevels();
}

void Logger::SetEchoLevel(std::optional<log::Level> level) {
  {
    std::lock_guard lock(mutex_);
    echo_ = level;
  }
  ApplyLevels();
}

void Logger::SetCapture(bool capture) {
  {
    std::lock_guard lock(mutex_);
    capture_ = capture;
  }
  ApplyLevels();
}

std::vector<std::string> Logger::CapturedLines() {
  std::lock_guard lock(mutex_);
  return captured_;
}

void Logger::ClearCaptured() {
  std::lock_guard lock(mutex_);
  captured_.clear();
}

void Logger::ApplyLevels() {
  std::lock_guard lock(mutex_);
  const uint32_t echo = echo_ ? static_cast<uint32_t>(*echo_) : log::kDisabled;
  log::ForEachCategory([&](log::LogCategory& category) {
    // Capture wins over the echo level: with echo at a higher level, or off, categories are still
    // opened down to trace. With neither set, they end up disabled.
    if (capture_) {
      category.set_state(static_cast<uint32_t>(log::Level::kTrace));
      return;
    }
    // Categories the module did not register still echo: the host owns every line it is handed.
    category.set_state(echo);
  });
}

void Logger::Write(const log::LogCategory& category, log::Level level, std::string_view text) {
  std::string line = FormatLine(category, level, text);
  std::lock_guard lock(mutex_);
  // The level is checked again because capture opens categories at trace, and lines below the echo
  // level must not reach stderr. The echo comes before the capture, which moves `line` away.
  if (echo_ && level >= *echo_) std::fprintf(stderr, "%s\n", line.c_str());
  if (capture_) captured_.push_back(std::move(line));
}

}  // namespace orb::refhost
