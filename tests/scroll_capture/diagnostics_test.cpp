// The capture's diagnostics: adopting the front end's capture-log id or opening a new one, what
// decides diagnosticsHandled, the start-failure and final-outcome events (each once), and the
// retries of a refused final outcome on the fixture's timer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture_diagnostics/capture_diagnostics.h"
#include "capture_diagnostics/sessions.h"
#include "scroll_capture/diagnostics.h"
#include "session_fixture.h"

namespace tova::scroll {
namespace {

// Each test takes a context from begin_scroll_capture_diagnostics, turns it into events and, where
// delivery matters, passes them to record_scroll_capture_events. The context carries the log id,
// the start time that elapsed values count from, and a terminal flag, so the order of calls on it
// matters: once a start failure or final outcome has been built, neither builder returns anything
// more. The base fixture stands in for the surroundings: recorded_ lists the events offered,
// accept_ decides whether one is taken, timers_ holds pending retries and clock_ moves by hand.
// Tests that clear app_.record_event do without that recorder.
class ScrollDiagnosticsTest : public testing::ScrollSessionFixture {
 protected:
  void SetUp() override {
    ScrollSessionFixture::SetUp();
    diagnostics_ = diag::CaptureDiagnostics::create(true, 14);
    // app_ and the test share one object, so the registry and counter read in the tests are the
    // ones the calls under test change.
    app_.capture_diagnostics = diagnostics_;
  }
  // A capture the front end opened and its renderer leased.
  std::string leased_capture(const std::string& renderer) {
    auto id = diag::begin_capture_session(*diagnostics_, diag::CaptureMode::ScrollManual, std::nullopt, std::nullopt,
                                          false, std::nullopt)
                  .capture_id;
    // The lease ties the id to one renderer, which adoption depends on. This is EXPECT because the
    // ASSERT macros return without a value and would not compile in a function that returns a
    // string.
    EXPECT_TRUE(diag::renew_capture_session_lease(*diagnostics_, renderer, id).ok());
    return id;
  }
  // The capture counter follows this prefix: at clock time 1000 in process 42, the third id is
  // cap-1000-42-3. The time is read when this is called, so the clock must not move between
  // opening an id and comparing it.
  std::string new_id_prefix() const {
    return "cap-" + std::to_string(clock_->now_ms()) + "-" + std::to_string(getpid()) + "-";
  }
  std::shared_ptr<diag::CaptureDiagnostics> diagnostics_;
};

TEST_F(ScrollDiagnosticsTest, AdoptsALeasedFrontEndIdAndHoldsItOnTheNativeSide) {
  const std::string id = leased_capture("renderer-a");
  const ScrollCaptureDiagnosticsOptions options{true, id, "renderer-a"};
  auto context = begin_scroll_capture_diagnostics(app_, options, std::string(kId));
  EXPECT_EQ(context.event_log_id, id);
  EXPECT_TRUE(scroll_capture_diagnostics_handled(options, context));
  {
    // The lock ends with this block, so the second start below, which works on the same registry,
    // does not run while the test holds it.
    std::lock_guard lock(diagnostics_->registry_mutex);
    EXPECT_TRUE(diagnostics_->registry.backend_captures.count(id));
    // Adoption moves the id from the renderer's leases to the backend's captures; with the lease
    // gone, the renderer no longer decides how long the capture lives.
    EXPECT_FALSE(diagnostics_->registry.renderer_leases.count(id));
    EXPECT_EQ(diagnostics_->registry.active_capture_id, id);
  }
  // Starting records the request event by itself. ASSERT stops the test here if the list is empty,
  // before recorded_[0] is read.
  ASSERT_EQ(recorded_stages(), (std::vector<std::string>{"scroll_start_requested/requested"}));
  EXPECT_EQ(recorded_[0].capture_id, id);
  EXPECT_EQ(*recorded_[0].details.scroll_capture,
            (diag::CaptureScrollMetadata{std::string(kId), diag::CaptureScrollMode::Automatic, 0}));
  // Held by the native side now: a second start cannot adopt it again.
  auto second = begin_scroll_capture_diagnostics(app_, options, std::string("scroll-2-1"));
  EXPECT_NE(second.event_log_id, id);
  // The front end did send an id, but the context logs under another one, so the capture does not
  // count as handled.
  EXPECT_FALSE(scroll_capture_diagnostics_handled(options, second));
}

TEST_F(ScrollDiagnosticsTest, OpensANewIdWhenTheFrontEndIdCannotBeAdopted) {
  const std::string released = leased_capture("renderer-a");
  // Released before the second lease is opened, so the table has both an id whose lease is gone
  // and one that renderer-a still holds.
  diag::release_capture_session(*diagnostics_, released);
  const std::string leased = leased_capture("renderer-a");
  // handled is true only in the row where no front-end id was sent. In the others an id was sent
  // and turned down, so the new id differs from it.
  const struct {
    const char* name;
    ScrollCaptureDiagnosticsOptions options;
    bool handled;
  } cases[] = {
      {"no front-end id", {false, std::nullopt, "renderer-a"}, true},
      {"no renderer", {false, leased, std::nullopt}, false},
      {"another renderer", {false, leased, "renderer-b"}, false},
      {"97 characters", {false, std::string(97, 'a'), "renderer-a"}, false},
      {"underscore", {false, std::string("cap_1"), "renderer-a"}, false},
      {"unknown id", {false, std::string("cap-9-9-9"), "renderer-a"}, false},
      {"released by its renderer", {false, released, "renderer-a"}, false},
  };
  // Read after both leases were opened, so their ids are not counted. Each start must then use
  // exactly one number: from 2, the seven cases end in 3 to 9, and one extra id would put the
  // later cases out of step.
  std::uint64_t n = diagnostics_->capture_counter.load();
  for (const auto& c : cases) {
    auto context = begin_scroll_capture_diagnostics(app_, c.options, std::string(kId));
    ++n;
    EXPECT_EQ(context.event_log_id, new_id_prefix() + std::to_string(n)) << c.name;
    EXPECT_EQ(scroll_capture_diagnostics_handled(c.options, context), c.handled) << c.name;
    // Taken after the start and freed at the end of the iteration, so the next start runs without
    // it.
    std::lock_guard lock(diagnostics_->registry_mutex);
    EXPECT_TRUE(diagnostics_->registry.backend_captures.count(*context.event_log_id)) << c.name;
    EXPECT_TRUE(diagnostics_->registry.known_capture_ids.count(*context.event_log_id)) << c.name;
  }
  std::lock_guard lock(diagnostics_->registry_mutex);
  // Two cases named this id with a missing or wrong renderer. A refused adoption must leave the
  // rightful renderer's lease as it was.
  EXPECT_TRUE(diagnostics_->registry.renderer_leases.count(leased));  // never released
}

TEST_F(ScrollDiagnosticsTest, WithoutCaptureDiagnosticsNothingIsBuilt) {
  app_.capture_diagnostics = nullptr;
  // With the recorder cleared as well, the start has neither a log nor a hook to report to.
  app_.record_event = nullptr;
  auto context = begin_scroll_capture_diagnostics(app_, {}, std::string(kId));
  EXPECT_FALSE(context.event_log_id);
  EXPECT_FALSE(scroll_capture_event(context, diag::CaptureStage::ScrollReady, diag::CaptureOutcome::Ready));
  EXPECT_TRUE(scroll_capture_start_failure_events(context, true, ScrollCaptureCommandErrorKind::Busy).empty());
  // The failure call closes the context even though it had no events to return.
  EXPECT_TRUE(context.terminal);
}

TEST_F(ScrollDiagnosticsTest, StartFailureEventsOnceWithTheirErrorKind) {
  // InvalidSession is the one kind reported as a cancellation, and so carries no error kind; the
  // rest fail with a kind of their own.
  const struct {
    ScrollCaptureCommandErrorKind kind;
    std::string outcome;
    std::optional<diag::CaptureErrorKind> error_kind;
  } cases[] = {
      {ScrollCaptureCommandErrorKind::Busy, "failed", diag::CaptureErrorKind::ScrollCaptureBusy},
      {ScrollCaptureCommandErrorKind::InvalidSession, "cancelled", std::nullopt},
      {ScrollCaptureCommandErrorKind::InvalidState, "failed", diag::CaptureErrorKind::ScrollSessionInterrupted},
      {ScrollCaptureCommandErrorKind::PermissionRequired, "failed", diag::CaptureErrorKind::ScrollPermissionRequired},
      {ScrollCaptureCommandErrorKind::PlatformUnavailable, "failed", diag::CaptureErrorKind::ScrollPlatformUnavailable},
      {ScrollCaptureCommandErrorKind::CaptureFailed, "failed", diag::CaptureErrorKind::ScrollFrameCaptureFailed},
      {ScrollCaptureCommandErrorKind::WindowFailed, "failed", diag::CaptureErrorKind::ScrollWindowFailed},
      {ScrollCaptureCommandErrorKind::SaveFailed, "failed", diag::CaptureErrorKind::AssetSaveFailed},
      {ScrollCaptureCommandErrorKind::Internal, "failed", diag::CaptureErrorKind::TaskJoinFailed},
  };
  for (const auto& c : cases) {
    // A busy start fails before a scrolling capture id exists.
    auto context = begin_scroll_capture_diagnostics(app_, {}, std::nullopt);
    recorded_.clear();
    // Recoverable is the caller's choice and reaches the event unchanged; Internal is the row that
    // passes false.
    auto events = scroll_capture_start_failure_events(context, c.kind != ScrollCaptureCommandErrorKind::Internal, c.kind);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].details.stage, diag::CaptureStage::ScrollStartFailed);
    EXPECT_EQ(diag::to_word(*events[0].details.outcome), c.outcome);
    EXPECT_EQ(events[0].details.error_kind, c.error_kind);
    EXPECT_FALSE(events[0].details.scroll_capture->capture_id);
    EXPECT_EQ(events[0].details.scroll_capture->error_recoverable, c.kind != ScrollCaptureCommandErrorKind::Internal);
    // The pair is ordered: the start failure first, then the final outcome copied from it, so both
    // tell the same story.
    EXPECT_TRUE(testing::same_capture_event(events[1], final_outcome_copy(events[0])));
    EXPECT_TRUE(context.terminal);
    EXPECT_TRUE(scroll_capture_start_failure_events(context, true, c.kind).empty());
    // The flag covers both builders, so a session that failed to start cannot also report a final
    // outcome from its snapshot.
    EXPECT_TRUE(scroll_capture_final_outcome_event(context, ScrollCaptureSnapshot{}).empty());
  }
}

