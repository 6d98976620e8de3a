// What automatic scrolling and the capture permissions ask of the platform, on the in-memory twins
// and the rules every implementation shares: wheel clicks per scroll, exit-status texts, the
// scripted permissions, posts and settings programs, the scripted pointer, and X11's answers that
// need no server.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <climits>
#include <string>
#include <vector>

#include "platform/capture_access.h"
#include "platform/memory_capture_access.h"
#include "platform/memory_display_capture.h"
#include "platform/memory_scroll_input.h"
#include "platform/scroll_input.h"

namespace tova {
namespace {

// The rule behind the table: the distance without its sign, divided by 120 and cut off, but at
// least one click once it isn't zero. So 8 gives 1, 239 still gives 1 and 240 gives 2. INT32_MIN
// has no positive counterpart in 32 bits, so its row fails if the sign is dropped by a plain
// negation.
TEST(ScrollInputRulesTest, WheelClicksPerScroll) {
  const struct {
    std::int32_t pixels;
    std::uint32_t clicks;
  } cases[] = {
      {0, 0},    {1, 1},    {8, 1},     {119, 1},   {120, 1},          {239, 1},
      {240, 2},  {480, 4},  {-1, 1},    {-240, 2},  {INT32_MAX, 17895697}, {INT32_MIN, 17895697},
  };
  for (const auto& c : cases) EXPECT_EQ(wheel_clicks_for(c.pixels), c.clicks) << c.pixels;
}

// The inputs are raw wait statuses, not exit codes: the exit code sits in the second byte, so 1 <<
// 8 is a program that returned 1.
TEST(CaptureAccessRulesTest, ExitStatusAndStartFailureTexts) {
  EXPECT_EQ(describe_exit_status(0), "exit status: 0");
  EXPECT_EQ(describe_exit_status(1 << 8), "exit status: 1");
  EXPECT_EQ(describe_exit_status(255 << 8), "exit status: 255");
  // A status of a killed child carries the signal number in its low bits.
  EXPECT_EQ(describe_exit_status(SIGKILL), "signal: 9 (Killed)");
  // Takes an errno value and turns it into the system's text for it. The comparison covers both
  // the kind and the text.
  EXPECT_EQ(PrivacySettingsFailure::not_started(ENOENT),
            (PrivacySettingsFailure{PrivacySettingsFailure::Kind::NotStarted, "No such file or directory"}));
  // Takes the raw wait status, so 2 << 8 (512) must read as exit status 2, in the same wording as
  // describe_exit_status.
  EXPECT_EQ(PrivacySettingsFailure::exited(2 << 8),
            (PrivacySettingsFailure{PrivacySettingsFailure::Kind::Exited, "exit status: 2"}));
}

// Runs the real implementation, not a twin. Having no settings page counts as success with its own
// value, so a caller can tell it from a failure to open one.
TEST(CaptureAccessRulesTest, X11GrantsAndHasNoSettingsToOpen) {
  auto access = make_system_capture_access();
  EXPECT_TRUE(access->preflight());
  EXPECT_TRUE(access->request());
  for (auto section : {PrivacySettingsSection::ScreenRecording, PrivacySettingsSection::Accessibility}) {
    auto opened = access->open_privacy_settings(section);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(*opened, PrivacySettingsOpened::NothingToOpen);
  }
}

// The permission as the twins play it: granted without asking, or refused and then granted or
// refused by the one request.
TEST(PermissionTwinsTest, PreflightThenRequest) {
  // The last column is granted or request_grants. In the row {true, false, true} a request
  // scripted to refuse does not take back a permission already held.
  const struct {
    bool granted;
    bool request_grants;
    bool preflight_after_request;
  } cases[] = {{true, true, true}, {true, false, true}, {false, true, true}, {false, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "granted " << c.granted << ", request grants " << c.request_grants);
    // New twins for each row, because the grant and the call counters carry over from one call to
    // the next.
    MemoryScrollInput input;
    MemoryCaptureAccess access;
    input.set_granted(c.granted);
    input.set_request_grants(c.request_grants);
    access.set_granted(c.granted);
    access.set_request_grants(c.request_grants);
    EXPECT_EQ(input.preflight(), c.granted);
    EXPECT_EQ(access.preflight(), c.granted);
    // The request comes between the two preflights: the first must see the scripted start, the
    // second what the request left behind.
    EXPECT_EQ(input.request(), c.preflight_after_request);
    EXPECT_EQ(access.request(), c.preflight_after_request);
    EXPECT_EQ(input.preflight(), c.preflight_after_request);
    EXPECT_EQ(access.preflight(), c.preflight_after_request);
    // Exactly two: asking through request() must not count as a preflight as well.
    EXPECT_EQ(input.preflights(), 2);
    EXPECT_EQ(input.requests(), 1);
    EXPECT_EQ(access.preflights(), 2);
    EXPECT_EQ(access.requests(), 1);
  }
}

TEST(ScrollInputTwinTest, RecordsPostsAndFailsAsScripted) {
  MemoryScrollInput input;
  std::vector<ScrollPost> seen;
  // Called for each recorded post. It calls back into the twin, so a twin holding a plain mutex
  // during the callback would hang here.
  input.on_post([&](const ScrollPost& post) {
    // The step may ask the twin again (a scripted page reading the bounds, say).
    (void)input.display_bounds("d");
    seen.push_back(post);
  });
  ASSERT_TRUE(input.post_scroll({150.5, 80}, 240).ok());
  ASSERT_TRUE(input.post_scroll({10, 20}, -120).ok());
  // Nothing to post: it succeeds and leaves no record.
  ASSERT_TRUE(input.post_scroll({10, 20}, 0).ok());

  // The scripted error must come back word for word. It is cleared with nullopt below, so that the
  // later refusal comes from the permission alone.
  input.set_post_error("scripted post failure");
  auto failed = input.post_scroll({1, 1}, 8);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "scripted post failure");
  input.set_post_error(std::nullopt);

