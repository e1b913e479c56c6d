#pragma once
// The scripted UI system: prompts are recorded and answered with answers that tests and
// scripts queue beforehand or later, or never. Answers are delivered on a thread of its own,
// as a real UI delivers them on its UI thread.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "refhost/headless_ui.h"

namespace orb::refhost {

class ScriptedUISystem final : public ScreenlessUISystem {
 public:
  ScriptedUISystem();
  ~ScriptedUISystem() override;
  ScriptedUISystem(const ScriptedUISystem&) = delete;
  ScriptedUISystem& operator=(const ScriptedUISystem&) = delete;

  // What IsAvailable answers (true until set).
  void SetAvailable(bool available);
  // Queues an answer: the oldest open prompt takes it, or else the next prompt shown.
  void QueueAnswer(ui::PromptAnswer answer);
  // Every request shown, in order.
  std::vector<ui::PromptRequest> Prompts();
  // Waits until at least `count` prompts have been shown; false on timeout.
  bool WaitForPrompts(size_t count, std::chrono::milliseconds timeout);
  // Waits until every answer handed to a prompt has been delivered; false on timeout.
  bool WaitForDeliveries(std::chrono::milliseconds timeout);

  std::string_view GetName() override { return "scripted"; }
  bool IsAvailable() override;
  uint32_t GetCapabilities() override { return ui::kCapabilityPrompts | ui::kCapabilityTextInput; }
  void ShowPrompt(const ui::PromptRequest& request, ui::PromptCallback completion) override;
  // Prompts shown and not yet given an answer.
  size_t GetOpenPromptCount() override;
  size_t DismissOpenPrompts() override;
  bool IsUIThread() override { return std::this_thread::get_id() == worker_.get_id(); }

 private:
  // Hands an answer to the delivery thread; the caller holds mutex_.
  void DeliverLocked(ui::PromptCallback completion, ui::PromptAnswer answer);
  void DeliveryLoop();

  std::mutex mutex_;
  std::condition_variable changed_;
  bool available_ = true;
  bool stopping_ = false;
  bool delivering_ = false;
  std::deque<ui::PromptAnswer> answers_;
  std::deque<ui::PromptCallback> open_;
  std::vector<ui::PromptRequest> shown_;
  std::deque<std::pair<ui::PromptCallback, ui::PromptAnswer>> deliveries_;
  std::thread worker_;
};

}  // namespace orb::refhost
