// The reference host's prompting UI systems on their own: the scripted one's answer order and
// delivery thread, and the terminal one's reading of choices and text from an input stream.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "base/terminal.h"
#include "refhost/scripted_ui.h"
#include "refhost/terminal_ui.h"
#include "testkit/host_pipe.h"

namespace orb::refhost {
namespace {

using namespace std::chrono_literals;

// A completion that hands its answer (and whether it ran on the UI's thread) to a future.
struct Closed {
  // Must be declared before the future, whose initializer calls get_future() on it; members are
  // initialized in declaration order.
  std::promise<std::pair<ui::PromptAnswer, bool>> promise;
  std::future<std::pair<ui::PromptAnswer, bool>> future = promise.get_future();

  // The callback keeps a pointer to this object and a reference to the system, so both must live
  // until the prompt is answered. A second answer would make set_value throw, so a prompt may be
  // closed only once.
  ui::PromptCallback Callback(ui::IUISystem& system) {
    return [this, &system](const ui::PromptAnswer& answer) { promise.set_value({answer, system.IsUIThread()}); };
  }
  // The answer within five seconds; a dismissal may come on the dismissing thread.
  std::optional<ui::PromptAnswer> Get(bool on_ui_thread_only = true) {
    // The time limit turns an answer that never comes into a failed check instead of a test that
    // hangs.
    if (future.wait_for(5s) != std::future_status::ready) return std::nullopt;
    // Taking the value uses up the future: call Get once per object, and do not call Pending after
    // it has returned an answer.
    auto [answer, on_ui_thread] = future.get();
    if (on_ui_thread_only) {
      EXPECT_TRUE(on_ui_thread) << "the answer came on the showing thread";
    }
    return answer;
  }
  // A wait of zero length only polls, so it cannot hold up the test.
  bool Pending() { return future.wait_for(0s) != std::future_status::ready; }
};

// Answers count buttons from 0, so "Maybe" is button 2, while the terminal shows it to the user as
// choice 3.
ui::PromptRequest Box(std::string title) {
  ui::PromptRequest request;
  request.title = std::move(title);
  request.buttons = {"Yes", "No", "Maybe"};
  return request;
}

// An answer queued early waits for the next prompt, and one queued late goes to the oldest prompt
// still open.
TEST(ScriptedUI, AnswersGoToPromptsInTheirOrderOnItsOwnThread) {
  ScriptedUISystem system;
  system.QueueAnswer({.dismissed = false, .button = 2, .text = "queued first"});
  Closed first, second, third;
  system.ShowPrompt(Box("one"), first.Callback(system));  // takes the queued answer
  system.ShowPrompt(Box("two"), second.Callback(system));
  system.ShowPrompt(Box("three"), third.Callback(system));
  auto answer = first.Get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->button, 2u);
  EXPECT_EQ(answer->text, "queued first");
  // Checked as soon as the first answer arrives, so a prompt has to leave the open count before
  // its callback runs.
  EXPECT_EQ(system.GetOpenPromptCount(), 2u);
  EXPECT_TRUE(second.Pending());

  system.QueueAnswer({.dismissed = false, .button = 1, .text = ""});  // the oldest open prompt
  answer = second.Get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->button, 1u);
  EXPECT_TRUE(third.Pending());
  EXPECT_EQ(system.DismissOpenPrompts(), 1u);
  // Get keeps its default here: the scripted system must deliver even dismissals on its own
  // thread.
  answer = third.Get();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->dismissed);
  EXPECT_EQ(system.GetOpenPromptCount(), 0u);
  // The record keeps closed prompts too, in the order they were shown.
  ASSERT_EQ(system.Prompts().size(), 3u);
  EXPECT_EQ(system.Prompts()[2].title, "three");
}

