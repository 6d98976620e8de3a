// The session model: the exact JSON of the snapshot and the command error, the region reader, the
// main-window word, the guard, the saturating revision, the broken manager lock, and the
// publication's phase record (dedupe, stale revisions, terminal phases, the final-outcome copy).
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture_diagnostics/record.h"
#include "core/json_record.h"
#include "scroll_capture/diagnostics.h"
#include "scroll_capture/session.h"
#include "scroll_capture/session_operations.h"
#include "session_fixture.h"

namespace tova::scroll {
namespace {

using testing::ScrollSessionFixture;

// Everything but the id keeps its default, so each test sets only the fields it looks at. The
// first row of the JSON table pins what those defaults look like when written.
ScrollCaptureSnapshot bare_snapshot() {
  ScrollCaptureSnapshot s;
  s.capture_id = "scroll-1-0";
  return s;
}

// region, regionRevisitHint and alignment are left out when absent, while capturedHeight, result
// and error are written as null. A reader can therefore rely on the last three keys being there.
// The rows cover a bare snapshot, one with every optional key and one with other values in the
// nested objects.
TEST(ScrollSnapshotJson, WritesKeysInOrderLeavingOutOnlyTheThreeAbsentOnes) {
  ScrollCaptureSnapshot full = bare_snapshot();
  // The largest 64-bit value has to appear digit for digit. Passing through a double would round
  // it up to 18446744073709551616.
  full.revision = 18446744073709551615ull;
  full.phase = ScrollCapturePhase::Partial;
  full.keyboard_controls = false;
  full.region = ScrollCaptureRegion{10, 20, 300, 400};
  full.region_moving = true;
  full.region_revisit_hint = ScrollRegionRevisitHint::MoveDown;
  // The rule for leaving keys out covers the top level only: the two absent numbers inside the
  // alignment are written as null.
  full.alignment = ScrollCaptureAlignment{ScrollAlignmentKind::ScrollDown, 7, std::nullopt, std::nullopt, true};
  full.frame_count = 12;
  full.captured_height = 4000;
  // The asset key is signed, so a negative one must keep its sign.
  full.result = ScrollCaptureResult{"/d/a.png", -3, 300, 4000, 12, ScrollCaptureResultStatus::Partial,
                                    ScrollCapturePartialReason::NoOverlap};
  full.error = ScrollCaptureErrorInfo{ScrollCaptureErrorKind::WindowClosed, true, false, std::nullopt};

  ScrollCaptureSnapshot aligned = bare_snapshot();
  aligned.phase = ScrollCapturePhase::Paused;
  // The two numbers sit at edges: 255 is written as it stands although the key speaks of percent,
  // and a distance of 0 must appear as 0, not as null.
  aligned.alignment = ScrollCaptureAlignment{ScrollAlignmentKind::Ready, 3, 255, 0, false};
  aligned.result = ScrollCaptureResult{"p", 9, 1, 2, 3, ScrollCaptureResultStatus::Complete, std::nullopt};
  aligned.error = ScrollCaptureErrorInfo{ScrollCaptureErrorKind::CapturePermissionDenied, false, true, "why"};

  const struct {
    ScrollCaptureSnapshot snapshot;
    std::string text;
  } cases[] = {
      {bare_snapshot(),
       R"({"captureId":"scroll-1-0","revision":0,"phase":"selecting","keyboardControls":false,"regionMoving":false,)"
       R"("frameCount":0,"capturedHeight":null,"result":null,"error":null})"},
      {full,
       R"({"captureId":"scroll-1-0","revision":18446744073709551615,"phase":"partial","keyboardControls":false,)"
       R"("region":{"x":10,"y":20,"width":300,"height":400},"regionMoving":true,"regionRevisitHint":"move_down",)"
       R"("alignment":{"kind":"scroll_down","referenceFrame":7,"overlapPercent":null,"distancePx":null,)"
       R"("resumeRequested":true},"frameCount":12,"capturedHeight":4000,"result":{"path":"/d/a.png",)"
       R"("assetFilePk":-3,"width":300,"height":4000,"frameCount":12,"status":"partial","partialReason":"no_overlap"},)"
       R"("error":{"kind":"window_closed","recoverable":true,"canSavePartial":false,"detail":null}})"},
      {aligned,
       R"({"captureId":"scroll-1-0","revision":0,"phase":"paused","keyboardControls":false,"regionMoving":false,)"
       R"("alignment":{"kind":"ready","referenceFrame":3,"overlapPercent":255,"distancePx":0,"resumeRequested":false},)"
       R"("frameCount":0,"capturedHeight":null,"result":{"path":"p","assetFilePk":9,"width":1,"height":2,)"
       R"("frameCount":3,"status":"complete","partialReason":null},"error":{"kind":"capture_permission_denied",)"
       R"("recoverable":false,"canSavePartial":true,"detail":"why"}})"},
  };
  for (const auto& c : cases) {
    // The text, the bytes and the generic record encoder are three ways to the same JSON.
    // Comparing all of them with one literal keeps them from drifting apart.
    EXPECT_EQ(serialize_scroll_capture_snapshot(c.snapshot), c.text);
    const auto bytes = scroll_capture_snapshot_to_json(c.snapshot);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.text);
    EXPECT_EQ(json::to_compact(json::encode(c.snapshot)), c.text);
  }
}

// Casting from the position pins each enumerator's number together with its word. An enumerator
// inserted in the middle would shift the later ones and fail here, even if every word were still
// right.
TEST(ScrollSnapshotJson, EnumerationWordsKeepTheirStoredOrder) {
  std::vector<std::string_view> phases;
  for (int i = 0; i <= 9; ++i) phases.push_back(scroll_capture_word(static_cast<ScrollCapturePhase>(i)));
  EXPECT_EQ(phases, (std::vector<std::string_view>{"selecting", "ready", "capturing", "paused", "finalizing", "saving",
                                                   "completed", "partial", "error", "cancelled"}));
  std::vector<std::string_view> kinds;
  for (int i = 0; i <= 10; ++i) kinds.push_back(scroll_capture_word(static_cast<ScrollCaptureCommandErrorKind>(i)));
  EXPECT_EQ(kinds, (std::vector<std::string_view>{"busy", "invalid_session", "invalid_state", "invalid_region",
                                                  "permission_denied", "permission_required", "platform_unavailable",
                                                  "capture_failed", "window_failed", "save_failed", "internal"}));
  // The partial reasons travel into the capture log by position: both lists must agree.
  for (int i = 0; i <= 7; ++i)
    EXPECT_EQ(scroll_capture_word(static_cast<ScrollCapturePartialReason>(i)),
              diag::to_word(static_cast<diag::CaptureScrollPartialReason>(i)));
  EXPECT_EQ(scroll_capture_word(ScrollCaptureErrorKind::FrameSourceLost), "frame_source_lost");
}

// The key is left out while the flag is false instead of being written as false, so the first text
// ends after recoverable.
TEST(ScrollCommandErrorJson, DiagnosticsHandledOnlyWhenSet) {
  ScrollCaptureCommandError e{ScrollCaptureCommandErrorKind::Busy, "已有滚动截图正在进行", true, false};
  EXPECT_EQ(json::to_compact(scroll_capture_command_error_to_json(e)),
            R"({"kind":"busy","message":"已有滚动截图正在进行","recoverable":true})");
  e.diagnostics_handled = true;
  e.kind = ScrollCaptureCommandErrorKind::Internal;
  e.recoverable = false;
  EXPECT_EQ(json::to_compact(scroll_capture_command_error_to_json(e)),
            R"({"kind":"internal","message":"已有滚动截图正在进行","recoverable":false,"diagnosticsHandled":true})");
}

// The object form takes its keys in any order and ignores unknown ones, but a missing or repeated
// field is an error. The array form goes by position and needs exactly four elements. A whole
// number outside the 32-bit range, such as -1 or 4294967296, is an invalid value, while 1.5 is an
// invalid type.
TEST(ScrollRegionReader, ObjectOrFourArrayOfU32) {
  struct Case {
    const char* text;
    std::optional<ScrollCaptureRegion> region;
    std::string error_part;
  };
  const Case cases[] = {
      {R"({"x":1,"y":2,"width":300,"height":400})", ScrollCaptureRegion{1, 2, 300, 400}, ""},
      {R"({"height":4,"width":3,"y":2,"x":1,"other":true})", ScrollCaptureRegion{1, 2, 3, 4}, ""},
      {"[0,0,4294967295,1]", ScrollCaptureRegion{0, 0, 4294967295u, 1}, ""},
      {R"({"x":1,"y":2,"width":3})", std::nullopt, "missing field `height`"},
      {R"({"x":1,"x":1,"y":2,"width":3,"height":4})", std::nullopt, "duplicate field `x`"},
      {R"({"x":-1,"y":2,"width":3,"height":4})", std::nullopt, "invalid value"},
      {R"({"x":1.5,"y":2,"width":3,"height":4})", std::nullopt, "invalid type"},
      {R"({"x":4294967296,"y":2,"width":3,"height":4})", std::nullopt, "invalid value"},
      {"[1,2,3]", std::nullopt, "expected struct ScrollCaptureRegion with 4 elements"},
      {"[1,2,3,4,5]", std::nullopt, "invalid length 5"},
      {R"("region")", std::nullopt, "expected struct ScrollCaptureRegion"},
      {"null", std::nullopt, "expected struct ScrollCaptureRegion"},
  };
  for (const auto& c : cases) {
    auto r = json::decode_text<ScrollCaptureRegion>(c.text);
    if (c.region) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
      EXPECT_EQ(*r, *c.region) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      // Only a part of the message is compared, because the reader may add text around it, such as
      // the place of the error.
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.text << ": " << r.error();
    }
  }
}

