// System dialogs through their exports: headless answers, prompts on the scripted host UI,
// keyboard text rules, XOVERLAPPED completion, and prompts that are never answered.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "refhost/guest_call.h"
#include "refhost/scripted_input.h"
#include "refhost/scripted_ui.h"
#include "testkit/console_codes.h"
#include "testkit/sync.h"
#include "testkit/title_fixture.h"

namespace orb::testkit {
namespace {

using namespace std::chrono_literals;
using Broadcasts = std::vector<std::pair<uint32_t, uint32_t>>;

// Dialog exports are called as a title calls them, and the tests check the return code, the guest
// memory, the XN_SYS_UI broadcasts and what the host UI was shown. Without a usable UI the exports
// answer by themselves; after UseScriptedUI a prompt stays open until QueueAnswer supplies its
// answer. A call without an overlapped blocks until then, so its answer is queued first or the
// call runs on a thread of its own. A call with an overlapped returns kPending, and its results
// are read once the event is signalled.
constexpr uint32_t kXnSysUi = 9;
// Found in an overlapped's extended error when the user cancels a keyboard, and in its result when
// the title stops under an open prompt.
constexpr uint32_t kCancelled = 0x4C7;
// The full bracket of one dialog: parameter 1 when it opens, 0 when it closes.
const Broadcasts kUiPair = {{kXnSysUi, 1}, {kXnSysUi, 0}};

class DialogTest : public TitleFixture {
 protected:
  // The title restarted on the scripted UI, with dialogs going to it.
  void UseScriptedUI() {
    refhost::TitleOptions options = DefaultOptions();
    options.ui = &ui_;
    options.input = &input_;  // its system-dialog bracket is watched
    RestartTitle(options);
    SetSetting("kernel.headless", false);
    // Tests compare the whole list of broadcasts, so those of the restart must not be in it.
    host().notifier.ClearBroadcasts();
  }

  // A UTF-16 string in guest memory.
  uint32_t Text(std::u16string_view text) {
    // Two bytes for each unit and two for the closing 0: u"Save" takes 10.
    const uint32_t address = Alloc(static_cast<uint32_t>(text.size() * 2 + 2));
    WriteWString(address, text);
    return address;
  }
  // An array of button labels.
  uint32_t Buttons(std::initializer_list<std::u16string_view> labels) {
    // The array holds 32-bit guest addresses, each of a string allocated on its own; three labels
    // take 12 bytes.
    const uint32_t array = Alloc(static_cast<uint32_t>(labels.size() * 4));
    uint32_t i = 0;
    for (std::u16string_view label : labels) Write32(array + 4 * i++, Text(label));
    return array;
  }
  // An XOVERLAPPED with an event to wait for.
  std::pair<uint32_t, uint32_t> OverlappedWithEvent() {
    // Returned are the overlapped's address and the event's handle. If no event could be made the
    // failure is reported and the handle is 0.
    auto event = host().objects.CreateEvent(true, false);
    EXPECT_TRUE(event);
    return {NewOverlapped(event.value_or(0)), event.value_or(0)};
  }
  // Whether the event is signalled within five seconds.
  bool Signalled(uint32_t event) {
    // Negative timeouts are relative and count units of 100 ns, so 50,000,000 of them are 5 s.
    const int64_t timeout = -50'000'000;  // 5 s, relative
    return host().threads.WaitService().WaitForHandle(event, 0, 0, false, &timeout) == 0;
  }
  // Buttons are reported by their index, 0 to 2 here. With overlapped left at 0 the call is
  // synchronous.
  uint64_t MessageBox(uint32_t active, uint32_t result, uint32_t overlapped = 0) {
    return Call("__imp__XamShowMessageBoxUI", 0, Text(u"Save"), Text(u"Overwrite?"), 3,
                Buttons({u"Yes", u"No", u"Maybe"}), active, 0, result, overlapped);
  }
  uint32_t UIActive() { return static_cast<uint32_t>(Call("__imp__XamIsUIActive")); }