  // Without the permission nothing is posted, as on the desktop.
  input.set_granted(false);
  EXPECT_FALSE(input.post_scroll({1, 1}, 8).ok());
  input.set_granted(true);
  ASSERT_TRUE(input.post_scroll({3, 4}, 8).ok());

  // Three of the six calls count. The zero scroll, the scripted failure and the refused post must
  // be missing both from the twin's own record and from what the callback saw.
  const std::vector<ScrollPost> expected{{{150.5, 80}, 240}, {{10, 20}, -120}, {{3, 4}, 8}};
  EXPECT_EQ(input.posts(), expected);
  EXPECT_EQ(seen, expected);
}

TEST(ScrollInputTwinTest, DisplayBoundsComeAndGo) {
  MemoryScrollInput input;
  // An id that was never set answers nullopt, the same as one whose bounds were taken away later.
  EXPECT_EQ(input.display_bounds("x11:left"), std::nullopt);
  input.set_display_bounds("x11:left", DesktopRect{0, 0, 960, 540});
  input.set_display_bounds("x11:right", DesktopRect{960, 0, 1280, 720});
  EXPECT_EQ(input.display_bounds("x11:right"), (DesktopRect{960, 0, 1280, 720}));
  // An unplugged display has no bounds.
  input.set_display_bounds("x11:right", std::nullopt);
  EXPECT_EQ(input.display_bounds("x11:right"), std::nullopt);
  EXPECT_EQ(input.display_bounds("x11:left"), (DesktopRect{0, 0, 960, 540}));
}

TEST(CaptureAccessTwinTest, SettingsProgramOutcomes) {
  MemoryCaptureAccess access;
  // With nothing scripted, opening the settings succeeds.
  auto opened = access.open_privacy_settings(PrivacySettingsSection::ScreenRecording);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, PrivacySettingsOpened::Opened);

  access.fail_settings_not_started();
  auto not_started = access.open_privacy_settings(PrivacySettingsSection::Accessibility);
  ASSERT_FALSE(not_started.ok());
  EXPECT_EQ(not_started.error().kind, PrivacySettingsFailure::Kind::NotStarted);
  EXPECT_EQ(not_started.error().description, "No such file or directory");

  // Replaces the failure scripted before it and holds for more than one call: both sections below
  // fail alike.
  access.fail_settings_exit_one();
  for (auto section : {PrivacySettingsSection::ScreenRecording, PrivacySettingsSection::Accessibility}) {
    auto exited = access.open_privacy_settings(section);
    ASSERT_FALSE(exited.ok());
    EXPECT_EQ(exited.error().kind, PrivacySettingsFailure::Kind::Exited);
    EXPECT_EQ(exited.error().description, "exit status: 1");
  }

  access.set_settings_failure(std::nullopt);
  EXPECT_TRUE(access.open_privacy_settings(PrivacySettingsSection::Accessibility).ok());
  // Five calls, five entries in call order. The three failed ones are included, so the twin
  // records the section whatever the outcome.
  const std::vector<PrivacySettingsSection> sections{
      PrivacySettingsSection::ScreenRecording, PrivacySettingsSection::Accessibility,
      PrivacySettingsSection::ScreenRecording, PrivacySettingsSection::Accessibility,
      PrivacySettingsSection::Accessibility};
  EXPECT_EQ(access.sections_opened(), sections);
}

TEST(DisplayCaptureTwinPointerTest, AnswersTheScriptedPointer) {
  MemoryDisplayCapture capture;
  EXPECT_EQ(capture.pointer_position(), std::nullopt);
  // A fraction and a negative coordinate must both come back unchanged. An unknown pointer is
  // nullopt, which can't be mistaken for a point at the origin.
  capture.set_pointer_position(ScreenPoint{1930.5, -12});
  EXPECT_EQ(capture.pointer_position(), (ScreenPoint{1930.5, -12}));
  capture.set_pointer_position(std::nullopt);
  EXPECT_EQ(capture.pointer_position(), std::nullopt);
}

}  // namespace
}  // namespace tova
