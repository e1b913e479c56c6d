#pragma once
// Prompts on the terminal the host runs in. Prompts are taken one at a time, in the order they
// were shown, on a thread of the UI system: the title, the message and the numbered buttons go
// to the output, and the answer is read from the input a line at a time. A message box reads
// the button's number (an empty line closes it without a choice); a text prompt reads the
// text (an empty line keeps the default text) and then the button. At the end of the input
// every prompt closes without a choice, and the UI is no longer available.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "refhost/headless_ui.h"

namespace orb::refhost {

class TerminalUISystem final : public ScreenlessUISystem {
 public:
  // Reads from `input_fd` and writes to `output_fd` (the process's 0 and 2 for the command line).
  TerminalUISystem(int input_fd, int output_fd);
  ~TerminalUISystem() override;
  TerminalUISystem(const TerminalUISystem&) = delete;
  TerminalUISystem& operator=(const TerminalUISystem&) = delete;

  std::string_view GetName() override { return "terminal"; }
  bool IsAvailable() override { return !input_ended_.load(std::memory_order_acquire); }
  uint32_t GetCapabilities() override { return ui::kCapabilityPrompts | ui::kCapabilityTextInput; }
  void ShowPrompt(const ui::PromptRequest& request, ui::PromptCallback completion) override;
  size_t GetOpenPromptCount() override;
  size_t DismissOpenPrompts() override;
  void RequestAttention() override;
  bool IsUIThread() override { return std::this_thread::get_id() == worker_.get_id(); }

 private:
  struct Pending {
    ui::PromptRequest request;
    ui::PromptCallback completion;
  };

  void Loop();
  // Asks for one prompt's answer; none when it was dismissed or the input ended.
  std::optional<ui::PromptAnswer> Ask(const ui::PromptRequest& request);
  // The button's index, asked for until a valid number or an empty line (none).
  std::optional<uint32_t> AskButton(const ui::PromptRequest& request, bool empty_is_first);
  // The next line of input without its end; none when the prompt was dismissed, the UI stops
  // or the input ended.
  std::optional<std::string> ReadLine();
  void Write(std::string_view text);

  const int input_fd_;
  const int output_fd_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Pending> queue_;
  bool asking_ = false;    // a prompt is on the terminal
  bool stopping_ = false;
  std::atomic<bool> dismiss_current_{false};
  std::atomic<bool> input_ended_{false};
  std::string buffered_;   // input read past the last line
  std::thread worker_;
};

}  // namespace orb::refhost
