// The selection copy on X11 under Xvfb: key state from the server, the active window's process, the
// Control+C keystroke to a window that has the focus, and a terminal's PRIMARY selection instead of
// a keystroke.
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/selection_copy.h"
#include "support/x_copy_target.h"
#include "support/xtest.h"
#include "support/xvfb.h"

namespace tova {
namespace {

using testing::XCopyTarget;

class X11SelectionCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& display = testing::shared_x_display();
    ASSERT_TRUE(display.error.empty()) << display.error;
    display_ = display.name;
    copier_ = make_system_selection_copier();
  }
  std::uint64_t pid() const { return static_cast<std::uint64_t>(::getpid()); }

  std::string display_;
  std::shared_ptr<SelectionCopier> copier_;
};

TEST_F(X11SelectionCopyTest, KeysReadDownWhileTheyAreHeld) {
  EXPECT_TRUE(copier_->may_post_events());
  const std::pair<const char*, SelectionKey> keys[] = {
      {"Super_R", SelectionKey::RightCommand}, {"Super_L", SelectionKey::Command},
      {"Shift_L", SelectionKey::Shift},        {"Shift_R", SelectionKey::RightShift},
      {"Alt_L", SelectionKey::Option},         {"Control_L", SelectionKey::Control},
      {"Control_R", SelectionKey::RightControl}, {"c", SelectionKey::C},
  };
  for (const auto& [keysym, key] : keys) {
    ASSERT_EQ(testing::send_keys(display_, {{keysym, true}}), "") << keysym;
    for (const auto& [other_sym, other] : keys)
      EXPECT_EQ(copier_->is_key_down(other), other == key) << keysym << " held, " << other_sym << " read";
    ASSERT_EQ(testing::send_keys(display_, {{keysym, false}}), "") << keysym;
    EXPECT_FALSE(copier_->is_key_down(key)) << keysym;
  }
  // Function has no X key.
  EXPECT_FALSE(copier_->is_key_down(SelectionKey::Function));
}

TEST_F(X11SelectionCopyTest, TheKeystrokeGoesOnlyToTheTargetsFocusedWindow) {
  XCopyTarget window({.on_copy = {{"UTF8_STRING", "copied"}}});
  ASSERT_EQ(window.error(), "");
  EXPECT_EQ(copier_->frontmost_process(), pid());

  // Another process in front: nothing is sent.
  EXPECT_EQ(copier_->request_copy(pid() + 1).status, CopyRequestStatus::FocusChanged);
  EXPECT_EQ(copier_->request_copy(0).status, CopyRequestStatus::FocusChanged);

  EXPECT_EQ(copier_->request_copy(pid()).status, CopyRequestStatus::KeystrokeSent);
  EXPECT_TRUE(window.wait_for_copy_presses(1));

  // The window is still active but the keyboard focus is elsewhere.
  window.move_focus_elsewhere();
  EXPECT_EQ(copier_->request_copy(pid()).status, CopyRequestStatus::FocusChanged);
  EXPECT_EQ(window.copy_presses(), 1);
  // The keystroke's keys are up again afterwards.
  EXPECT_FALSE(copier_->is_key_down(SelectionKey::Control));
  EXPECT_FALSE(copier_->is_key_down(SelectionKey::C));
}

TEST_F(X11SelectionCopyTest, ATerminalGivesItsPrimarySelectionInstead) {
  XCopyTarget terminal({.wm_class = "XTerm", .primary_text = "grep -rn needle ."});
  ASSERT_EQ(terminal.error(), "");
  const CopyRequest request = copier_->request_copy(pid());
  EXPECT_EQ(request.status, CopyRequestStatus::TerminalSelection);
  EXPECT_EQ(request.primary_text, "grep -rn needle .");
  EXPECT_EQ(terminal.key_presses(), 0);
}

TEST(TerminalClassTest, KnownTerminalsByEitherPartOfTheirClass) {
  for (const char* name : {"XTerm", "xterm", "org.gnome.Console", "kitty", "Alacritty", "konsole", "URxvt"})
    EXPECT_TRUE(is_terminal_window_class(name)) << name;
  for (const char* name : {"", "Firefox", "gedit", "xterminal-like", "Code"})
    EXPECT_FALSE(is_terminal_window_class(name)) << name;
}

}  // namespace
}  // namespace tova
