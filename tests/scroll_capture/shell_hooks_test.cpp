// What the shell asks of the scrolling capture: a capture window closed by the window manager
// cancels the capture it belongs to, and the exit writes the final record of every capture still
// open in the event log.
#include "scroll_capture/shell_hooks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session_fixture.h"

namespace tova::scroll {
namespace {

using testing::ScrollSessionFixture;

class ScrollShellHooksTest : public ScrollSessionFixture {};

TEST_F(ScrollShellHooksTest, AClosedWindowCancelsTheCaptureItBelongsTo) {
  struct Case {
    const char* label;
    bool hud;
    bool cancels;
  };
  const Case cases[] = {
      {"scroll-capture-selector", false, true},   {"scroll-capture-hud", false, false},
      {"scroll-capture-frame-top", false, false}, {"scroll-capture-hud", true, true},
      {"scroll-capture-frame-left", true, true},  {"main", true, false},
      {"scroll-capture-other", true, false},
  };
  for (const Case& c : cases) {
    ScrollCaptureSession& s = install(ScrollCapturePhase::Selecting, 3);
    if (c.hud) s.hud = ScrollCaptureHudRecord{std::string(kId) + "-1", 1, true, false};
    cancel_scroll_capture_for_closed_window(app_, manager_, c.label);
    const ScrollCaptureSession now = session_now();
    EXPECT_EQ(now.view.phase, c.cancels ? ScrollCapturePhase::Cancelled : ScrollCapturePhase::Selecting)
        << c.label << (c.hud ? " with a HUD" : "");
    EXPECT_EQ(now.view.revision, c.cancels ? 4u : 3u) << c.label;
  }
  // No session: nothing to do.
  {
    auto state = lock_scroll_capture_manager(manager_);
    (*state)->session.reset();
  }
  cancel_scroll_capture_for_closed_window(app_, manager_, "scroll-capture-selector");
}

TEST_F(ScrollShellHooksTest, TheExitWritesEachOpenCapturesFinalRecord) {
  struct Case {
    ScrollCapturePhase phase;
    const char* outcome;
  };
  const Case cases[] = {{ScrollCapturePhase::Capturing, "final_outcome/cancelled"},
                        {ScrollCapturePhase::Completed, "final_outcome/success"},
                        {ScrollCapturePhase::Partial, "final_outcome/degraded"},
                        {ScrollCapturePhase::Error, "final_outcome/failed"}};
  for (const Case& c : cases) {
    recorded_.clear();
    install(c.phase);
    open_context();
    finish_scroll_capture_sessions_at_exit(app_, manager_);
    EXPECT_EQ(recorded_stages(), std::vector<std::string>{c.outcome}) << scroll_capture_word(c.phase);
    EXPECT_FALSE(has_context());
    ASSERT_EQ(recorded_.size(), 1u);
    EXPECT_TRUE(recorded_[0].details.scroll_capture.has_value());
  }
  // A context whose capture is no longer the active one ends as cancelled, without details.
  recorded_.clear();
  install(ScrollCapturePhase::Capturing);
  {
    auto state = lock_scroll_capture_manager(manager_);
    (*state)->session->view.capture_id = "scroll-9-9";
  }
  open_context();
  finish_scroll_capture_sessions_at_exit(app_, manager_);
  EXPECT_EQ(recorded_stages(), std::vector<std::string>{"final_outcome/cancelled"});
  // Nothing is left for a second call.
  recorded_.clear();
  finish_scroll_capture_sessions_at_exit(app_, manager_);
  EXPECT_TRUE(recorded_.empty());
}

}  // namespace
}  // namespace tova::scroll