TEST_F(ScrollDiagnosticsTest, FinalOutcomeOfAReplacedSessionFromItsSnapshot) {
  using P = ScrollCapturePhase;
  // Paused stands for a session replaced before it reached an end: it has no result or error of
  // its own and counts as cancelled.
  const struct {
    P phase;
    std::string outcome;
  } cases[] = {{P::Completed, "success"}, {P::Partial, "degraded"}, {P::Error, "failed"},
               {P::Cancelled, "cancelled"}, {P::Paused, "cancelled"}};
  for (const auto& c : cases) {
    auto context = begin_scroll_capture_diagnostics(app_, {}, std::string(kId));
    // Each context starts at the clock's current time, so elapsed is 250 in every round and does
    // not add up to 500, 750 and so on.
    clock_->advance(std::chrono::milliseconds(250));
    ScrollCaptureSnapshot s;
    s.capture_id = std::string(kId);
    s.phase = c.phase;
    s.frame_count = 9;
    if (c.phase == P::Partial)
      s.result = ScrollCaptureResult{"/r.png", 12, 800, 5000, 9, ScrollCaptureResultStatus::Partial,
                                     ScrollCapturePartialReason::ContentChanged};
    // The first flag is recoverable, checked below as false. SaveFailed is logged as
    // AssetSaveFailed, the same kind a failed start gives.
    if (c.phase == P::Error) s.error = ScrollCaptureErrorInfo{ScrollCaptureErrorKind::SaveFailed, false, true, "disk"};
    auto events = scroll_capture_final_outcome_event(context, s);
    ASSERT_EQ(events.size(), 1u);
    const auto& d = events[0].details;
    EXPECT_EQ(d.stage, diag::CaptureStage::FinalOutcome);
    EXPECT_EQ(diag::to_word(*d.outcome), c.outcome);
    EXPECT_EQ(d.elapsed_ms, 250u);
    EXPECT_EQ(d.scroll_capture->frame_count, 9u);
    if (c.phase == P::Partial) {
      EXPECT_EQ(d.asset_file_pk, 12);
      EXPECT_EQ(d.scroll_capture->image_width, 800u);
      EXPECT_EQ(d.scroll_capture->image_height, 5000u);
      EXPECT_EQ(d.scroll_capture->partial_reason, diag::CaptureScrollPartialReason::ContentChanged);
    }
    if (c.phase == P::Error) {
      EXPECT_EQ(d.error_kind, diag::CaptureErrorKind::AssetSaveFailed);
      EXPECT_EQ(d.scroll_capture->error_recoverable, false);
    }
    EXPECT_TRUE(scroll_capture_final_outcome_event(context, s).empty());
  }
}