// Runs the terminal UI over two pipes: the system reads from input_[0] and writes to output_[1],
// while the test types into input_[1] and reads the screen from output_[0].
class TerminalUI : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testkit::OpenPipe(input_));
    ASSERT_TRUE(testkit::OpenPipe(output_));
    system_.emplace(input_[0], output_[1]);
  }
  void TearDown() override {
    // The system goes first, because it still uses two of the descriptors that are closed next.
    system_.reset();
    for (int* fd : {&input_[0], &input_[1], &output_[0], &output_[1]}) testkit::ClosePipeEnd(*fd);
  }
  void Type(std::string_view text) { ASSERT_TRUE(platform::WriteOutput(input_[1], text)); }
  // Closes the writing end, so the system sees the end of input once it has read what was typed
  // before.
  void EndInput() { testkit::ClosePipeEnd(input_[1]); }
  // Takes the text out of the pipe, so a second call returns only what was written since. Keep the
  // result if several checks need it.
  std::string Shown() {
    std::string text;
    char chunk[1024];
    // What is there now: the pipe is read only while it holds bytes.
    while (platform::WaitForInput(output_[0], 0)) {
      const long got = platform::ReadInput(output_[0], chunk, sizeof chunk);
      if (got <= 0) break;
      text.append(chunk, size_t(got));
    }
    return text;
  }
  TerminalUISystem& system() { return *system_; }

 private:
  int input_[2] = {-1, -1};
  int output_[2] = {-1, -1};
  std::optional<TerminalUISystem> system_;
};

TEST_F(TerminalUI, ChoosesByNumberAndAsksAgainForAWrongOne) {
  Closed closed;
  system().ShowPrompt(Box("Quest"), closed.Callback(system()));
  // 7 is out of range and "yes" is no number, so both are refused and asked again; 3 is accepted
  // and becomes button index 2.
  Type("7\nyes\n3\n");
  auto answer = closed.Get();
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->dismissed);
  EXPECT_EQ(answer->button, 2u);
  const std::string shown = Shown();
  EXPECT_NE(shown.find("== Quest =="), std::string::npos) << shown;
  EXPECT_NE(shown.find("  3) Maybe"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Choose a number from 1 to 3: "), std::string::npos) << shown;

  Closed empty;
  system().ShowPrompt(Box("Again"), empty.Callback(system()));
  Type("\n");  // an empty line closes without a choice
  answer = empty.Get();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->dismissed);
}

// A text prompt reads two lines, first the text and then the button. An empty button line picks
// button 0 here, whereas in a prompt without text it dismisses.
TEST_F(TerminalUI, ReadsTextKeepingTheDefaultOnAnEmptyLine) {
  ui::PromptRequest request;
  request.title = "Name";
  request.buttons = {"OK", "Cancel"};
  request.text_input = true;
  request.default_text = "Bob";
  // The limit shown to the user is one less than this value: 8 gives "at most 7 characters".
  request.max_text_length = 8;
  Closed typed, kept;
  system().ShowPrompt(request, typed.Callback(system()));
  system().ShowPrompt(request, kept.Callback(system()));  // waits for its turn
  // "Alice" (without its carriage return) and 2 answer the first prompt; the two empty lines give
  // the second one its default text and first button.
  Type("Alice\r\n2\n\n\n");
  auto answer = typed.Get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->text, "Alice");
  EXPECT_EQ(answer->button, 1u);
  answer = kept.Get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->text, "Bob");
  EXPECT_EQ(answer->button, 0u);
  EXPECT_NE(Shown().find("at most 7 characters"), std::string::npos);
}

TEST_F(TerminalUI, DismissalAndTheEndOfInputCloseOpenPrompts) {
  Closed current, waiting;
  system().ShowPrompt(Box("one"), current.Callback(system()));
  system().ShowPrompt(Box("two"), waiting.Callback(system()));
  // The count covers the prompt being shown and the one still waiting behind it.
  EXPECT_EQ(system().DismissOpenPrompts(), 2u);
  for (Closed* closed : {&current, &waiting}) {
    auto answer = closed->Get(false);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->dismissed);
  }

  EXPECT_TRUE(system().IsAvailable());
  Closed last;
  system().ShowPrompt(Box("three"), last.Callback(system()));
  EndInput();
  auto answer = last.Get();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->dismissed);
  // Read right after the last answer, so the system must already count as unavailable when it
  // delivers the dismissal that the end of input causes.
  EXPECT_FALSE(system().IsAvailable());
}

}  // namespace
}  // namespace orb::refhost