  // As fixture members both live until after TearDown, so the pointers given to the title stay
  // valid while it runs.
  refhost::ScriptedUISystem ui_;
  refhost::ScriptedInputSystem input_;
};

// Calls an export on a guest thread of its own; the future holds r3, or none when the call
// unwound because the thread was stopped.
class GuestCaller {
 public:
  GuestCaller(refhost::ReferenceHost& host, refhost::LoadedModule& module, std::string name,
              std::vector<uint64_t> args)
      : worker_([&host, &module, name = std::move(name), args = std::move(args), this] {
          refhost::GuestThread& self = host.threads.AdoptCurrentThread("dialog caller");
          // Held here, so a stop requested from the test cannot outlive the thread's release.
          thread_ = host.threads.FindThread(self.GetHandle());
          // Signalled only after thread_ is set; the constructor's wait on this promise makes it
          // valid for thread() to read the pointer from the test's thread.
          adopted_.set_value();
          std::optional<uint64_t> r3;
          try {
            auto called = refhost::CallExport(module, host.memory.membase(), self.context(), name, args);
            // A call that fails gives all ones, which keeps it apart from the empty value of an
            // unwound call.
            r3 = called.value_or(~0ull);
          } catch (const ThreadStop&) {
          }
          // Reached on both paths, and before the result is published: once Returned gives true,
          // the guest thread has been released.
          host.threads.ReleaseCurrentThread();
          result_.set_value(r3);
        }) {
    adopted_.get_future().wait();
  }
  // The join blocks until the call ends, so a test has to answer the prompt or stop the thread
  // before this runs.
  ~GuestCaller() {
    if (worker_.joinable()) worker_.join();
  }
  refhost::GuestThread& thread() { return *thread_; }
  // The result within five seconds; false when the call is still running.
  bool Returned(std::optional<uint64_t>& r3) {
    // The future can be read once only, so Returned must not be called again after it has given
    // true.
    if (future_.wait_for(5s) != std::future_status::ready) return false;
    r3 = future_.get();
    return true;
  }

