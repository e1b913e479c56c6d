/*
 * Asks prompts on a terminal one after another, on a worker thread fed by a queue. ShowPrompt
 * queues a request and wakes Loop, which takes the front one, lets Ask write it and read the
 * answer through ReadLine, and then runs the completion with no lock held. The mutex guards the
 * queue and the asking and stopping flags, while a dismissal of the prompt on screen and the end
 * of input are atomics that ReadLine looks at between short waits. Input read past a line stays
 * buffered and serves the next question.
 */
#include "refhost/terminal_ui.h"

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "base/terminal.h"

namespace orb::refhost {
namespace {

// How often a waiting read looks at a dismissal or a stop.
constexpr int kPollMs = 50;

std::string ButtonList(const ui::PromptRequest& request) {
  std::string list;
  for (size_t i = 0; i < request.buttons.size(); ++i) {
    list += fmt::format("  {}) {}\n", i + 1, request.buttons[i]);
  }
  return list;
}

}  // namespace

// worker_ is the last member declared, so the other members are ready when Loop starts. Moving it
// up in the class would let the thread use members not yet built.
TerminalUISystem::TerminalUISystem(int input_fd, int output_fd)
    : input_fd_(input_fd), output_fd_(output_fd), worker_([this] { Loop(); }) {}

// The flag is set under the mutex so Loop cannot miss it between its check and its wait. The join
// also waits for a completion that is still running.
TerminalUISystem::~TerminalUISystem() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

void TerminalUISystem::ShowPrompt(const ui::PromptRequest& request, ui::PromptCallback completion) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back({request, std::move(completion)});
  }
  changed_.notify_all();
}

size_t TerminalUISystem::GetOpenPromptCount() {
  std::lock_guard lock(mutex_);
  return queue_.size() + (asking_ ? 1 : 0);
}

// Queued prompts are completed here, on the calling thread and after the lock is released, so a
// completion may call back into this object. The prompt on screen is only flagged and counted; the
// worker closes it at its next look.
size_t TerminalUISystem::DismissOpenPrompts() {
  std::deque<Pending> dismissed;
  size_t count = 0;
  {
    std::lock_guard lock(mutex_);
    dismissed.swap(queue_);
    count = dismissed.size();
    if (asking_) {
      dismiss_current_.store(true, std::memory_order_release);
      ++count;
    }
  }
  ui::PromptAnswer answer;
  answer.dismissed = true;
  for (Pending& pending : dismissed) {
    if (pending.completion) pending.completion(answer);
  }
  return count;
}

void TerminalUISystem::RequestAttention() { Write("\a"); }

void TerminalUISystem::Write(std::string_view text) { platform::WriteOutput(output_fd_, text); }

void TerminalUISystem::Loop() {
  for (;;) {
    Pending pending;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;  // prompts still queued never close, as with a user who left
      pending = std::move(queue_.front());
      queue_.pop_front();
      asking_ = true;
      // Cleared under the same lock that sets asking_, so a dismissal meant for the previous
      // prompt cannot close this one.
      dismiss_current_.store(false, std::memory_order_release);
    }
    std::optional<ui::PromptAnswer> answer = Ask(pending.request);
    {
      std::lock_guard lock(mutex_);
      asking_ = false;
      // A stop without a dismissal ends the worker and leaves the completion uncalled. A dismissed
      // prompt still gets its completion, even while stopping.
      if (!answer && stopping_ && !dismiss_current_.load(std::memory_order_acquire)) return;
    }
    if (!answer) {
      answer.emplace();
      answer->dismissed = true;
    }
    if (pending.completion) pending.completion(*answer);
  }
}

std::optional<ui::PromptAnswer> TerminalUISystem::Ask(const ui::PromptRequest& request) {
  std::string shown = fmt::format("\n== {} ==\n", request.title);
  if (!request.message.empty()) shown += request.message + "\n";
  ui::PromptAnswer answer;
  if (request.text_input) {
    // The limit counts one more than the characters offered: 17 is shown as at most 16, and 0 or 1
    // shows no limit.
    if (request.max_text_length > 1) {
      shown += fmt::format("Type the text (at most {} characters", request.max_text_length - 1);
    } else {
      shown += "Type the text (";
    }
    shown += request.default_text.empty() ? "): "
                                          : fmt::format("; an empty line keeps \"{}\"): ", request.default_text);
    Write(shown);
    std::optional<std::string> text = ReadLine();
    if (!text) return std::nullopt;
    answer.text = text->empty() ? request.default_text : std::move(*text);
    // With one button or none there is nothing to choose, and answer.button keeps its initial
    // value.
    if (request.buttons.size() > 1) {
      Write(ButtonList(request) + fmt::format("Choose 1-{} (an empty line: 1): ", request.buttons.size()));
      std::optional<uint32_t> button = AskButton(request, true);
      if (!button) return std::nullopt;
      answer.button = *button;
    }
    return answer;
  }
  shown += ButtonList(request);
  if (request.buttons.empty()) {
    shown += "Press Enter to close: ";
    Write(shown);
    if (!ReadLine()) return std::nullopt;
    answer.dismissed = true;
    return answer;
  }
  shown += fmt::format("Choose 1-{} (an empty line closes without a choice): ", request.buttons.size());
  Write(shown);
  std::optional<uint32_t> button = AskButton(request, false);
  if (!button) return std::nullopt;
  answer.button = *button;
  return answer;
}

// Numbers are shown from 1 and returned from 0, so "2" gives index 1.
std::optional<uint32_t> TerminalUISystem::AskButton(const ui::PromptRequest& request, bool empty_is_first) {
  for (;;) {
    std::optional<std::string> line = ReadLine();
    if (!line) return std::nullopt;
    if (line->empty()) {
      if (empty_is_first) return 0u;
      return std::nullopt;
    }
    uint32_t number = 0;
    const auto [end, error] = std::from_chars(line->data(), line->data() + line->size(), number);
    // The number must fill the whole line: "2x" stops early and is asked again, as is a value too
    // large for 32 bits.
    if (error == std::errc() && end == line->data() + line->size() && number >= 1 &&
        number <= request.buttons.size()) {
      return number - 1;
    }
    Write(fmt::format("Choose a number from 1 to {}: ", request.buttons.size()));
  }
}

std::optional<std::string> TerminalUISystem::ReadLine() {
  for (;;) {
    // Buffered lines go first, even after the input has ended. From "yes\r\n2\n" this call returns
    // "yes" and leaves "2\n" for the next.
    const size_t end = buffered_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffered_.substr(0, end);
      buffered_.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (input_ended_.load(std::memory_order_acquire) || dismiss_current_.load(std::memory_order_acquire)) {
      return std::nullopt;
    }
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return std::nullopt;
    }
    if (!platform::WaitForInput(input_fd_, kPollMs)) continue;
    char chunk[256];
    const long got = platform::ReadInput(input_fd_, chunk, sizeof(chunk));
    // End of input and a read error are treated alike. An unfinished last line is not returned,
    // and later calls fail as soon as the buffer holds no full line.
    if (got <= 0) {
      input_ended_.store(true, std::memory_order_release);
      Write("\n");
      return std::nullopt;
    }
    buffered_.append(chunk, static_cast<size_t>(got));
  }
}

}  // namespace orb::refhost
