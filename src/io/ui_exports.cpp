// System dialogs: message boxes, the on-screen keyboard, the storage device selector and the
// disc-read error, shown on the host's UI; without a usable UI (or with "kernel.headless" on)
// they are answered at once. Either way the title sees XN_SYS_UI 1 before and 0 after.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/string_util.h"
#include "host/services.h"
#include "host/ui_system.h"
#include "io/ui_prompt.h"
#include "module/family_toolkit.h"
#include "module/result_codes.h"
#include "module/thunk.h"
#include "module/xam_state.h"
#include "services/notifications.h"

namespace orb::xam {
namespace {

// Passed to the thread registry before XN_SYS_UI 0, after every dialog.
constexpr uint32_t kDialogCloseDelay = 100000;
// Guest text is read up to this many UTF-16 units.
constexpr size_t kMaxTextUnits = 0x10000;
// The device id XamShowDeviceSelectorUI writes as the title's selection.
constexpr uint32_t kNoDevice = 1;

using HeadlessWork = std::move_only_function<uint32_t()>;

// The order of the tests matters: IsAvailable() is called only once ui_system is known to be
// non-null. A caller that gets false may therefore dereference state.ui_system, as ShowOnHost
// does.
bool UseHeadless(const XamState& state) {
  return Headless() || state.ui_system == nullptr || !state.ui_system->IsAvailable();
}

// Copies the guest string into host-owned UTF-8, so a prompt no longer depends on the title's
// memory once its request is built.
std::string GuestText(const XamState& state, uint32_t address) {
  return string::ToUTF8(memory::ReadGuestWideString(state.membase(), address, kMaxTextUnits));
}

// The answer a title gets without a UI, with the XN_SYS_UI pair around it: on the calling
// thread, or on the dispatcher with an XOVERLAPPED.
uint32_t XAMDispatchHeadless(XamState& state, HeadlessWork work, uint32_t overlapped) {
  // The lambdas below capture these two pointers by value and not the local variables, because
  // with an XOVERLAPPED they can run after this function has returned.
  kernel::INotificationBroadcaster* notifier = state.notifier;
  kernel::IThreadRegistry* threads = state.thread_registry;
  auto shown = [notifier] {
    ORB_LOG(XamLog(), Level::kInfo, "XAMDispatchHeadless: Broadcasting XN_SYS_UI = true");
    notifier->Broadcast(kXnSysUi, 1);
  };
  auto hidden = [notifier, threads] {
    threads->Delay(kDialogCloseDelay);
    ORB_LOG(XamLog(), Level::kInfo, "XAMDispatchHeadless: Broadcasting XN_SYS_UI = false");
    notifier->Broadcast(kXnSysUi, 0);
  };
  // The work runs between the two broadcasts, so its guest writes are already in place when the
  // title hears XN_SYS_UI 0.
  if (overlapped == 0) {
    shown();
    const uint32_t result = work();
    hidden();
    return result;
  }
  // The lambda is mutable because calling the moved-in work needs a non-const object. The work's
  // return value becomes the completion's result, with no extended error and a length of 0; the
  // caller itself only sees X_ERROR_IO_PENDING.
  state.overlapped->Dispatch(
      overlapped,
      [work = std::move(work)]() mutable { return kernel::CompletionRecord{work(), std::nullopt, 0}; },
      std::move(shown), std::move(hidden));
  return X_ERROR_IO_PENDING;
}

// A prompt on the host UI with the XN_SYS_UI pair around it. It is shown, and counts as open,
// before the export returns; without an XOVERLAPPED the calling thread then waits for the
// answer and gets the prompt's result (a stopped thread unwinds after XN_SYS_UI 0), with one
// the dispatcher waits and completes it.
uint32_t ShowOnHost(XamState& state, const ui::PromptRequest& request, PromptKind kind, PromptCompletion completion,
                    uint32_t overlapped) {
  kernel::INotificationBroadcaster* notifier = state.notifier;
  kernel::IThreadRegistry* threads = state.thread_registry;
  notifier->Broadcast(kXnSysUi, 1);
  // Covers an exception from Open or Wait: the title still gets its XN_SYS_UI 0, though without
  // the delay. The guard is declared before the prompt, so unwinding destroys the prompt first,
  // and open_dialog_count has dropped by the time the 0 goes out.
  ScopeGuard unwound([notifier] { notifier->Broadcast(kXnSysUi, 0); });
  // If the board is closed, Open returns an empty prompt whose Wait comes back at once with a
  // default outcome. The notifications below still go out as a pair in that case.
  OpenPrompt prompt = state.prompts->Open(*state.ui_system, request, kind, completion);
  if (overlapped == 0) {
    // Wait also ends the prompt: it lowers open_dialog_count and closes the input bracket before
    // returning. A title that calls XamIsUIActive on hearing XN_SYS_UI 0 no longer finds this
    // prompt counted.
    const PromptOutcome outcome = prompt.Wait();
    // Dismissed before the regular broadcast, otherwise the title would hear XN_SYS_UI 0 twice.
    unwound.Dismiss();
    threads->Delay(kDialogCloseDelay);
    notifier->Broadcast(kXnSysUi, 0);
    return outcome.result;
  }
  // From here the dispatcher's closing callback sends XN_SYS_UI 0, so the guard must not send it
  // when this function returns.
  unwound.Dismiss();
  // The prompt is moved into the work, which leaves the local one empty. Were it still attached,
  // its destructor would end the prompt on return and the user's answer would be ignored. The
  // opening callback is null because XN_SYS_UI 1 was already broadcast on the calling thread.
  state.overlapped->Dispatch(
      overlapped,
      [prompt = std::move(prompt), kind]() mutable {
        const PromptOutcome outcome = prompt.Wait();
        std::optional<uint32_t> extended;
        // A cancelled keyboard still has X_ERROR_SUCCESS as its result; only the extended error
        // tells it apart, being X_ERROR_CANCELLED after a cancel and 0 after OK. The other prompt
        // kinds leave it unset.
        if (kind == PromptKind::kKeyboard) extended = outcome.extended_error;
        return kernel::CompletionRecord{outcome.result, extended, 0};
      },
      nullptr,
      [notifier, threads] {
        threads->Delay(kDialogCloseDelay);
        notifier->Broadcast(kXnSysUi, 0);
      });
  return X_ERROR_IO_PENDING;
}

// Shared by both message box exports.
uint32_t ShowMessageBox(uint32_t title, uint32_t text, uint32_t button_count, uint32_t buttons, uint32_t active,
                        WordPtr result, uint32_t overlapped) {
  XamState* state = CurrentState();
  if (state == nullptr) return X_ERROR_FUNCTION_FAILED;
  // The answer has to land somewhere, and the labels are copied: both must be real memory.
  if (result.guest_address() == 0 || !OutputsCommitted({{result.guest_address(), 4}})) {
    return X_ERROR_INVALID_PARAMETER;
  }
  // The array holds one 4-byte guest address per label. The size is computed in 64 bits because a
  // 32-bit product could wrap: 0x40000001 labels would come out as 4 bytes instead of 0x100000004.
  // With no buttons the pointer is not looked at and may be 0.
  if (button_count != 0 && (buttons == 0 || !InputCommitted(buttons, uint64_t{button_count} * 4))) {
    return X_ERROR_INVALID_PARAMETER;
  }
  const uint32_t result_address = result.guest_address();
  // Without a UI the title's own active button counts as the one pressed: with active = 1, the
  // word at result becomes 1.
  if (UseHeadless(*state)) {
    return XAMDispatchHeadless(
        *state,
        [result_address, active] {
          WriteGuestWordFromHost(result_address, active, "XamShowMessageBoxUI");
          return X_ERROR_SUCCESS;
        },
        overlapped);
  }
  ui::PromptRequest request;
  request.title = GuestText(*state, title);
  if (request.title.empty()) request.title = "Message Box";
  request.message = GuestText(*state, text);
  request.buttons.reserve(button_count);
  // Label i has its address at buttons + i * 4, so the third is read from buttons + 8. The order
  // must be kept, since the index of the pressed button is what the title gets back.
  for (uint32_t i = 0; i < button_count; ++i) {
    request.buttons.push_back(GuestText(*state, memory::LoadGuest32(state->membase(), buttons + i * 4)));
  }
  // For a message box the completion's second value is the answer stored on dismissal. With active
  // = 1, dismissing the box stores 1, while pressing the first button stores 0.
  return ShowOnHost(*state, request, PromptKind::kMessageBox, {result_address, active}, overlapped);
}

}  // namespace

// Counts only prompts opened through the prompt board. Answers from XAMDispatchHeadless never
// raise the counter, so they do not make this return 1 even between their two broadcasts.
uint32_t XamIsUIActive_entry() {
  const XamState* state = CurrentState();
  return state != nullptr && state->open_dialog_count.load(std::memory_order_acquire) > 0 ? 1 : 0;
}

// user_index and style are only logged; they change neither the prompt nor the answer.
uint32_t XamShowMessageBoxUI_entry(uint32_t user_index, uint32_t title, uint32_t text, uint32_t button_count,
                                   uint32_t buttons, uint32_t active, uint32_t style, WordPtr result,
                                   OverlappedPtr overlapped) {
  ORB_LOG(XamLog(), Level::kInfo, "XamShowMessageBoxUI({:08X}, {:08X}, {:08X}, {:08X}, {:08X}, {:08X}, {:08X}, {:08X}, {:08X})",
          user_index, title, text, button_count, buttons, active, style, result.guest_address(),
          overlapped.guest_address());
  return ShowMessageBox(title, text, button_count, buttons, active, result, overlapped.guest_address());
}

// Behaves as XamShowMessageBoxUI does; the additional flags argument is only logged.
uint32_t XamShowMessageBoxUIEx_entry(uint32_t user_index, uint32_t title, uint32_t text, uint32_t button_count,
                                     uint32_t buttons, uint32_t active, uint32_t style, uint32_t flags, WordPtr result,
                                     OverlappedPtr overlapped) {
  ORB_LOG(XamLog(), Level::kInfo,
          "XamShowMessageBoxUIEx({:08X}, {:08X}, {:08X}, {:08X}, {:08X}, {:08X}, {:08X}, {:08X}, {:08X}, {:08X})",
          user_index, title, text, button_count, buttons, active, style, flags, result.guest_address(),
          overlapped.guest_address());
  return ShowMessageBox(title, text, button_count, buttons, active, result, overlapped.guest_address());
}

uint32_t XamShowKeyboardUI_entry(uint32_t user_index, uint32_t flags, uint32_t default_text, uint32_t title,
                                 uint32_t description, memory::MappedPtr<uint8_t> buffer, uint32_t max_length,
                                 OverlappedPtr overlapped) {
  ORB_LOG(XamLog(), Level::kInfo, "XamShowKeyboardUI({:08X}, {:08X}, {:08X}, {:08X}, {:08X}, {:08X}, {:08X}, {:08X})",
          user_index, flags, default_text, title, description, buffer.guest_address(), max_length,
          overlapped.guest_address());
  if (!buffer) return X_ERROR_INVALID_PARAMETER;
  XamState* state = CurrentState();
  if (state == nullptr) return X_ERROR_FUNCTION_FAILED;
  // The whole buffer of m units must be real memory: the answer may fill all of it.
  if (!OutputsCommitted({{buffer.guest_address(), uint64_t{max_length} * 2}})) return X_ERROR_INVALID_PARAMETER;
  const uint32_t address = buffer.guest_address();
  const uint32_t m = max_length;
  if (UseHeadless(*state)) {
    // The default text as given, or a zeroed buffer without one.
    std::vector<uint8_t> bytes;
    // The bytes are built before anything is dispatched, so the title may reuse default_text as
    // soon as the call returns. With m = 0 they stay empty and the buffer is not written.
    if (default_text == 0) {
      bytes.assign(size_t{m} * 2, 0);
    } else if (m != 0) {
      // Reads m units although at most m - 1 are kept: the extra unit lets KeyboardTextUnits see
      // that the text was cut and drop a high surrogate left at the end.
      const std::u16string text = memory::ReadGuestWideString(state->membase(), default_text, m);
      // With m = 5, "HELLO" is cut to 4 units and written as 10 bytes including the terminator.
      // With m = 10, "Hi" gives 6 bytes and the rest of the buffer keeps its contents, whereas an
      // answer from the host UI is zero-padded to all m units.
      const size_t units = KeyboardTextUnits(text, m);
      bytes = GuestWideBytes(text, units, units + 1);
    }
    return XAMDispatchHeadless(
        *state,
        [address, bytes = std::move(bytes)] {
          if (!bytes.empty()) {
            WriteGuestFromHost(address, bytes.data(), static_cast<uint32_t>(bytes.size()), "XamShowKeyboardUI");
          }
          return X_ERROR_SUCCESS;
        },
        overlapped.guest_address());
  }
  ui::PromptRequest request;
  request.title = GuestText(*state, title);
  const std::string described = GuestText(*state, description);
  // A description without a title moves up into the title and leaves the message empty, so the
  // prompt has a heading in every case.
  if (!request.title.empty()) {
    request.message = described;
  } else if (!described.empty()) {
    request.title = described;
  } else {
    request.title = "Keyboard Input";
  }
  // "OK" must stay first: StoreAnswer accepts the text only for button 0 and treats any other
  // button as a cancel.
  request.buttons = {"OK", "Cancel"};
  request.text_input = true;
  request.default_text = GuestText(*state, default_text);
  // m includes the terminator. Whatever length the UI lets through, StoreAnswer trims the text to
  // at most m - 1 units.
  request.max_text_length = m;
  // Here the completion's second value is the buffer size in units, not a default answer as it is
  // for message boxes.
  return ShowOnHost(*state, request, PromptKind::kKeyboard, {address, m}, overlapped.guest_address());
}

// The user, content type, flags and requested size are only logged; none of them influences the
// selection.
uint32_t XamShowDeviceSelectorUI_entry(uint32_t user_index, uint32_t content_type, uint32_t content_flags,
                                       uint64_t bytes_requested, WordPtr device_id, OverlappedPtr overlapped) {
  ORB_LOG(XamLog(), Level::kInfo, "XamShowDeviceSelectorUI({:08X}, {:08X}, {:08X}, {:016X}, {:08X}, {:08X})",
          user_index, content_type, content_flags, bytes_requested, device_id.guest_address(),
          overlapped.guest_address());
  XamState* state = CurrentState();
  if (state == nullptr) return X_ERROR_FUNCTION_FAILED;
  if (device_id.guest_address() == 0 || !OutputsCommitted({{device_id.guest_address(), 4}})) {
    return X_ERROR_INVALID_PARAMETER;
  }
  const uint32_t address = device_id.guest_address();
  // There is one storage device: the selector always picks it, without asking.
  return XAMDispatchHeadless(
      *state,
      [address] {
        WriteGuestWordFromHost(address, kNoDevice, "XamShowDeviceSelectorUI");
        return X_ERROR_SUCCESS;
      },
      overlapped.guest_address());
}

void XamShowDirtyDiscErrorUI_entry(uint32_t user_index) {
  ORB_LOG(XamLog(), Level::kCritical, "XamShowDirtyDiscErrorUI called! user_index={}", user_index);
  ORB_LOG(XamLog(), Level::kCritical, "This indicates a disc or file read error. Check that all game files exist.");
  XamState* state = CurrentState();
  if (state == nullptr) return;
  if (state->ui_system != nullptr && state->ui_system->IsAvailable()) {
    ui::PromptRequest request;
    request.title = "Disc Read Error";
    request.message =
        "There's been an issue reading content from the game disc.\n"
        "This is likely caused by bad or unimplemented file IO calls.";
    request.buttons = {"OK"};
    // The zero overlapped makes this call block until the prompt is answered, so the title is not
    // ended while the message is still up. The completion is empty because StoreAnswer writes no
    // guest memory for this kind.
    ShowOnHost(*state, request, PromptKind::kDirtyDisc, {}, 0);
  } else {
    for (const char* line : {"===========================================", "FATAL: Disc Read Error (no UI to display)",
                             "Check that all game content files are present",
                             "Missing files or bad mounts cause this error",
                             "==========================================="}) {
      ORB_LOG(XamLog(), Level::kCritical, "{}", line);
    }
  }
  // Reached after the prompt as well as after the log-only branch. Without a runtime control the
  // export simply returns to the title.
  if (state->kernel.runtime_control != nullptr) state->kernel.runtime_control->ExitTitle(2);
}

ORB_XAM_EXPORT_FAMILY(SystemUi) {
  ORB_XAM_EXPORT_AS(XamIsUIActive, kZero);
  ORB_XAM_EXPORT(XamShowMessageBoxUI);
  ORB_XAM_EXPORT(XamShowKeyboardUI);
  ORB_XAM_EXPORT(XamShowDeviceSelectorUI);
  ORB_XAM_EXPORT(XamShowDirtyDiscErrorUI);
  RegisterExport<"__imp__XamShowPartyUI", &AnswerFunctionFailed_entry>();
  RegisterExport<"__imp__XamShowCommunitySessionsUI", &AnswerFunctionFailed_entry>();
  ORB_XAM_EXPORT(XamShowMessageBoxUIEx);
}

}  // namespace orb::xam