 private:
  std::promise<void> adopted_;
  std::promise<std::optional<uint64_t>> result_;
  std::future<std::optional<uint64_t>> future_ = result_.get_future();
  std::shared_ptr<refhost::GuestThread> thread_;  // set by the worker before it signals adopted_
  // Declared last, because members are initialised in order and the thread uses the promises and
  // thread_ as soon as it starts.
  std::thread worker_;
};

TEST_F(DialogTest, HeadlessMessageBoxAnswersTheActiveButtonBetweenTheNotificationPair) {
  // Headless by the setting, by a UI that is not available, and for want of any UI.
  for (int mode = 0; mode < 3; ++mode) {
    refhost::TitleOptions options = DefaultOptions();
    options.ui = mode == 2 ? nullptr : &ui_;
    RestartTitle(options);
    // Each mode has a single cause: mode 0 has a working UI but the setting on, mode 1 has the
    // setting off and an unavailable UI, mode 2 has no UI at all.
    SetSetting("kernel.headless", mode == 0);
    ui_.SetAvailable(mode != 1);
    host().notifier.ClearBroadcasts();
    const uint32_t result = Alloc(4);
    // A pattern that is no button index, so a result that was never written shows up.
    Write32(result, 0xEEEEEEEE);

    // XamIsUIActive, watched from another guest thread while the box is up.
    std::atomic<bool> running{true};
    // Polls are combined with OR, so one raised answer sticks. A failed call adds 2 and fails the
    // final check as well.
    std::atomic<uint32_t> seen_active{0};
    std::atomic<int> polls{0};
    testkit::Latch polled(1);
    std::thread watcher([&] {
      refhost::GuestThread& self = host().threads.AdoptCurrentThread("watcher");
      // The body runs before running is tested, so there is at least one poll.
      do {
        auto active = refhost::CallExport(module(), host().memory.membase(), self.context(), "__imp__XamIsUIActive", {});
        seen_active |= static_cast<uint32_t>(active.value_or(2));
        // Only the first poll counts down, since the latch is made for one.
        if (polls++ == 0) polled.count_down();
      } while (running.load());
      host().threads.ReleaseCurrentThread();
    });
    // The watcher is polling before the box is asked for, however late its thread starts.
    polled.wait();
    EXPECT_EQ(MessageBox(1, result), 0u) << "mode " << mode;
    running = false;
    // Joined before the module and the locals it refers to go away with the next mode.
    watcher.join();
    EXPECT_EQ(Read32(result), 1u);
    EXPECT_EQ(host().notifier.Broadcasts(), kUiPair);
    EXPECT_GT(polls.load(), 0);
    EXPECT_EQ(seen_active.load(), 0u) << "XamIsUIActive rose on the headless path";
    EXPECT_TRUE(LogContains("XAMDispatchHeadless: Broadcasting XN_SYS_UI = true"));
    EXPECT_TRUE(LogContains("XAMDispatchHeadless: Broadcasting XN_SYS_UI = false"));
    // The scripted UI is attached in modes 0 and 1 and still must not be asked.
    EXPECT_TRUE(ui_.Prompts().empty());
  }
}

TEST_F(DialogTest, HeadlessMessageBoxThroughAnOverlapped) {
  const uint32_t result = Alloc(4);
  auto [ov, event] = OverlappedWithEvent();
  // The answer needs no user, yet the call reports pending and delivers through the overlapped.
  EXPECT_EQ(MessageBox(2, result, ov), kPending);
  ASSERT_TRUE(Signalled(event));
  EXPECT_EQ(Overlapped(ov).result.get(), 0u);
  EXPECT_EQ(Read32(result), 2u);
  EXPECT_EQ(host().notifier.Broadcasts(), kUiPair);
}

TEST_F(DialogTest, OverlappedPromptStaysOpenUntilAnsweredAndCompletesWithItsResult) {
  UseScriptedUI();
  const uint32_t result = Alloc(4);
  auto [ov, event] = OverlappedWithEvent();
  EXPECT_EQ(MessageBox(0, result, ov), kPending);
  // The dialog is up when the export returns: a title that asks at once sees it.
  EXPECT_EQ(UIActive(), 1u);
  EXPECT_EQ(input_.open_dialogs(), 1) << "the title's pads are not held for the dialog";
  ASSERT_EQ(ui_.Prompts().size(), 1u);
  EXPECT_EQ(host().notifier.Broadcasts(), (Broadcasts{{kXnSysUi, 1}}));
  // The overlapped itself reads as pending for as long as the prompt is open.
  EXPECT_EQ(Overlapped(ov).result.get(), kPending);

  // The title's UTF-16 strings reach the UI as UTF-8, with the buttons in array order.
  const ui::PromptRequest shown = ui_.Prompts().at(0);
  EXPECT_EQ(shown.title, "Save");
  EXPECT_EQ(shown.message, "Overwrite?");
  EXPECT_EQ(shown.buttons, (std::vector<std::string>{"Yes", "No", "Maybe"}));
  EXPECT_FALSE(shown.text_input);
  EXPECT_EQ(shown.max_text_length, 0u);

  // Button 2 is "Maybe". The active button is 0, so the 2 read below can come only from this
  // answer.
  ui_.QueueAnswer({.dismissed = false, .button = 2, .text = ""});
  ASSERT_TRUE(Signalled(event));
  EXPECT_EQ(Overlapped(ov).result.get(), 0u);
  EXPECT_EQ(Read32(result), 2u);
  EXPECT_EQ(UIActive(), 0u);
  EXPECT_EQ(input_.open_dialogs(), 0);
  // The closing broadcast has been made by the time the event is signalled.
  EXPECT_EQ(host().notifier.Broadcasts(), kUiPair);
  EXPECT_FALSE(LogContains("XAMDispatchHeadless"));
}

TEST_F(DialogTest, DismissedBoxReportsTheActiveButton) {
  UseScriptedUI();
  const uint32_t result = Alloc(4);
  // Queued before the call, which would otherwise block this thread with nobody left to answer.
  // The button in a dismissed answer is ignored: active button 1 is reported, not 2.
  ui_.QueueAnswer({.dismissed = true, .button = 2, .text = ""});
  EXPECT_EQ(MessageBox(1, result), 0u);
  EXPECT_EQ(Read32(result), 1u);
  // The Ex form: result and overlapped from the stack, an empty title named for the host.
  ui_.QueueAnswer({.dismissed = false, .button = 0, .text = ""});
  EXPECT_EQ(Call("__imp__XamShowMessageBoxUIEx", 0, 0, Text(u"Hi"), 1, Buttons({u"OK"}), 0, 0, 0x10, result, 0), 0u);
  EXPECT_EQ(Read32(result), 0u);
  EXPECT_EQ(ui_.Prompts().at(1).title, "Message Box");
  // The list covers both calls, hence two pairs.
  EXPECT_EQ(host().notifier.Broadcasts(), (Broadcasts{{kXnSysUi, 1}, {kXnSysUi, 0}, {kXnSysUi, 1}, {kXnSysUi, 0}}));
}

TEST_F(DialogTest, KeyboardAnswerIsCutAndPaddedToTheBuffer) {
  UseScriptedUI();
  struct Case {
    uint32_t m;
    std::string answer;
    std::u16string stored;  // units before the zero padding up to m
  };
  // m counts the closing 0, so m = 5 keeps four letters and m = 1 keeps none. In the last two
  // cases "a" and a surrogate pair need three units: m = 3 leaves room for two, so the pair is
  // dropped whole, while m = 4 holds it all.
  const Case cases[] = {
      {5, "abcdefghijk", u"abcd"},
      {5, "ab", u"ab"},
      {5, "", u""},
      {1, "abc", u""},
      // Text is cut in UTF-16 units, never inside a character.
      {4, "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", u"\u65E5\u672C\u8A9E"},
      {5, "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", u"\u00E9\u00E9\u00E9\u00E9"},
      {3, "a\xF0\x9F\x98\x80", u"a"},  // no half of a surrogate pair
      {4, "a\xF0\x9F\x98\x80", u"a\xD83D\xDE00"},
  };
  const uint32_t buffer = Alloc(64);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // Filled anew for each case, so that missing padding and writes beyond unit m are both
    // visible.
    std::memset(Host(buffer), 0xEE, 64);
    ui_.QueueAnswer({.dismissed = false, .button = 0, .text = c.answer});
    EXPECT_EQ(Call("__imp__XamShowKeyboardUI", 0, 0, Text(u"x"), Text(u"Name"), Text(u"Who?"), buffer, c.m, 0), 0u);
    // Compares all m units, so the padding after a short answer must be 0 too.
    for (uint32_t i = 0; i < c.m; ++i) {
      const uint16_t expected = i < c.stored.size() ? c.stored[i] : 0;
      EXPECT_EQ(Read16(buffer + 2 * i), expected) << "unit " << i;
    }
    EXPECT_EQ(Read16(buffer + 2 * c.m), 0xEEEE) << "written past the buffer";
  }
  // The first prompt belongs to the first case. Its limit is m itself, 5, with the closing 0 not
  // taken off.
  const ui::PromptRequest shown = ui_.Prompts().at(0);
  EXPECT_EQ(shown.title, "Name");
  EXPECT_EQ(shown.message, "Who?");
  EXPECT_EQ(shown.buttons, (std::vector<std::string>{"OK", "Cancel"}));
  EXPECT_TRUE(shown.text_input);
  EXPECT_EQ(shown.default_text, "x");
  EXPECT_EQ(shown.max_text_length, 5u);
}

TEST_F(DialogTest, KeyboardTitleFallsBackToTheDescription) {
  UseScriptedUI();
  const uint32_t buffer = Alloc(16);
  // One default answer for each of the two synchronous calls below.
  ui_.QueueAnswer({});
  ui_.QueueAnswer({});
  // An empty title counts as none. The description moves up into the title, which leaves the
  // message empty.
  EXPECT_EQ(Call("__imp__XamShowKeyboardUI", 0, 0, 0, Text(u""), Text(u"Your name"), buffer, 8, 0), 0u);
  EXPECT_EQ(Call("__imp__XamShowKeyboardUI", 0, 0, 0, 0, 0, buffer, 8, 0), 0u);
  const auto prompts = ui_.Prompts();
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_EQ(prompts[0].title, "Your name");
  EXPECT_EQ(prompts[0].message, "");
  EXPECT_EQ(prompts[1].title, "Keyboard Input");
  EXPECT_EQ(prompts[1].default_text, "");
}

TEST_F(DialogTest, CancelledKeyboardThroughAnOverlappedLeavesTheBuffer) {
  UseScriptedUI();
  const uint32_t buffer = Alloc(16);
  std::memset(Host(buffer), 0xEE, 16);
  // Two ways to cancel: pressing button 1, "Cancel", and dismissing the prompt. Neither may copy
  // the answer's text.
  for (bool dismissed : {false, true}) {
    auto [ov, event] = OverlappedWithEvent();
    EXPECT_EQ(Call("__imp__XamShowKeyboardUI", 0, 0, Text(u"abc"), 0, 0, buffer, 5, ov), kPending);
    ui_.QueueAnswer({.dismissed = dismissed, .button = 1, .text = "typed"});
    ASSERT_TRUE(Signalled(event));
    // The result is 0 even for a cancelled prompt; only the extended error tells the two outcomes
    // apart.
    EXPECT_EQ(Overlapped(ov).result.get(), 0u);
    EXPECT_EQ(Overlapped(ov).extended_error.get(), kCancelled);
    EXPECT_EQ(Overlapped(ov).length.get(), 0u);
    for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(Host(buffer)[i], 0xEE);
  }
  // Answered with OK: extended error 0. Synchronously the call answers 0 either way.
  auto [ov, event] = OverlappedWithEvent();
  // Here the answer is queued before the prompt exists; with an overlapped either order works.
  ui_.QueueAnswer({.dismissed = false, .button = 0, .text = "ok"});
  EXPECT_EQ(Call("__imp__XamShowKeyboardUI", 0, 0, 0, 0, 0, buffer, 5, ov), kPending);
  ASSERT_TRUE(Signalled(event));
  EXPECT_EQ(Overlapped(ov).extended_error.get(), 0u);
  EXPECT_EQ(ReadWString(buffer), u"ok");
  ui_.QueueAnswer({.dismissed = false, .button = 1, .text = ""});
  EXPECT_EQ(Call("__imp__XamShowKeyboardUI", 0, 0, 0, 0, 0, buffer, 5, 0), 0u);
}

TEST_F(DialogTest, HeadlessKeyboardCopiesTheDefaultTextOrZeroesTheBuffer) {
  const uint32_t buffer = Alloc(32);
  std::memset(Host(buffer), 0xEE, 32);
  // Without a default text the whole buffer is zeroed: m = 4 units are bytes 0 to 7, and byte 8
  // keeps its pattern.
  EXPECT_EQ(Call("__imp__XamShowKeyboardUI", 0, 0, 0, 0, 0, buffer, 4, 0), 0u);
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(Host(buffer)[i], 0) << i;
  EXPECT_EQ(Host(buffer)[8], 0xEE);
  EXPECT_EQ(host().notifier.Broadcasts(), kUiPair);

  // A default text: at most m - 1 units and a 0 unit, nothing after it.
  std::memset(Host(buffer), 0xEE, 32);
  // Three letters and the closing 0 fill the 8 bytes, so "hello" is cut to "hel".
  EXPECT_EQ(Call("__imp__XamShowKeyboardUI", 0, 0, Text(u"hello"), 0, 0, buffer, 4, 0), 0u);
  EXPECT_EQ(ReadWString(buffer), u"hel");
  EXPECT_EQ(Read16(buffer + 8), 0xEEEE);
  std::memset(Host(buffer), 0xEE, 32);
  // "hi" and its 0 end at byte 6, and the rest of the 16 bytes stays as it was. An answer from the
  // UI is instead padded with zeros up to m.
  EXPECT_EQ(Call("__imp__XamShowKeyboardUI", 0, 0, Text(u"hi"), 0, 0, buffer, 8, 0), 0u);
  EXPECT_EQ(ReadWString(buffer), u"hi");
  EXPECT_EQ(Read16(buffer + 6), 0xEEEE);

  // Even with a default text at hand, a null buffer is refused as an invalid parameter.
  EXPECT_EQ(Call("__imp__XamShowKeyboardUI", 0, 0, Text(u"hi"), 0, 0, 0, 8, 0), 0x57u);
}

TEST_F(DialogTest, RequestsWhoseMemoryIsNotThereAreRefused) {
  const uint32_t result = Alloc(4);
  // The counts below are far too big for these 16 bytes: 0x40000000 units need 0x80000000 bytes,
  // and as many 4-byte button addresses need 2^32, which wraps to 0 in 32 bits.
  const uint32_t small = Alloc(16);
  host().notifier.ClearBroadcasts();
  // A keyboard buffer of m units must all be there.
  EXPECT_EQ(Call("__imp__XamShowKeyboardUI", 0, 0, 0, 0, 0, small, 0x40000000, 0), 0x57u);
  // Only 16 bytes lie between this address and the end of the 32-bit range, while 16 units need
  // 32.
  EXPECT_EQ(Call("__imp__XamShowKeyboardUI", 0, 0, 0, 0, 0, 0xFFFFFFF0, 16, 0), 0x57u);
  // Button arrays and results of message boxes, and the selector's device id.
  EXPECT_EQ(Call("__imp__XamShowMessageBoxUI", 0, 0, 0, 0x40000000, small, 0, 0, result, 0), 0x57u);
  EXPECT_EQ(Call("__imp__XamShowMessageBoxUI", 0, 0, 0, 1, small, 0, 0, 0, 0), 0x57u);
  EXPECT_EQ(Call("__imp__XamShowDeviceSelectorUI", 0, 1, 0, 0, 0, 0), 0x57u);
  // A refused request is turned away before the opening broadcast, so no dialog appears to come
  // and go.
  EXPECT_TRUE(host().notifier.Broadcasts().empty());
}

TEST_F(DialogTest, DeviceSelectorPicksDeviceOneInEveryMode) {
  for (bool scripted : {false, true}) {
    if (scripted) UseScriptedUI();
    const uint32_t id = Alloc(4);
    // The fourth argument is a 64-bit value in a single register; the log line checked below must
    // show all 16 digits of it.
    EXPECT_EQ(Call("__imp__XamShowDeviceSelectorUI", 0, 1, 0, 0x1'0000'0000ull, id, 0), 0u);
    EXPECT_EQ(Read32(id), 1u);
    // Cleared so that the second call has to write the id itself.
    Write32(id, 0);
    auto [ov, event] = OverlappedWithEvent();
    EXPECT_EQ(Call("__imp__XamShowDeviceSelectorUI", 0, 1, 0, 4096, id, ov), kPending);
    ASSERT_TRUE(Signalled(event));
    EXPECT_EQ(Overlapped(ov).result.get(), 0u);
    EXPECT_EQ(Read32(id), 1u);
    // Holds in the scripted pass too: the device is picked without asking the user.
    EXPECT_TRUE(ui_.Prompts().empty());
    EXPECT_TRUE(LogContains("XamShowDeviceSelectorUI(00000000, 00000001, 00000000, 0000000100000000"));
  }
}

TEST_F(DialogTest, DirtyDiscErrorWithoutUIWritesTheBannerAndEndsTheTitle) {
  // The context is passed in directly so that r3 can be set before the call and read after it.
  xam::GuestContext& context = thread().context();
  context.r3 = 0;
  CallContext("__imp__XamShowDirtyDiscErrorUI", context);
  EXPECT_EQ(context.r3, 0u);
  for (const char* line : {"XamShowDirtyDiscErrorUI called! user_index=0", "FATAL: Disc Read Error (no UI to display)",
                           "Check that all game content files are present",
                           "Missing files or bad mounts cause this error"}) {
    EXPECT_TRUE(LogContains(line)) << line;
  }
  EXPECT_EQ(LogLines("===========================================").size(), 2u);
  // The exit is recorded as a call with code 2, which lets the test go on after the title's end.
  EXPECT_EQ(host().runtime.Calls(), std::vector<std::string>{"exit:2"});
  EXPECT_TRUE(host().notifier.Broadcasts().empty());
}

TEST_F(DialogTest, DirtyDiscErrorOnTheUIWaitsForTheUserThenEndsTheTitle) {
  UseScriptedUI();
  // The export waits for the user on this thread, so the answer must be there first.
  ui_.QueueAnswer({});
  Call("__imp__XamShowDirtyDiscErrorUI", 0);
  const auto prompts = ui_.Prompts();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].title, "Disc Read Error");
  EXPECT_EQ(prompts[0].message,
            "There's been an issue reading content from the game disc.\n"
            "This is likely caused by bad or unimplemented file IO calls.");
  EXPECT_EQ(prompts[0].buttons, std::vector<std::string>{"OK"});
  EXPECT_EQ(host().notifier.Broadcasts(), kUiPair);
  EXPECT_EQ(host().runtime.Calls(), std::vector<std::string>{"exit:2"});
  EXPECT_FALSE(LogContains("no UI to display"));
}