// The first flag takes the lowest byte and the fourth the highest, so the fourth alone gives 1
// shifted left by 24 bits, 0x1000000. Each row goes through both directions, which shows that no
// flag is lost or moved on the way.
TEST(MainWindowRestoreWord, OneByteAFlag) {
  const struct {
    MainWindowRestoreState state;
    std::uint32_t word;
  } cases[] = {
      {{false, false, false, false}, 0u},
      {{true, false, false, false}, 0x1u},
      {{false, true, false, false}, 0x100u},
      {{false, false, true, false}, 0x10000u},
      {{false, false, false, true}, 0x1000000u},
      {{true, true, true, true}, 0x01010101u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(main_window_restore_word(c.state), c.word);
    EXPECT_EQ(main_window_restore_state_from_word(c.word), c.state);
  }
  // A byte need not be exactly 1 to count as set: 0xFF in the third byte reads as the third flag,
  // and it does not spill into its neighbours.
  EXPECT_EQ(main_window_restore_state_from_word(0x00FF0000u), (MainWindowRestoreState{false, false, true, false}));
}

// Only the unsupported capability is unrecoverable. Denied permission gets a fixed message that
// drops the detail "screen", and a bad frame is reported as an invalid region with its bare text.
// A failed operation puts its name before the reason, and the kinds without a mapping of their own
// end as CaptureFailed.
TEST(ScrollCaptureErrors, DisplayCaptureFailuresByKind) {
  using K = ScrollCaptureCommandErrorKind;
  const struct {
    ScreenCaptureError error;
    ScrollCaptureCommandError expected;
  } cases[] = {
      {ScreenCaptureError::unsupported_capability("x"), {K::PlatformUnavailable, "当前平台不支持：x", false, false}},
      {ScreenCaptureError::permission_denied("screen"), {K::PermissionDenied, "需要屏幕录制权限才能使用滚动截图", true, false}},
      {ScreenCaptureError::invalid_region("too big"), {K::InvalidRegion, "too big", true, false}},
      {ScreenCaptureError::invalid_frame("short"), {K::InvalidRegion, "short", true, false}},
      {capture_operation_failed("capture display snapshot", "no complete frame arrived within 3 seconds"),
       {K::CaptureFailed, "capture display snapshot failed: no complete frame arrived within 3 seconds", true, false}},
      {ScreenCaptureError::display_unavailable("x11:DP-2"),
       {K::CaptureFailed, ScreenCaptureError::display_unavailable("x11:DP-2").text(), true, false}},
      {ScreenCaptureError::stopped(), {K::CaptureFailed, "capture has stopped", true, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(scroll_capture_error_from_capture_error(c.error), c.expected) << c.expected.message;
}

// ---------------------------------------------------------------------------------------------

class ScrollSessionTest : public ScrollSessionFixture {};

TEST_F(ScrollSessionTest, GuardComparesIdsByteForByteAndRefusesOnlyAHigherRevision) {
  {
    // This lock has its own scope, so it is free again before install() puts a session into the
    // manager.
    auto empty = lock_scroll_capture_manager(manager_);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(guard_scroll_capture_session(**empty, kId, 0).error(), scroll_capture_session_gone_error());
  }
  install(ScrollCapturePhase::Capturing, 5);
  // Held through the whole loop, since the guard works on the locked state and returns access to
  // the session inside it.
  auto state = lock_scroll_capture_manager(manager_);
  // With the session at 5, a caller at 4 or 0 is merely behind and is let through, and one without
  // a revision skips the comparison. A caller at 6 claims a state the session never had and is
  // refused. Ids must match exactly, so other letter case, a trailing space or an empty id all
  // count as a session that is gone.
  const struct {
    std::string id;
    std::optional<std::uint64_t> expected;
    std::optional<ScrollCaptureCommandError> error;
  } cases[] = {
      {std::string(kId), 5, std::nullopt},
      {std::string(kId), 4, std::nullopt},
      {std::string(kId), 0, std::nullopt},
      {std::string(kId), std::nullopt, std::nullopt},
      {std::string(kId), 6,
       ScrollCaptureCommandError{ScrollCaptureCommandErrorKind::InvalidState, "滚动截图窗口状态超前，请重新打开", true, false}},
      {"SCROLL-1768464309042-0", 0, scroll_capture_session_gone_error()},
      {std::string(kId) + " ", 0, scroll_capture_session_gone_error()},
      {"", std::nullopt, scroll_capture_session_gone_error()},
  };
  for (const auto& c : cases) {
    auto r = guard_scroll_capture_session(**state, c.id, c.expected);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.id;
      EXPECT_EQ(r.error(), *c.error) << c.id;
    } else {
      ASSERT_TRUE(r.ok()) << c.id;
      // The caller gets the session with its real revision, not the one it asked with.
      EXPECT_EQ((*r)->view.revision, 5u);
    }
  }
}

// Wrapping round to 0 would make each later snapshot look older than those already published, and
// its phase would go unrecorded. Starting one below the maximum, the first bump reaches it and the
// second stays there.
TEST_F(ScrollSessionTest, RevisionSaturatesAtTheLargestValue) {
  ScrollCaptureSession s;
  s.view.revision = std::numeric_limits<std::uint64_t>::max() - 1;
  bump_scroll_capture_revision(s);
  EXPECT_EQ(s.view.revision, std::numeric_limits<std::uint64_t>::max());
  bump_scroll_capture_revision(s);
  EXPECT_EQ(s.view.revision, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(snapshot_of_session(s).revision, std::numeric_limits<std::uint64_t>::max());
}

TEST_F(ScrollSessionTest, AHolderFailingInsideTheManagerLockBreaksItForGood) {
  install(ScrollCapturePhase::Capturing);
  try {
    auto state = lock_scroll_capture_manager(manager_);
    ASSERT_TRUE(state.ok());
    (*state)->session->view.frame_count = 3;
    // The exception leaves the block while the lock is held and the session has already been
    // changed, so its state can no longer be relied on. Unwinding releases the lock and marks it
    // as broken.
    throw std::runtime_error("worker failed");
  } catch (const std::runtime_error&) {
  }
  // Two rounds show that the mark is lasting: the first refused attempt does not clear it.
  for (int i = 0; i < 2; ++i) {
    auto state = lock_scroll_capture_manager(manager_);
    ASSERT_FALSE(state.ok());
    EXPECT_EQ(state.error(), (ScrollCaptureCommandError{ScrollCaptureCommandErrorKind::Internal,
                                                        "滚动截图会话状态已损坏", false, false}));
  }
  // The operations answer with it too, and touch nothing.
  auto cancelled = cancel_scroll_capture_session(app_, manager_, kId, 0);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error(), scroll_capture_state_broken_error());
  // The cancel gave up at the lock, so no snapshot went out to the windows.
  EXPECT_TRUE(emitted_.empty());
}

TEST_F(ScrollSessionTest, EmissionSendsEverySnapshotAndRecordsEachPhaseChangeOnce) {
  open_context();
  // published() is a static member, so it can be called through a plain pointer, which keeps the
  // calls below short.
  const auto snap = &ScrollSessionFixture::published;
  // The revisions sent are 0, 0, 0, 2, 3 and 4. Recording needs a revision above the last one and
  // a changed phase, so only the first, the fourth and the sixth leave a record. Sending has no
  // such conditions, and all six reach the windows.
  emit_scroll_capture_state(app_, manager_, snap(ScrollCapturePhase::Selecting, 0));
  emit_scroll_capture_state(app_, manager_, snap(ScrollCapturePhase::Selecting, 0));  // repeated revision
  emit_scroll_capture_state(app_, manager_, snap(ScrollCapturePhase::Ready, 0));      // stale
  emit_scroll_capture_state(app_, manager_, snap(ScrollCapturePhase::Ready, 2));
  emit_scroll_capture_state(app_, manager_, snap(ScrollCapturePhase::Ready, 3));  // same phase, no error
  emit_scroll_capture_state(app_, manager_, snap(ScrollCapturePhase::Capturing, 4));
  EXPECT_EQ(recorded_stages(),
            (std::vector<std::string>{"scroll_selecting/started", "scroll_ready/ready", "scroll_capturing/started"}));
  EXPECT_EQ(emitted_.size(), 6u);
  EXPECT_EQ(emitted_[5], serialize_scroll_capture_snapshot(snap(ScrollCapturePhase::Capturing, 4)));
  EXPECT_TRUE(has_context());
  // A different snapshot under another id reaches the windows but records nothing.
  auto other = snap(ScrollCapturePhase::Paused, 9);
  // The diagnostics are looked up by capture id, and no context was opened for this one.
  other.capture_id = "scroll-2-1";
  emit_scroll_capture_state(app_, manager_, other);
  EXPECT_EQ(recorded_.size(), 3u);
  EXPECT_EQ(emitted_.size(), 7u);
}

// A terminal phase records its own stage and then a final outcome with the same result word, and
// its context is removed.
TEST_F(ScrollSessionTest, PhaseRecordTableAndTerminalCopies) {
  using P = ScrollCapturePhase;
  // An error ends the capture unless it carries an error object marked recoverable. An error phase
  // without any object therefore counts as terminal, like one marked unrecoverable.
  const struct {
    P phase;
    std::optional<ScrollCaptureErrorInfo> error;
    std::vector<std::string> stages;
    bool terminal;
  } cases[] = {
      {P::Selecting, std::nullopt, {"scroll_selecting/started"}, false},
      {P::Ready, std::nullopt, {"scroll_ready/ready"}, false},
      {P::Capturing, std::nullopt, {"scroll_capturing/started"}, false},
      {P::Paused, std::nullopt, {"scroll_paused/preserved"}, false},
      {P::Finalizing, std::nullopt, {"scroll_finalizing/started"}, false},
      {P::Saving, std::nullopt, {"scroll_saving/started"}, false},
      {P::Completed, std::nullopt, {"scroll_completed/success", "final_outcome/success"}, true},
      {P::Partial, std::nullopt, {"scroll_partial/degraded", "final_outcome/degraded"}, true},
      {P::Error, ScrollCaptureErrorInfo{ScrollCaptureErrorKind::WindowClosed, true, false, "x"}, {"scroll_error/failed"},
       false},
      {P::Error, ScrollCaptureErrorInfo{ScrollCaptureErrorKind::SaveFailed, false, false, std::nullopt},
       {"scroll_error/failed", "final_outcome/failed"}, true},
      {P::Error, std::nullopt, {"scroll_error/failed", "final_outcome/failed"}, true},
      {P::Cancelled, std::nullopt, {"scroll_cancelled/cancelled", "final_outcome/cancelled"}, true},
  };
  for (const auto& c : cases) {
    recorded_.clear();
    // Opened anew for each row, because terminal rows have removed the context and the others
    // leave one that already holds a phase and revision 1. With that one the next row's revision 1
    // would count as repeated.
    open_context();
    auto s = published(c.phase, 1);
    s.error = c.error;
    emit_scroll_capture_state(app_, manager_, s);
    EXPECT_EQ(recorded_stages(), c.stages) << scroll_capture_word(c.phase);
    EXPECT_EQ(has_context(), !c.terminal) << scroll_capture_word(c.phase);
    if (c.terminal) {
      // The copy keeps every other field.
      diag::CaptureEvent copy = recorded_[0];
      // The expected copy is built by changing the stage alone, so any other field that differed
      // between the two events would fail the comparison.
      copy.details.stage = diag::CaptureStage::FinalOutcome;
      EXPECT_EQ(recorded_[1].details, copy.details);
      // The event carries the log's own capture id, which is separate from the session id used to
      // find the context.
      EXPECT_EQ(recorded_[1].capture_id, std::string(kLogId));
    }
  }
}

TEST_F(ScrollSessionTest, RecoverableErrorKeepsTheContextUntilTheCancel) {
  // The argument opens the context for an automatic capture, which is the mode expected in the
  // metadata below.
  open_context(true);
  // Time passes between opening the context and the first record, so the elapsed time is exactly
  // 1500 ms.
  clock_->advance(std::chrono::milliseconds(1500));
  auto s = published(ScrollCapturePhase::Error, 3);
  s.frame_count = 4;
  s.captured_height = 900;
  s.error = ScrollCaptureErrorInfo{ScrollCaptureErrorKind::FrameSourceLost, true, true, std::nullopt};
  emit_scroll_capture_state(app_, manager_, s);
  // Same phase, another error kind: recorded again.
  s.revision = 4;
  // The phase stays the same, so only the changed kind, together with the newer revision, can
  // bring about the second record.
  s.error->kind = ScrollCaptureErrorKind::StitchFailed;
  emit_scroll_capture_state(app_, manager_, s);
  ASSERT_EQ(recorded_stages(), (std::vector<std::string>{"scroll_error/failed", "scroll_error/failed"}));
  // This refers into the list of records, so its checks all come before the next emission adds to
  // that list.
  const auto& first = recorded_[0].details;
  EXPECT_EQ(first.error_kind, diag::CaptureErrorKind::ScrollFrameSourceLost);
  EXPECT_EQ(recorded_[1].details.error_kind, diag::CaptureErrorKind::ScrollStitchFailed);
  EXPECT_EQ(first.elapsed_ms, 1500u);
  ASSERT_TRUE(first.scroll_capture);
  // Without a result there is no width to report, and the height is the 900 captured so far. The
  // last value is the error's recoverable flag.
  EXPECT_EQ(*first.scroll_capture,
            (diag::CaptureScrollMetadata{std::string(kId), diag::CaptureScrollMode::Automatic, 4, std::nullopt, 900,
                                         std::nullopt, true}));
  EXPECT_TRUE(has_context());

  s.revision = 5;
  s.phase = ScrollCapturePhase::Cancelled;
  s.error.reset();
  // The cancel is what finally closes a recoverable error. Its events carry no error kind, because
  // the error was cleared before it was published.
  emit_scroll_capture_state(app_, manager_, s);
  EXPECT_EQ(recorded_stages(), (std::vector<std::string>{"scroll_error/failed", "scroll_error/failed",
                                                         "scroll_cancelled/cancelled", "final_outcome/cancelled"}));
  EXPECT_FALSE(recorded_[3].details.error_kind);
  EXPECT_FALSE(has_context());
  // Nothing more is recorded for the capture.
  s.revision = 6;
  s.phase = ScrollCapturePhase::Completed;
  // The context is gone, so even a newer revision with a terminal phase adds no record, yet the
  // snapshot still goes out as the fourth.
  emit_scroll_capture_state(app_, manager_, s);
  EXPECT_EQ(recorded_.size(), 4u);
  EXPECT_EQ(emitted_.size(), 4u);
}

// Within the error phase, a record is repeated when the kind or the recoverable flag changes, but
// not when only the detail does. The three revisions below go through a first error, a new detail
// and then the lost recoverability, giving one, none and two records.
TEST_F(ScrollSessionTest, AnErrorTurningUnrecoverableIsRecordedAgainAndEndsTheCapture) {
  open_context();
  auto s = published(ScrollCapturePhase::Error, 1);
  s.error = ScrollCaptureErrorInfo{ScrollCaptureErrorKind::WindowClosed, true, false, std::nullopt};
  emit_scroll_capture_state(app_, manager_, s);
  s.revision = 2;
  s.error->detail = "only the detail changed";
  emit_scroll_capture_state(app_, manager_, s);
  EXPECT_EQ(recorded_stages(), (std::vector<std::string>{"scroll_error/failed"}));
  s.revision = 3;
  // The kind is still the same, so this flag alone causes the new record. It also makes the phase
  // terminal, which adds the final outcome and removes the context.
  s.error->recoverable = false;
  emit_scroll_capture_state(app_, manager_, s);
  EXPECT_EQ(recorded_stages(),
            (std::vector<std::string>{"scroll_error/failed", "scroll_error/failed", "final_outcome/failed"}));
  EXPECT_EQ(recorded_[2].details.scroll_capture->error_recoverable, false);
  EXPECT_FALSE(has_context());
}

TEST_F(ScrollSessionTest, ATerminalContextLeavesTheTableWithoutARecord) {
  open_context();
  {
    auto& inner = *manager_.inner();
    // The diagnostics table has its own mutex, apart from the manager's lock. The block releases
    // it before the emission, which needs the table itself.
    std::lock_guard lock(inner.diagnostics_mutex);
    // The entry made by open_context() is changed in place, as if the final outcome had already
    // been written for it.
    inner.diagnostics[std::string(kId)].terminal = true;
  }
  auto s = published(ScrollCapturePhase::Capturing, 1);
  emit_scroll_capture_state(app_, manager_, s);
  EXPECT_TRUE(recorded_.empty());
  // The emission removes such an entry when it meets it, although Capturing is not a terminal
  // phase. The snapshot itself is still sent.
  EXPECT_FALSE(has_context());
  EXPECT_EQ(emitted_.size(), 1u);
}

TEST_F(ScrollSessionTest, ACompletedPhaseCarriesTheResultIntoItsEvents) {
  open_context();
  auto s = published(ScrollCapturePhase::Partial, 8);
  s.frame_count = 6;
  s.captured_height = 1200;
  // The result's height, 1180, differs on purpose from the captured height of 1200, so the check
  // below can tell which of the two the events use.
  s.result = ScrollCaptureResult{"/x.png", 41, 640, 1180, 6, ScrollCaptureResultStatus::Partial,
                                 ScrollCapturePartialReason::CaptureLimitReached};
  emit_scroll_capture_state(app_, manager_, s);
  ASSERT_EQ(recorded_.size(), 2u);
  // Both the phase event and its final-outcome copy must carry the result.
  for (const auto& e : recorded_) {
    EXPECT_EQ(e.details.asset_file_pk, 41);
    EXPECT_FALSE(e.details.error_kind);
    // Once a result exists, its size takes the place of the running one, so 1180 is expected and
    // the width is known. Manual comes from opening the context without an argument, and the
    // recoverable flag is absent because there is no error.
    EXPECT_EQ(*e.details.scroll_capture,
              (diag::CaptureScrollMetadata{std::string(kId), diag::CaptureScrollMode::Manual, 6, 640, 1180,
                                           diag::CaptureScrollPartialReason::CaptureLimitReached, std::nullopt}));
  }
}

}  // namespace
}  // namespace tova::scroll
