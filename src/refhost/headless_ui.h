#pragma once
// UI systems of the reference host that have no window: the common part (no window, clipboard
// or file picker; the host user's preferred locales from the host's locale settings) and the headless one,
// which is never available, so the module answers system dialogs itself.
#include <functional>
#include <string>
#include <vector>

#include "host/ui_system.h"

namespace orb::refhost {

// The preferred locales named by a locale environment: LANGUAGE (a ':' list), else LC_ALL,
// LC_MESSAGES and LANG, each read like "pt_BR.UTF-8@euro" (language, region). "C" and "POSIX"
// name no locale; a region may also follow a '-' ("pt-BR", as Windows names them).
std::vector<ui::HostLocale> LocalesFromEnvironment(const std::function<const char*(const char*)>& get);

// Everything but prompts, for a back end without a window. A back end that shows prompts
// overrides the prompt slots (and its name, availability and capabilities).
class ScreenlessUISystem : public ui::IUISystem {
 public:
  ScreenlessUISystem();
  // Locales given by the host instead of the environment.
  explicit ScreenlessUISystem(std::vector<ui::HostLocale> locales);

  ScopeGuard SubscribeAvailability(std::move_only_function<void(bool)>) override { return {}; }
  void ShowToast(const ui::ToastRequest&) override {}
  void SetStatusText(std::string_view) override {}
  void SetProgress(std::string_view, std::optional<float>) override {}
  void PickFile(const ui::FilePickRequest& request, ui::FilePickCallback completion) override;
  Expected<void> OpenExternal(std::string_view target) override;
  Expected<std::string> GetClipboardText() override;
  Expected<void> SetClipboardText(std::string_view text) override;
  void SetWindowTitle(std::string_view) override {}
  ui::WindowSize GetWindowSize() override { return {}; }
  Expected<void> SetWindowSize(const ui::WindowSize& size) override;
  bool IsFullscreen() override { return false; }
  Expected<void> SetFullscreen(bool fullscreen) override;
  bool IsFocused() override { return false; }
  ScopeGuard SubscribeFocusChanges(std::move_only_function<void(bool)>) override { return {}; }
  ScopeGuard SubscribeCloseRequests(std::move_only_function<void()>) override { return {}; }
  void SetCursorVisible(bool) override {}
  float GetDisplayScale() override { return 1.0f; }
  void RequestAttention() override {}
  // No UI thread: a task runs on the calling thread.
  Expected<void> PostTask(std::move_only_function<void()> task) override;
  bool IsUIThread() override { return false; }
  bool PumpEvents(uint32_t) override { return false; }
  ui::Theme GetTheme() override { return ui::Theme::kLight; }
  std::string GetDisplayLanguage() override;
  std::vector<ui::HostLocale> GetLocales() override { return locales_; }

 private:
  std::vector<ui::HostLocale> locales_;
};

class HeadlessUISystem final : public ScreenlessUISystem {
 public:
  using ScreenlessUISystem::ScreenlessUISystem;

  std::string_view GetName() override { return "headless"; }
  bool IsAvailable() override { return false; }
  uint32_t GetCapabilities() override { return 0; }
  // Nothing can be shown: a prompt closes at once, dismissed.
  void ShowPrompt(const ui::PromptRequest& request, ui::PromptCallback completion) override;
  size_t GetOpenPromptCount() override { return 0; }
  size_t DismissOpenPrompts() override { return 0; }
};

}  // namespace orb::refhost