TEST_F(DialogTest, PartyAndCommunityShowNothing) {
  EXPECT_EQ(Call("__imp__XamShowPartyUI", 0), 0x65Bu);
  EXPECT_EQ(Call("__imp__XamShowCommunitySessionsUI", 0, 0), 0x65Bu);
  EXPECT_TRUE(host().notifier.Broadcasts().empty());
}

TEST_F(DialogTest, UnansweredPromptOfAStoppedThreadLeavesNothingBehind) {
  UseScriptedUI();
  const uint32_t result = Alloc(4);
  Write32(result, 0xEEEEEEEE);
  // Allocated up front, so the caller's thread receives finished guest addresses.
  const uint32_t title = Text(u"T"), text = Text(u"M"), buttons = Buttons({u"A", u"B"});
  GuestCaller caller(host(), module(), "__imp__XamShowMessageBoxUI",
                     {0, title, text, 2, buttons, 1, 0, result, 0});
  // The stop must find the thread inside the prompt, so the test waits until it is shown.
  ASSERT_TRUE(ui_.WaitForPrompts(1, 5s));
  EXPECT_EQ(UIActive(), 1u);

  caller.thread().RequestStop();
  std::optional<uint64_t> r3;
  ASSERT_TRUE(caller.Returned(r3)) << "the stopped thread stayed in the prompt";
  // An empty value means that ThreadStop passed through the export, so the title got no return
  // code.
  EXPECT_FALSE(r3) << "the call returned instead of unwinding";
  EXPECT_EQ(UIActive(), 0u);
  EXPECT_EQ(input_.open_dialogs(), 0);
  // Unwinding closes the bracket as well, with the broadcast of 0.
  EXPECT_EQ(host().notifier.Broadcasts(), kUiPair);

  // The late answer reaches the abandoned prompt and changes nothing.
  ui_.QueueAnswer({.dismissed = false, .button = 0, .text = ""});
  // Without this wait the checks below could pass before the answer had arrived.
  ASSERT_TRUE(ui_.WaitForDeliveries(5s));
  EXPECT_EQ(ui_.GetOpenPromptCount(), 0u);
  EXPECT_EQ(Read32(result), 0xEEEEEEEEu);
  EXPECT_EQ(UIActive(), 0u);
}