TEST_F(ScrollDiagnosticsTest, ElapsedIsZeroWhenTheClockIsNotPastTheStart) {
  auto context = begin_scroll_capture_diagnostics(app_, {}, std::string(kId));
  // Five seconds before the start: the negative difference must become 0, not wrap round to a huge
  // unsigned number.
  clock_->set_monotonic(context.start - std::chrono::seconds(5));
  EXPECT_EQ(scroll_capture_event(context, diag::CaptureStage::ScrollReady, diag::CaptureOutcome::Ready)
                ->details.elapsed_ms,
            0u);
  // Part milliseconds are cut off, not rounded: 1999 microseconds is 1 ms.
  clock_->set_monotonic(context.start + std::chrono::microseconds(1999));
  EXPECT_EQ(scroll_capture_event(context, diag::CaptureStage::ScrollReady, diag::CaptureOutcome::Ready)
                ->details.elapsed_ms,
            1u);
}

TEST_F(ScrollDiagnosticsTest, ARefusedFinalOutcomeIsRetriedAt50_150_500Ms) {
  auto context = begin_scroll_capture_diagnostics(app_, {}, std::string(kId));
  ScrollCaptureSnapshot s;
  s.phase = ScrollCapturePhase::Cancelled;
  const auto final_events = scroll_capture_final_outcome_event(context, s);
  // Built after the final outcome on purpose or not, this still yields an event: the terminal flag
  // does not stop scroll_capture_event, and the dereference relies on that.
  const auto requested = *scroll_capture_event(context, diag::CaptureStage::ScrollReady, diag::CaptureOutcome::Ready);

  for (int accepted_on = 1; accepted_on <= 4; ++accepted_on) {
    recorded_.clear();
    timers_.clear();
    int attempts = 0;
    // Refuses the ScrollReady event without counting it, which shows that only a final outcome is
    // tried again. The lambda refers to locals of this iteration, so the timers must be drained
    // before it ends.
    accept_ = [&](const diag::CaptureEvent& e) {
      if (e.details.stage != diag::CaptureStage::FinalOutcome) return false;
      return ++attempts == accepted_on;
    };
    record_scroll_capture_events(app_, {requested, final_events[0]});
    std::vector<std::chrono::nanoseconds> delays;
    while (!timers_.empty()) {
      // The delay is read before run_timers, which uses up the pending timer and may queue the
      // next one.
      delays.push_back(timers_[0].delay);
      run_timers();
    }
    const std::vector<std::chrono::nanoseconds> all = {std::chrono::milliseconds(50), std::chrono::milliseconds(150),
                                                       std::chrono::milliseconds(500)};
    // The first try is immediate; each refusal waits for the next delay, three at most.
    const std::size_t waits = std::min<std::size_t>(accepted_on - 1, 3);
    EXPECT_EQ(delays, std::vector<std::chrono::nanoseconds>(all.begin(), all.begin() + waits)) << accepted_on;
    // One ScrollReady event, one immediate try and one per wait. Accepted on the third try, that
    // is 4 records with delays of 50 and 150 ms.
    EXPECT_EQ(recorded_.size(), 1u + 1u + waits) << accepted_on;
    for (std::size_t i = 1; i < recorded_.size(); ++i) EXPECT_TRUE(testing::same_capture_event(recorded_[i], final_events[0]));
  }
}

