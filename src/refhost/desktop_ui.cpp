/*
 * Shows prompts one at a time as SDL message boxes on a detached thread, and hands those with a
 * text field to a terminal. Callers and that thread meet in one shared block: ShowPrompt queues a
 * request, BoxLoop takes it, shows the box with the mutex released and then runs the completion on
 * its own thread. Queries read the same block under its mutex. Destruction sets a stop flag and
 * waits for the thread, except while a box is up; the thread's own reference then keeps the block
 * alive.
 */
#include "refhost/desktop_ui.h"

#include <SDL.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "refhost/sdl_library.h"

namespace orb::refhost {

// What the box thread shares with the UI system; it outlives a UI system gone while a box is
// on screen.
struct DesktopUISystem::Shared {
  struct Pending {
    ui::PromptRequest request;
    ui::PromptCallback completion;
  };

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Pending> queue;
  bool started = false;    // the display was tried
  bool available = false;  // and opened
  // True from the moment a request leaves the queue until its box has closed, so the request can
  // still be counted while it is in neither place.
  bool showing = false;
  bool stopping = false;
  bool finished = false;   // the box thread has let go of the display
  std::thread::id thread_id;
};

namespace {

// Shows one box and waits for it; the chosen button's index, or none when it was closed.
std::optional<uint32_t> ShowBox(const ui::PromptRequest& request) {
  std::vector<SDL_MessageBoxButtonData> buttons;
  // A copy, since a fallback label may be added. The SDL buttons point into these strings, so the
  // vector must not change once the loop below has started.
  std::vector<std::string> labels = request.buttons;
  if (labels.empty()) labels.push_back("OK");
  buttons.reserve(labels.size());
  for (size_t i = 0; i < labels.size(); ++i) {
    SDL_MessageBoxButtonData button{};
    button.flags = i == 0 ? SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT : 0;
    button.buttonid = static_cast<int>(i);
    button.text = labels[i].c_str();
    buttons.push_back(button);
  }
  SDL_MessageBoxData data{};
  data.flags = SDL_MESSAGEBOX_INFORMATION | SDL_MESSAGEBOX_BUTTONS_LEFT_TO_RIGHT;
  data.title = request.title.c_str();
  data.message = request.message.c_str();
  data.numbuttons = static_cast<int>(buttons.size());
  data.buttons = buttons.data();
  // Stays negative when the box is closed without a button, which becomes "none" below.
  int chosen = -1;
  if (SDL_ShowMessageBox(&data, &chosen) != 0 || chosen < 0) return std::nullopt;
  if (request.buttons.empty()) return std::nullopt;  // a box without buttons only closes
  return static_cast<uint32_t>(chosen);
}

void BoxLoop(std::shared_ptr<DesktopUISystem::Shared> shared) {
  const bool opened = SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
  {
    std::lock_guard lock(shared->mutex);
    // Set even when the display failed to open; otherwise IsAvailable would wait forever.
    shared->started = true;
    shared->available = opened;
  }
  shared->changed.notify_all();
  for (;;) {
    DesktopUISystem::Shared::Pending pending;
    {
      std::unique_lock lock(shared->mutex);
      shared->changed.wait(lock, [&] { return shared->stopping || !shared->queue.empty(); });
      // Tested before the queue is touched, so a stop wins over requests still waiting.
      if (shared->stopping) break;
      pending = std::move(shared->queue.front());
      shared->queue.pop_front();
      // Set under the same lock as the pop: the destructor sees either a queued request it can
      // clear or a box it must not wait for.
      shared->showing = true;
    }
    ui::PromptAnswer answer;
    if (opened) {
      const std::optional<uint32_t> chosen = ShowBox(pending.request);
      answer.dismissed = !chosen;
      answer.button = chosen.value_or(0);
    } else {
      // Without a display a request is still answered, as dismissed, so its caller is not left
      // waiting.
      answer.dismissed = true;
    }
    bool stopping = false;
    {
      std::lock_guard lock(shared->mutex);
      shared->showing = false;
      stopping = shared->stopping;
    }
    // Runs without the mutex, so a completion may queue another prompt. The showing flag is
    // already down, so a destructor called meanwhile on another thread waits until the completion
    // returns.
    if (!stopping && pending.completion) pending.completion(answer);
  }
  ReleaseSdl(opened ? SDL_INIT_VIDEO : 0);
  {
    std::lock_guard lock(shared->mutex);
    shared->finished = true;
  }
  shared->changed.notify_all();
}

}  // namespace

DesktopUISystem::DesktopUISystem(int input_fd, int output_fd)
    : shared_(std::make_shared<Shared>()), terminal_(input_fd, output_fd) {
  std::thread thread(BoxLoop, shared_);
  {
    std::lock_guard lock(shared_->mutex);
    shared_->thread_id = thread.get_id();
  }
  thread.detach();  // it holds what it uses; see the destructor
}

DesktopUISystem::~DesktopUISystem() {
  std::unique_lock lock(shared_->mutex);
  shared_->stopping = true;
  // Requests still waiting are dropped here without their completions being called.
  shared_->queue.clear();
  shared_->changed.notify_all();
  // The thread ends at once unless a box is on screen; that one is left to the user.
  shared_->changed.wait(lock, [this] { return shared_->finished || shared_->showing; });
}

bool DesktopUISystem::IsAvailable() {
  std::unique_lock lock(shared_->mutex);
  // Blocks until the box thread has tried the display, so a call right after construction gets the
  // real result.
  shared_->changed.wait(lock, [this] { return shared_->started; });
  return shared_->available;
}

uint32_t DesktopUISystem::GetCapabilities() {
  return IsAvailable() ? ui::kCapabilityPrompts | ui::kCapabilityTextInput : 0;
}

void DesktopUISystem::ShowPrompt(const ui::PromptRequest& request, ui::PromptCallback completion) {
  if (request.text_input) {
    terminal_.ShowPrompt(request, std::move(completion));
    return;
  }
  {
    std::lock_guard lock(shared_->mutex);
    shared_->queue.push_back({request, std::move(completion)});
  }
  shared_->changed.notify_all();
}

size_t DesktopUISystem::GetOpenPromptCount() {
  std::lock_guard lock(shared_->mutex);
  return shared_->queue.size() + (shared_->showing ? 1 : 0) + terminal_.GetOpenPromptCount();
}

size_t DesktopUISystem::DismissOpenPrompts() {
  std::deque<Shared::Pending> dismissed;
  {
    std::lock_guard lock(shared_->mutex);
    // Taking the whole queue lets the completions run without the mutex; a prompt they add lands
    // in the emptied queue and is not dismissed by this call.
    dismissed.swap(shared_->queue);
  }
  ui::PromptAnswer answer;
  answer.dismissed = true;
  for (Shared::Pending& pending : dismissed) {
    if (pending.completion) pending.completion(answer);
  }
  return dismissed.size() + terminal_.DismissOpenPrompts();
}

bool DesktopUISystem::IsUIThread() {
  std::lock_guard lock(shared_->mutex);
  return std::this_thread::get_id() == shared_->thread_id || terminal_.IsUIThread();
}

}  // namespace orb::refhost
