#pragma once
// System dialogs shown on the host's UI: the blocking prompt that a calling guest thread (or a
// dispatcher worker, for an XOVERLAPPED) waits in until the host answers, the completions that
// carry an answer into guest memory, and the board of a title's open prompts.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/ui_system.h"
#include "module/result_codes.h"

namespace orb::xam {

class XamState;

// How an answer reaches the title.
enum class PromptKind : uint8_t {
  kMessageBox,  // the chosen button index, big-endian, at the result address
  kKeyboard,    // the text, UTF-16 big-endian, in the title's buffer of `value` units
  kDirtyDisc,   // nothing
};

// The title's side of a prompt: where the answer goes and one value (the focused button of a
// message box, the buffer length in UTF-16 units of the keyboard).
struct PromptCompletion {
  uint32_t result_address = 0;
  uint32_t value = 0;
};

// What the waiter comes back with.
struct PromptOutcome {
  uint32_t result = X_ERROR_CANCELLED;  // 0 once the host answered
  uint32_t extended_error = 0;          // the keyboard's: 1223 when the user cancelled
  uint32_t length = 0;
};

struct PromptWait;
class PromptBoard;

// A prompt shown on the host UI and counted open (XamIsUIActive) until it is waited for, or
// until it is dropped unwaited. Move-only; it ends exactly once.
class OpenPrompt {
 public:
  OpenPrompt() = default;
  OpenPrompt(OpenPrompt&& other) noexcept;
  OpenPrompt& operator=(OpenPrompt&&) = delete;
  OpenPrompt(const OpenPrompt&) = delete;
  ~OpenPrompt();

  // Blocks the calling thread until the answer has been written (or the board closes) and
  // ends the prompt. The thread registry's wait ends with orb::ThreadStop when the calling
  // guest thread is stopped: the prompt then ends unanswered and its late answer is ignored.
  PromptOutcome Wait();

 private:
  friend class PromptBoard;
  PromptOutcome End();

  std::shared_ptr<PromptBoard> board_;  // null: the prompt was never shown (a closed board)
  std::shared_ptr<PromptWait> wait_;
};

// The title's open prompts. Every prompt enters the board before it is shown and leaves it
// when it ends. Closing the board (the host detaching its UI, the title stopping) releases
// every waiter with the cancelled result and waits until all prompts have ended, so none
// reaches into a title state or a host system that has gone; a prompt that arrives at a
// closed board is cancelled without being shown.
class PromptBoard : public std::enable_shared_from_this<PromptBoard> {
 public:
  explicit PromptBoard(XamState& state) : state_(state) {}
  PromptBoard(const PromptBoard&) = delete;
  PromptBoard& operator=(const PromptBoard&) = delete;

  // Brackets the title's input as a system dialog, counts the prompt open and shows `request`
  // on `ui`; returns at once.
  OpenPrompt Open(ui::IUISystem& ui, const ui::PromptRequest& request, PromptKind kind, PromptCompletion completion);

  void Close();
  // Takes prompts again (host systems attached anew to the same title).
  void Reopen();

 private:
  friend class OpenPrompt;
  void Leave(const std::shared_ptr<PromptWait>& wait);

  XamState& state_;  // touched only for prompts that entered, all ended before Close returns
  std::mutex mutex_;
  std::condition_variable left_;
  std::vector<std::shared_ptr<PromptWait>> open_;
  bool closed_ = false;
};

// How many units of `text` fit a keyboard buffer of m units with its terminator: at most
// m - 1, one fewer when the cut would leave the first half of a surrogate pair. 0 when m is 0.
size_t KeyboardTextUnits(std::u16string_view text, uint32_t m);

// The bytes (UTF-16 big-endian) of the first `units` units of `text` followed by 0 units up to
// `total` units (`total` > `units`).
std::vector<uint8_t> GuestWideBytes(std::u16string_view text, size_t units, size_t total);

}  // namespace orb::xam
