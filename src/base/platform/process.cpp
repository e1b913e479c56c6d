#include "base/platform/process.h"

#include <utility>

namespace orb::platform {

// Each word is quoted when it is empty or holds a space, a tab or a quote; inside quotes a
// run of backslashes is doubled where a quote or the closing quote follows it, and a quote is
// escaped, so that the C runtime's parser gives back the words as they were.
std::string QuoteCommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& word : args) {
    if (!line.empty()) line += ' ';
    if (!word.empty() && word.find_first_of(" \t\n\v\"") == std::string::npos) {
      line += word;
      continue;
    }
    line += '"';
    size_t backslashes = 0;
    for (const char c : word) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"') {
        line.append(backslashes * 2 + 1, '\\');
      } else {
        line.append(backslashes, '\\');
      }
      backslashes = 0;
      line += c;
    }
    line.append(backslashes * 2, '\\');
    line += '"';
  }
  return line;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : started_(std::exchange(other.started_, false)),
      error_(std::move(other.error_)),
      id_(std::exchange(other.id_, 0)),
      end_(std::exchange(other.end_, std::nullopt)),
      text_{std::move(other.text_[0]), std::move(other.text_[1])},
      native_(std::exchange(other.native_, nullptr)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    Reset();
    started_ = std::exchange(other.started_, false);
    error_ = std::move(other.error_);
    id_ = std::exchange(other.id_, 0);
    end_ = std::exchange(other.end_, std::nullopt);
    text_[0] = std::move(other.text_[0]);
    text_[1] = std::move(other.text_[1]);
    native_ = std::exchange(other.native_, nullptr);
  }
  return *this;
}

ChildProcess::~ChildProcess() { Reset(); }

bool ChildProcess::ReadUntil(int stream, const std::string& text, std::chrono::steady_clock::time_point deadline) {
  const std::string& got = text_[stream == 2 ? 1 : 0];
  while (got.find(text) == std::string::npos) {
    if (!ReadSome(deadline)) return got.find(text) != std::string::npos;
  }
  return true;
}

}  // namespace orb::platform
