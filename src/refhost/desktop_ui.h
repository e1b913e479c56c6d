#pragma once
// Prompts as desktop message boxes (SDL's message boxes on the host's display): message boxes
// and the disc-read error as windows with their buttons, in turn, on a thread of the UI
// system; prompts with a text field are asked on the terminal instead. Return picks the first
// button; closing the box picks none.
#include <memory>

#include "refhost/headless_ui.h"
#include "refhost/terminal_ui.h"

namespace orb::refhost {

class DesktopUISystem final : public ScreenlessUISystem {
 public:
  // Text prompts go to a terminal UI on `input_fd` and `output_fd`.
  DesktopUISystem(int input_fd, int output_fd);
  // A box still on screen when the UI system goes stays until it is answered (or the process
  // ends); its answer is then dropped.
  ~DesktopUISystem() override;
  DesktopUISystem(const DesktopUISystem&) = delete;
  DesktopUISystem& operator=(const DesktopUISystem&) = delete;

  std::string_view GetName() override { return "desktop"; }
  // Whether the display could be opened.
  bool IsAvailable() override;
  uint32_t GetCapabilities() override;
  void ShowPrompt(const ui::PromptRequest& request, ui::PromptCallback completion) override;
  size_t GetOpenPromptCount() override;
  // Closes the prompts waiting for their turn and the terminal's; a box on screen stays.
  size_t DismissOpenPrompts() override;
  bool IsUIThread() override;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  TerminalUISystem terminal_;
};

}  // namespace orb::refhost
