/*
 * Pairs prompts with answers, oldest first, and runs the completions on a worker thread. A prompt
 * without an answer waits in open_ and an answer without a prompt in answers_, so at most one of
 * the two holds entries. Each pair moves to deliveries_, which DeliveryLoop empties one by one. A
 * single condition variable serves the worker and the waiting methods, so each wait tests its own
 * condition.
 */
#include "refhost/scripted_ui.h"

namespace orb::refhost {

// The thread uses the other members at once; worker_ is declared last so that they are constructed
// before it starts.
ScriptedUISystem::ScriptedUISystem() : worker_([this] { DeliveryLoop(); }) {}

// Prompts that never got an answer are not dismissed here: their completions are destroyed
// uncalled.
ScriptedUISystem::~ScriptedUISystem() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;  // answers already handed out are still delivered
  }
  changed_.notify_all();
  worker_.join();
}

void ScriptedUISystem::SetAvailable(bool available) {
  std::lock_guard lock(mutex_);
  available_ = available;
}

bool ScriptedUISystem::IsAvailable() {
  std::lock_guard lock(mutex_);
  return available_;
}

void ScriptedUISystem::QueueAnswer(ui::PromptAnswer answer) {
  std::lock_guard lock(mutex_);
  if (!open_.empty()) {
    ui::PromptCallback completion = std::move(open_.front());
    open_.pop_front();
    DeliverLocked(std::move(completion), std::move(answer));
  } else {
    answers_.push_back(std::move(answer));
  }
}

std::vector<ui::PromptRequest> ScriptedUISystem::Prompts() {
  std::lock_guard lock(mutex_);
  return shown_;
}

// Requests are never removed from shown_, so the count runs from construction, not from this call.
bool ScriptedUISystem::WaitForPrompts(size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return shown_.size() >= count; });
}

bool ScriptedUISystem::WaitForDeliveries(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return deliveries_.empty() && !delivering_; });
}

void ScriptedUISystem::ShowPrompt(const ui::PromptRequest& request, ui::PromptCallback completion) {
  std::lock_guard lock(mutex_);
  shown_.push_back(request);
  if (!answers_.empty()) {
    ui::PromptAnswer answer = std::move(answers_.front());
    answers_.pop_front();
    DeliverLocked(std::move(completion), std::move(answer));
  } else {
    open_.push_back(std::move(completion));
  }
  changed_.notify_all();
}

size_t ScriptedUISystem::GetOpenPromptCount() {
  std::lock_guard lock(mutex_);
  return open_.size();
}

size_t ScriptedUISystem::DismissOpenPrompts() {
  std::lock_guard lock(mutex_);
  const size_t count = open_.size();
  ui::PromptAnswer dismissed;
  dismissed.dismissed = true;
  while (!open_.empty()) {
    DeliverLocked(std::move(open_.front()), dismissed);
    open_.pop_front();
  }
  return count;
}

void ScriptedUISystem::DeliverLocked(ui::PromptCallback completion, ui::PromptAnswer answer) {
  deliveries_.emplace_back(std::move(completion), std::move(answer));
  changed_.notify_all();
}

void ScriptedUISystem::DeliveryLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !deliveries_.empty(); });
    if (deliveries_.empty()) return;  // stopping, nothing left to deliver
    auto [completion, answer] = std::move(deliveries_.front());
    deliveries_.pop_front();
    // Covers the time when the queue may be empty but the completion is still running; without it
    // WaitForDeliveries could return too early.
    delivering_ = true;
    // The completion may show a prompt or queue an answer, and both lock mutex_. One that calls
    // WaitForDeliveries waits out its whole timeout, as delivering_ stays true until it returns.
    lock.unlock();
    if (completion) completion(answer);
    completion = nullptr;  // whatever it holds goes before the next delivery
    lock.lock();
    delivering_ = false;
    changed_.notify_all();
  }
}

}  // namespace orb::refhost
