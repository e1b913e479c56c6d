#pragma once
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/logger.h"

namespace orb::refhost {

// Writes "[category] level: text" lines to stderr from a chosen level, and can capture every
// line of every category (registered or not) for tests and scripts.
class Logger final : public ILogger {
 public:
  Logger();
  ~Logger() override;

  Expected<void> RegisterCategories(std::span<log::LogCategory* const> categories) override;
  void UnregisterCategories(std::span<log::LogCategory* const> categories) override;

  // Lines at or above `level` go to stderr; nullopt writes nothing there.
  void SetEchoLevel(std::optional<log::Level> level);
  // Capturing enables every category at trace.
  void SetCapture(bool capture);
  std::vector<std::string> CapturedLines();
  void ClearCaptured();

  static std::string FormatLine(const log::LogCategory& category, log::Level level, std::string_view text);

 private:
  void Write(const log::LogCategory& category, log::Level level, std::string_view text);
  void ApplyLevels();

  std::mutex mutex_;
  std::optional<log::Level> echo_;
  bool capture_ = false;
  std::vector<std::string> captured_;
  std::vector<log::LogCategory*> registered_;
};

}  // namespace orb::refhost
