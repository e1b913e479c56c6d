#include "io/ui_prompt.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "base/endian.h"
#include "base/event.h"
#include "base/scope_guard.h"
#include "base/string_util.h"
#include "host/input_system.h"
#include "host/kernel.h"
#include "module/family_toolkit.h"
#include "module/xam_state.h"

namespace orb::xam {

// Shared by the waiter and the completion handed to the host UI; freed when both let go.
struct PromptWait {
  std::mutex mutex;  // guards everything below but the event
  // Set when the waiter stops waiting: from then on a completion changes nothing.
  bool done = false;
  uint32_t result = X_ERROR_CANCELLED;
  uint32_t extended_error = 0;
  uint32_t length = 0;
  // Signalled when the answer is stored (or the board closes).
  std::unique_ptr<platform::Event> event = platform::Event::CreateManualResetEvent(false);
  // The input system bracketed while the prompt is open (the waiter's alone).
  input::IInputSystem* input = nullptr;
};

namespace {

constexpr int64_t kWaitForever = std::numeric_limits<int64_t>::max();

bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

// Stores an answer into guest memory; the caller holds the wait's mutex and saw done false.
void StoreAnswer(PromptWait& wait, PromptKind kind, const PromptCompletion& completion,
                 const ui::PromptAnswer& answer) {
  switch (kind) {
    case PromptKind::kMessageBox:
      WriteGuestWordFromHost(completion.result_address, answer.dismissed ? completion.value : answer.button,
                             "XamShowMessageBoxUI");
      break;
    case PromptKind::kKeyboard: {
      wait.length = 0;
      if (answer.dismissed || answer.button != 0) {
        wait.extended_error = X_ERROR_CANCELLED;  // the buffer keeps what it had
        break;
      }
      const uint32_t m = completion.value;
      if (m != 0) {
        const std::u16string text = string::ToUTF16(answer.text);
        const std::vector<uint8_t> bytes = GuestWideBytes(text, KeyboardTextUnits(text, m), m);
        WriteGuestFromHost(completion.result_address, bytes.data(), static_cast<uint32_t>(bytes.size()),
                           "XamShowKeyboardUI");
      }
      wait.extended_error = 0;
      break;
    }
    case PromptKind::kDirtyDisc:
      break;
  }
  wait.result = X_ERROR_SUCCESS;
}

}  // namespace

size_t KeyboardTextUnits(std::u16string_view text, uint32_t m) {
  if (m == 0) return 0;
  size_t units = std::min<size_t>(m - 1, text.size());
  if (units < text.size() && units > 0 && IsHighSurrogate(text[units - 1])) --units;
  return units;
}

std::vector<uint8_t> GuestWideBytes(std::u16string_view text, size_t units, size_t total) {
  std::vector<uint8_t> bytes(total * 2, 0);
  for (size_t i = 0; i < units && i < total; ++i) StoreBe<uint16_t>(bytes.data() + i * 2, text[i]);
  return bytes;
}

void PromptBoard::Leave(const std::shared_ptr<PromptWait>& wait) {
  {
    std::lock_guard lock(mutex_);
    std::erase(open_, wait);
  }
  left_.notify_all();
}

void PromptBoard::Close() {
  std::unique_lock lock(mutex_);
  closed_ = true;
  for (const std::shared_ptr<PromptWait>& wait : open_) {
    {
      std::lock_guard answer_lock(wait->mutex);
      wait->done = true;  // an answer from now on is ignored
    }
    wait->event->Set();
  }
  // Released waiters return at once: they only count themselves out and end the input bracket.
  left_.wait(lock, [this] { return open_.empty(); });
}

void PromptBoard::Reopen() {
  std::lock_guard lock(mutex_);
  closed_ = false;
}

OpenPrompt PromptBoard::Open(ui::IUISystem& ui, const ui::PromptRequest& request, PromptKind kind,
                             PromptCompletion completion) {
  OpenPrompt prompt;
  auto wait = std::make_shared<PromptWait>();
  {
    std::lock_guard lock(mutex_);
    if (closed_) return prompt;
    open_.push_back(wait);
  }
  // From here until the prompt ends, the title state and its host systems stay (Close waits).
  prompt.board_ = shared_from_this();
  prompt.wait_ = wait;
  wait->input = state_.input_system;
  if (wait->input != nullptr) wait->input->BeginSystemDialog();
  state_.open_dialog_count.fetch_add(1, std::memory_order_acq_rel);
  ui.ShowPrompt(request, [wait, kind, completion](const ui::PromptAnswer& answer) {
    {
      std::lock_guard lock(wait->mutex);
      if (wait->done) return;
      StoreAnswer(*wait, kind, completion, answer);
    }
    wait->event->Set();
  });
  return prompt;
}

OpenPrompt::OpenPrompt(OpenPrompt&& other) noexcept
    : board_(std::move(other.board_)), wait_(std::move(other.wait_)) {}

OpenPrompt::~OpenPrompt() {
  if (board_) End();
}

PromptOutcome OpenPrompt::Wait() {
  if (!board_) return PromptOutcome{};
  board_->state_.thread_registry->WaitService().WaitForEvent(*wait_->event, kWaitForever);
  return End();
}

PromptOutcome OpenPrompt::End() {
  PromptOutcome outcome;
  {
    std::lock_guard lock(wait_->mutex);
    outcome.result = wait_->result;
    outcome.extended_error = wait_->extended_error;
    outcome.length = wait_->length;
    wait_->done = true;
  }
  std::shared_ptr<PromptBoard> board = std::move(board_);
  board->state_.open_dialog_count.fetch_sub(1, std::memory_order_acq_rel);
  if (wait_->input != nullptr) wait_->input->EndSystemDialog();
  board->Leave(wait_);  // last: the state may go once every prompt has left
  wait_.reset();
  return outcome;
}

}  // namespace orb::xam