TEST_F(ScrollDiagnosticsTest, NoRetryWhenTheLogIsDisabled) {
  auto context = begin_scroll_capture_diagnostics(app_, {}, std::string(kId));
  diagnostics_->set_recording_enabled(false);
  // Drops the request event recorded by the start, leaving just the failure pair to count.
  recorded_.clear();
  accept_ = [](const diag::CaptureEvent&) { return false; };
  record_scroll_capture_events(app_, scroll_capture_start_failure_events(context, true, ScrollCaptureCommandErrorKind::Busy));
  // Both events are still offered once with recording off; it is the retry that is skipped.
  EXPECT_EQ(recorded_.size(), 2u);
  EXPECT_TRUE(timers_.empty());
}

TEST_F(ScrollDiagnosticsTest, TheRealLogRefusesAFinalOutcomeWithoutItsWriterAndIsRetried) {
  app_.record_event = nullptr;
  auto context = begin_scroll_capture_diagnostics(app_, {}, std::string(kId));
  record_scroll_capture_events(app_, scroll_capture_start_failure_events(context, true, ScrollCaptureCommandErrorKind::Busy));
  // Two events were sent but one timer is pending, since the start failure is not retried.
  ASSERT_EQ(timers_.size(), 1u);
  EXPECT_EQ(timers_[0].delay, std::chrono::milliseconds(50));
  run_timers();
  run_timers();
  // The third run is the last retry; the refusal that follows must not queue another.
  run_timers();
  EXPECT_TRUE(timers_.empty());

  // With recording off the log takes the final outcome (it closes the capture's session).
  diagnostics_->set_recording_enabled(false);
  auto other = begin_scroll_capture_diagnostics(app_, {}, std::string("scroll-2-1"));
  record_scroll_capture_events(app_, scroll_capture_start_failure_events(other, true, ScrollCaptureCommandErrorKind::Busy));
  EXPECT_TRUE(timers_.empty());
  std::lock_guard lock(diagnostics_->registry_mutex);
  // The id leaves the backend's captures, so no open session is left behind although nothing was
  // recorded.
  EXPECT_FALSE(diagnostics_->registry.backend_captures.count(*other.event_log_id));
}

TEST_F(ScrollDiagnosticsTest, ContextsAreStoredAndTakenByScrollingCaptureId) {
  auto context = begin_scroll_capture_diagnostics(app_, {}, std::string(kId));
  store_scroll_capture_diagnostics(manager_, std::string(kId), context);
  EXPECT_TRUE(has_context());
  auto taken = take_scroll_capture_diagnostics(manager_, std::string(kId));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->event_log_id, context.event_log_id);
  // Taking removes the context, so just one caller can get it and go on to report the outcome.
  EXPECT_FALSE(take_scroll_capture_diagnostics(manager_, std::string(kId)));
}

}  // namespace
}  // namespace tova::scroll