TEST_F(DialogTest, TitleStopReleasesPromptsThatWereNeverAnswered) {
  UseScriptedUI();
  const uint32_t result = Alloc(4);
  const uint32_t buffer = Alloc(16);
  auto [box_ov, box_event] = OverlappedWithEvent();
  auto [key_ov, key_event] = OverlappedWithEvent();
  Write32(result, 0xEEEEEEEE);
  EXPECT_EQ(MessageBox(0, result, box_ov), kPending);
  EXPECT_EQ(Call("__imp__XamShowKeyboardUI", 0, 0, 0, 0, 0, buffer, 4, key_ov), kPending);
  // Both prompts must be open before the restart, or the stop would not be tested on them.
  ASSERT_TRUE(ui_.WaitForPrompts(2, 5s));
  EXPECT_EQ(UIActive(), 1u);

  RestartTitle(DefaultOptions());  // stopping the title must not wait for the user
  ASSERT_TRUE(Signalled(box_event));
  ASSERT_TRUE(Signalled(key_event));
  // Here the cancel code is in the result itself, unlike a cancel by the user, which leaves the
  // result 0.
  EXPECT_EQ(Overlapped(box_ov).result.get(), kCancelled);
  EXPECT_EQ(Overlapped(key_ov).result.get(), kCancelled);
  EXPECT_EQ(input_.open_dialogs(), 0);

  // One late answer for each abandoned prompt, in the order they were shown. Neither the button
  // nor "late" may reach guest memory.
  ui_.QueueAnswer({.dismissed = false, .button = 2, .text = ""});
  ui_.QueueAnswer({.dismissed = false, .button = 0, .text = "late"});
  ASSERT_TRUE(ui_.WaitForDeliveries(5s));
  EXPECT_EQ(Read32(result), 0xEEEEEEEEu);
  EXPECT_EQ(Read16(buffer), 0u);
}

