#pragma once
// The host's user interface: system prompts on behalf of the title, host messages, the window
// the title runs in, and the host's locale preferences.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/scope_guard.h"

namespace orb::ui {

// A prompt to show: a message box, or a text prompt when `text_input` is set.
struct PromptRequest {
  std::string title;
  std::string message;
  std::vector<std::string> buttons;  // in the title's order; PromptAnswer::button indexes it
  bool text_input = false;           // the prompt carries a text field
  std::string default_text;          // initial contents of the text field
  // Room the caller has for the answer text, in UTF-16 units including the terminator (0 when
  // the prompt has no text field). A host may stop the user there; the caller cuts longer
  // answers itself.
  uint32_t max_text_length = 0;
};

// How a prompt was closed.
struct PromptAnswer {
  bool dismissed = false;  // closed without choosing a button; `button` is then not meaningful
  uint32_t button = 0;     // index into PromptRequest::buttons
  std::string text;        // final contents of the text field (UTF-8)
};

// Called once when a prompt closes, on a thread of the UI system.
using PromptCallback = std::move_only_function<void(const PromptAnswer& answer)>;

// A passing host message that needs no answer (an achievement unlocked, a pad connected).
struct ToastRequest {
  std::string title;
  std::string message;
  std::vector<uint8_t> image;  // PNG bytes, may be empty
  uint32_t duration_ms = 0;    // 0: the host's usual duration
};

// A request for a host file (a package to install, a folder to export to).
struct FilePickRequest {
  std::string title;
  std::filesystem::path initial_directory;  // empty: the host's choice
  std::vector<std::string> patterns;        // name patterns such as "*.stfs"; empty: any file
  bool directory = false;                   // pick a directory instead of a file
  bool save = false;                        // the file may not exist yet (a destination)
};

// Called once with the chosen path, or none when the user cancelled, on a thread of the UI
// system.
using FilePickCallback = std::move_only_function<void(std::optional<std::filesystem::path> path)>;

// What a UI back end can do (bits of GetCapabilities).
inline constexpr uint32_t kCapabilityPrompts = 0x01;        // ShowPrompt can show message boxes
inline constexpr uint32_t kCapabilityTextInput = 0x02;      // and prompts with a text field
inline constexpr uint32_t kCapabilityToasts = 0x04;         // ShowToast shows something
inline constexpr uint32_t kCapabilityFilePicker = 0x08;     // PickFile can ask the user
inline constexpr uint32_t kCapabilityClipboard = 0x10;      // the clipboard operations work
inline constexpr uint32_t kCapabilityWindow = 0x20;         // there is a window (slots 15-25)

struct WindowSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

enum class Theme : uint8_t {
  kLight = 0,
  kDark = 1,
};

// One preferred locale of the host user: a language code ("en", "zh") and a region code ("US",
// "TW"; empty when the host names none).
struct HostLocale {
  std::string language;
  std::string region;
};

// The host's UI system, handed to the module when host systems are attached. Every operation
// may be called from any thread. Operations that need a window do nothing (or fail with
// kNotSupported) on a back end without one.
class IUISystem {
 public:
  virtual ~IUISystem() = default;

  // Back end and availability.
  // slot 1: name of the back end for logs ("headless", "terminal", "scripted", ...).
  virtual std::string_view GetName() = 0;
  // slot 2: whether prompts can be shown now.
  virtual bool IsAvailable() = 0;
  // slot 3: calls `listener` with the new value whenever IsAvailable changes, until the guard
  // ends the subscription.
  virtual ScopeGuard SubscribeAvailability(std::move_only_function<void(bool available)> listener) = 0;
  // slot 4: the kCapability* bits of the back end.
  virtual uint32_t GetCapabilities() = 0;

  // Prompts.
  // slot 5: shows a prompt and returns at once, without waiting for the user. The request is
  // read during the call only. `completion` is called exactly once, from any thread, when
  // the prompt closes; a prompt that never closes never calls it.
  // Several prompts may be open at once.
  virtual void ShowPrompt(const PromptRequest& request, PromptCallback completion) = 0;
  // slot 6: prompts shown and not yet closed.
  virtual size_t GetOpenPromptCount() = 0;
  // slot 7: closes every open prompt as dismissed (their completions are called); how many.
  virtual size_t DismissOpenPrompts() = 0;

  // Host messages.
  // slot 8
  virtual void ShowToast(const ToastRequest& request) = 0;
  // slot 9: a lasting status line (for example the running title's name); empty clears it.
  virtual void SetStatusText(std::string_view text) = 0;
  // slot 10: progress of a long host operation (a package install): `fraction` from 0 to 1;
  // none hides it.
  virtual void SetProgress(std::string_view label, std::optional<float> fraction) = 0;

  // Host files and places.
  // slot 11: asks the user for a host file or directory; returns at once, `completion` is
  // called once (with none at once on a back end that cannot ask).
  virtual void PickFile(const FilePickRequest& request, FilePickCallback completion) = 0;
  // slot 12: opens a URL or a host path with the host's own handler (browser, file manager).
  virtual Expected<void> OpenExternal(std::string_view target) = 0;
  // slot 13
  virtual Expected<std::string> GetClipboardText() = 0;
  // slot 14
  virtual Expected<void> SetClipboardText(std::string_view text) = 0;

  // The window.
  // slot 15
  virtual void SetWindowTitle(std::string_view title) = 0;
  // slot 16: size of the window's client area in pixels ({0, 0} without a window).
  virtual WindowSize GetWindowSize() = 0;
  // slot 17
  virtual Expected<void> SetWindowSize(const WindowSize& size) = 0;
  // slot 18
  virtual bool IsFullscreen() = 0;
  // slot 19
  virtual Expected<void> SetFullscreen(bool fullscreen) = 0;
  // slot 20: whether the window has the keyboard focus (true without a window).
  virtual bool IsFocused() = 0;
  // slot 21: calls `listener` with the new value whenever the focus changes.
  virtual ScopeGuard SubscribeFocusChanges(std::move_only_function<void(bool focused)> listener) = 0;
  // slot 22: calls `listener` when the user asks to close the window (or interrupts a
  // terminal); the host decides what follows.
  virtual ScopeGuard SubscribeCloseRequests(std::move_only_function<void()> listener) = 0;
  // slot 23
  virtual void SetCursorVisible(bool visible) = 0;
  // slot 24: the display's scale factor (1.0 at 96 dots per inch).
  virtual float GetDisplayScale() = 0;
  // slot 25: asks for the user's attention (a flashing task bar entry, a terminal bell).
  virtual void RequestAttention() = 0;

  // The UI thread.
  // slot 26: runs `task` on the UI system's own thread, in posting order; fails with kBusy once
  // the UI system is shutting down.
  virtual Expected<void> PostTask(std::move_only_function<void()> task) = 0;
  // slot 27: whether the calling thread is the UI system's own thread.
  virtual bool IsUIThread() = 0;
  // slot 28: for hosts that drive the UI from their own loop: runs pending UI work on the
  // calling thread for at most `timeout_ms` milliseconds; false once the UI has closed.
  virtual bool PumpEvents(uint32_t timeout_ms) = 0;

  // Appearance and locale.
  // slot 29
  virtual Theme GetTheme() = 0;
  // slot 30: the language tag of the host UI's own texts (for example "en-US").
  virtual std::string GetDisplayLanguage() = 0;
  // slot 31: the host user's preferred locales, most preferred first; may be empty.
  virtual std::vector<HostLocale> GetLocales() = 0;
};

}  // namespace orb::ui