TEST_F(DialogTest, SeveralPromptsMayBeOpenAtOnce) {
  UseScriptedUI();
  const uint32_t first = Alloc(4), second = Alloc(4);
  auto [ov1, event1] = OverlappedWithEvent();
  auto [ov2, event2] = OverlappedWithEvent();
  EXPECT_EQ(MessageBox(0, first, ov1), kPending);
  // Waiting for the first prompt before asking for the second fixes their order, on which the
  // results below depend.
  ASSERT_TRUE(ui_.WaitForPrompts(1, 5s));
  EXPECT_EQ(MessageBox(0, second, ov2), kPending);
  ASSERT_TRUE(ui_.WaitForPrompts(2, 5s));
  EXPECT_EQ(ui_.GetOpenPromptCount(), 2u);
  ui_.QueueAnswer({.dismissed = false, .button = 1, .text = ""});
  ASSERT_TRUE(Signalled(event1));
  // The state falls only when the last open prompt closes, not with each one.
  EXPECT_EQ(UIActive(), 1u);  // the second is still open
  ui_.QueueAnswer({.dismissed = false, .button = 2, .text = ""});
  ASSERT_TRUE(Signalled(event2));
  EXPECT_EQ(UIActive(), 0u);
  // Answers go to prompts in the order they were shown.
  EXPECT_EQ(Read32(first), 1u);
  EXPECT_EQ(Read32(second), 2u);
}

}  // namespace
}  // namespace orb::testkit
