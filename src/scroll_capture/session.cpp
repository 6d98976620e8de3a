/*
 * Gives the session's types their JSON form, maps failures to command errors, and carries a
 * session change from the manager lock to the windows. A writer locks the manager, finds its
 * session by capture id, changes it, raises the revision and copies the view, then lets go of the
 * lock and emits the copy. The emission first runs the snapshot past the capture's diagnostics
 * context, which drops old revisions and repeated phases, and then sends it as an event. The
 * revision ties these steps together: it refuses windows that are ahead and puts late publications
 * in order.
 */
#include "scroll_capture/session.h"

#include <limits>
#include <utility>

#include "core/events.h"
#include "platform/window_host.h"
#include "scroll_capture/diagnostics.h"

namespace tova::scroll {

// ---------------------------------------------------------------------------------------------
// Enumerations

namespace {
// A word's position is the number of its enumerator, so these tables follow the declaration order
// in the header: Paused is 3 and reads "paused". An enumerator inserted in the middle needs its
// word at the same place, or the values after it take their neighbour's word.
constexpr std::string_view kPhaseWords[] = {"selecting", "ready",     "capturing", "paused", "finalizing",
                                            "saving",    "completed", "partial",   "error",  "cancelled"};
constexpr std::string_view kPartialReasonWords[] = {"capture_limit_reached", "content_changed", "frame_source_lost",
                                                    "low_match_confidence",  "no_overlap",      "stitch_failed",
                                                    "user_finished_early",   "unknown"};
constexpr std::string_view kErrorKindWords[] = {"capture_permission_denied", "frame_capture_failed",
                                                "frame_source_lost",         "invalid_region",
                                                "save_failed",               "stitch_failed",
                                                "window_closed",             "unknown"};
constexpr std::string_view kAlignmentKindWords[] = {"seeking_overlap", "scroll_down", "ready"};
constexpr std::string_view kRevisitHintWords[] = {"already_captured", "move_down"};
constexpr std::string_view kResultStatusWords[] = {"complete", "partial"};
constexpr std::string_view kCommandErrorKindWords[] = {
    "busy",          "invalid_session", "invalid_state", "invalid_region", "permission_denied", "permission_required",
    "platform_unavailable", "capture_failed", "window_failed", "save_failed", "internal"};
}  // namespace

// Defines the describe overload of one enumeration. The description is built on the first call and
// shared afterwards; a function-local static is initialized once even when threads race to it. The
// tag argument picks the overload, which is how scroll_capture_word finds it from the type alone.
#define TOVA_SCROLL_ENUM(Type, words)                                                  \
  const json::Enum<Type>& describe(json::Tag<Type>) {                                  \
    static const auto& e = json::describe_enum<Type>(json::numbered_variants<Type>(words)); \
    return e;                                                                          \
  }
TOVA_SCROLL_ENUM(ScrollCapturePhase, kPhaseWords)
TOVA_SCROLL_ENUM(ScrollCapturePartialReason, kPartialReasonWords)
TOVA_SCROLL_ENUM(ScrollCaptureErrorKind, kErrorKindWords)
TOVA_SCROLL_ENUM(ScrollAlignmentKind, kAlignmentKindWords)
TOVA_SCROLL_ENUM(ScrollRegionRevisitHint, kRevisitHintWords)
TOVA_SCROLL_ENUM(ScrollCaptureResultStatus, kResultStatusWords)
TOVA_SCROLL_ENUM(ScrollCaptureCommandErrorKind, kCommandErrorKindWords)
#undef TOVA_SCROLL_ENUM

bool is_active_scroll_capture_phase(ScrollCapturePhase phase) {
  // Compares declaration order: Selecting (0) to Saving (5) answer true, Completed (6) and later
  // answer false. Error (8) is therefore inactive even when it is recoverable, and a new phase
  // placed before Saving would count as active.
  return phase <= ScrollCapturePhase::Saving;
}

// ---------------------------------------------------------------------------------------------
// Records

const json::Record<ScrollCaptureRegion>& describe(json::Tag<ScrollCaptureRegion>) {
  // The outer r is the finished description, built once; the lambda's r is the builder that
  // receives the fields and hides the outer name.
  static const auto& r = json::describe_record<ScrollCaptureRegion>("ScrollCaptureRegion", [](auto& r) {
    r.field("x", &ScrollCaptureRegion::x).required();
    r.field("y", &ScrollCaptureRegion::y).required();
    r.field("width", &ScrollCaptureRegion::width).required();
    r.field("height", &ScrollCaptureRegion::height).required();
  });
  return r;
}

const json::Record<ScrollCaptureAlignment>& describe(json::Tag<ScrollCaptureAlignment>) {
  static const auto& r = json::describe_record<ScrollCaptureAlignment>("ScrollCaptureAlignment", [](auto& r) {
    r.field("kind", &ScrollCaptureAlignment::kind).required();
    r.field("referenceFrame", &ScrollCaptureAlignment::reference_frame).required();
    r.field("overlapPercent", &ScrollCaptureAlignment::overlap_percent);
    r.field("distancePx", &ScrollCaptureAlignment::distance_px);
    r.field("resumeRequested", &ScrollCaptureAlignment::resume_requested).required();
  });
  return r;
}

const json::Record<ScrollCaptureResult>& describe(json::Tag<ScrollCaptureResult>) {
  static const auto& r = json::describe_record<ScrollCaptureResult>("ScrollCaptureResult", [](auto& r) {
    r.field("path", &ScrollCaptureResult::path).required();
    r.field("assetFilePk", &ScrollCaptureResult::asset_file_pk).required();
    r.field("width", &ScrollCaptureResult::width).required();
    r.field("height", &ScrollCaptureResult::height).required();
    r.field("frameCount", &ScrollCaptureResult::frame_count).required();
    r.field("status", &ScrollCaptureResult::status).required();
    r.field("partialReason", &ScrollCaptureResult::partial_reason);
  });
  return r;
}

const json::Record<ScrollCaptureErrorInfo>& describe(json::Tag<ScrollCaptureErrorInfo>) {
  static const auto& r = json::describe_record<ScrollCaptureErrorInfo>("ScrollCaptureErrorInfo", [](auto& r) {
    r.field("kind", &ScrollCaptureErrorInfo::kind).required();
    r.field("recoverable", &ScrollCaptureErrorInfo::recoverable).required();
    r.field("canSavePartial", &ScrollCaptureErrorInfo::can_save_partial).required();
    r.field("detail", &ScrollCaptureErrorInfo::detail);
  });
  return r;
}

const json::Record<ScrollCaptureSnapshot>& describe(json::Tag<ScrollCaptureSnapshot>) {
  static const auto& r = json::describe_record<ScrollCaptureSnapshot>("ScrollCaptureSnapshot", [](auto& r) {
    r.field("captureId", &ScrollCaptureSnapshot::capture_id).required();
    r.field("revision", &ScrollCaptureSnapshot::revision).required();
    r.field("phase", &ScrollCaptureSnapshot::phase).required();
    r.field("keyboardControls", &ScrollCaptureSnapshot::keyboard_controls).required();
    // An absent region leaves no key at all, while an absent capturedHeight below still appears as
    // null, so a reader has to accept both forms of "nothing".
    r.field("region", &ScrollCaptureSnapshot::region).omit_empty();
    r.field("regionMoving", &ScrollCaptureSnapshot::region_moving).required();
    r.field("regionRevisitHint", &ScrollCaptureSnapshot::region_revisit_hint).omit_empty();
    r.field("alignment", &ScrollCaptureSnapshot::alignment).omit_empty();
    r.field("frameCount", &ScrollCaptureSnapshot::frame_count).required();
    r.field("capturedHeight", &ScrollCaptureSnapshot::captured_height);
    r.field("result", &ScrollCaptureSnapshot::result);
    r.field("error", &ScrollCaptureSnapshot::error);
  });
  return r;
}

std::string serialize_scroll_capture_snapshot(const ScrollCaptureSnapshot& snapshot) {
  return json::encode_text(snapshot);
}

std::vector<std::uint8_t> scroll_capture_snapshot_to_json(const ScrollCaptureSnapshot& snapshot) {
  const std::string text = serialize_scroll_capture_snapshot(snapshot);
  // Copies the bytes of the text by its length, without a terminating zero.
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// ---------------------------------------------------------------------------------------------
// The command error

const json::Record<ScrollCaptureCommandError>& describe(json::Tag<ScrollCaptureCommandError>) {
  static const auto& r = json::describe_record<ScrollCaptureCommandError>("ScrollCaptureCommandError", [](auto& r) {
    r.field("kind", &ScrollCaptureCommandError::kind).required();
    r.field("message", &ScrollCaptureCommandError::message).required();
    r.field("recoverable", &ScrollCaptureCommandError::recoverable).required();
    r.field("diagnosticsHandled", &ScrollCaptureCommandError::diagnostics_handled).omit_empty();
  });
  return r;
}

json::Value scroll_capture_command_error_to_json(const ScrollCaptureCommandError& error) {
  return json::encode(error);
}

ScrollCaptureCommandError scroll_capture_error(ScrollCaptureCommandErrorKind kind, std::string message,
                                               bool recoverable) {
  // Filled by position, so the order of the struct's members matters. The last false is
  // diagnostics_handled: an error starts as not yet handled.
  return ScrollCaptureCommandError{kind, std::move(message), recoverable, false};
}

ScrollCaptureCommandError scroll_capture_state_broken_error() {
  return scroll_capture_error(ScrollCaptureCommandErrorKind::Internal, std::string(kScrollCaptureStateBroken), false);
}

ScrollCaptureCommandError scroll_capture_session_gone_error() {
  return scroll_capture_error(ScrollCaptureCommandErrorKind::InvalidSession, std::string(kScrollCaptureSessionGone),
                              false);
}

ScrollCaptureCommandError scroll_capture_invalid_state_error(std::string message) {
  return scroll_capture_error(ScrollCaptureCommandErrorKind::InvalidState, std::move(message), true);
}

ScrollCaptureCommandError scroll_capture_error_from_capture_error(const ScreenCaptureError& error) {
  using Kind = ScreenCaptureError::Kind;
  // Unsupported capability is the one case that is not recoverable; the others leave the user
  // something to retry or change.
  switch (error.kind()) {
    case Kind::UnsupportedCapability:
      return scroll_capture_error(ScrollCaptureCommandErrorKind::PlatformUnavailable, "当前平台不支持：" + error.detail(),
                                  false);
    // The fixed text replaces the error's own detail, which is dropped here.
    case Kind::PermissionDenied:
      return scroll_capture_error(ScrollCaptureCommandErrorKind::PermissionDenied, "需要屏幕录制权限才能使用滚动截图",
                                  true);
    // A bad frame is reported like a bad region, both with the detail as the message.
    case Kind::InvalidRegion:
    case Kind::InvalidFrame:
      return scroll_capture_error(ScrollCaptureCommandErrorKind::InvalidRegion, error.detail(), true);
    // Takes the remaining kinds, also ones added later, and passes on text() instead of detail().
    default:
      return scroll_capture_error(ScrollCaptureCommandErrorKind::CaptureFailed, error.text(), true);
  }
}

ScreenCaptureError capture_operation_failed(std::string operation, std::string system_error) {
  return ScreenCaptureError::operation_failed(std::move(operation), std::move(system_error));
}

// ---------------------------------------------------------------------------------------------
// Main window word

std::uint32_t main_window_restore_word(const MainWindowRestoreState& s) {
  // Each flag becomes 0 or 1 and moves to its own byte; the shifts bind tighter than the ors.
  // Visible and focused together give 0x1 | 0x10000 = 0x00010001.
  return static_cast<std::uint32_t>(s.visible) | static_cast<std::uint32_t>(s.minimized) << 8 |
         static_cast<std::uint32_t>(s.focused) << 16 | static_cast<std::uint32_t>(s.hold) << 24;
}

MainWindowRestoreState main_window_restore_state_from_word(std::uint32_t word) {
  // The braces follow the member order visible, minimized, focused, hold. Testing whole bytes
  // means that 0x00000200 also reads as minimized, although the packing above writes 1.
  return MainWindowRestoreState{(word & 0xFFu) != 0, ((word >> 8) & 0xFFu) != 0, ((word >> 16) & 0xFFu) != 0,
                                ((word >> 24) & 0xFFu) != 0};
}

// ---------------------------------------------------------------------------------------------
// Control block, manager, guard

bool note_scroll_capture_stop_reason(ScrollCaptureControl& control, ScrollCapturePartialReason reason) {
  // The test and the store share one hold of the mutex, so two threads cannot both be told that
  // theirs was recorded. After NoOverlap, a ContentChanged answers false and NoOverlap stays.
  std::lock_guard lock(control.stop_reason_mutex);
  if (control.stop_reason) return false;
  control.stop_reason = reason;
  return true;
}

Result<ScrollCaptureStateGuard, ScrollCaptureCommandError> lock_scroll_capture_manager(ScrollCaptureManager& manager) {
  auto& inner = *manager.inner();
  inner.lock.lock();
  // Asked after the lock is taken, because a holder may fail while this call is still waiting for
  // it.
  if (inner.lock.poisoned()) {
    // No guard owns the lock yet, so this path releases it by hand; otherwise the next caller
    // would wait forever.
    inner.lock.unlock();
    return err(scroll_capture_state_broken_error());
  }
  // The guard takes over the lock already held and refers to the manager's own state, so the
  // manager has to outlive it.
  return ScrollCaptureStateGuard(inner.lock, inner.state);
}

Result<ScrollCaptureSession*, ScrollCaptureCommandError> guard_scroll_capture_session(
    ScrollCaptureState& state, std::string_view capture_id, std::optional<std::uint64_t> expected_revision) {
  // No session and a session with another id get the same answer, so a window of a replaced
  // capture learns that its own is gone.
  if (!state.session || state.session->view.capture_id != capture_id) return err(scroll_capture_session_gone_error());
  // With the session at revision 7, an expected 8 is refused, while 7 and a lagging 5 pass.
  // Without an expected revision the check is skipped.
  if (expected_revision && *expected_revision > state.session->view.revision)
    return err(scroll_capture_invalid_state_error(std::string(kScrollCaptureWindowAhead)));
  // Points into the state's optional: use it while the manager lock is held and the session has
  // not been reset or replaced.
  return &*state.session;
}

void bump_scroll_capture_revision(ScrollCaptureSession& session) {
  // Wrapping to 0 would make windows look ahead of the session and make the diagnostics treat new
  // snapshots as old ones.
  if (session.view.revision < std::numeric_limits<std::uint64_t>::max()) ++session.view.revision;
}

// Returns a copy, which the caller can still use after it has released the manager lock.
ScrollCaptureSnapshot snapshot_of_session(const ScrollCaptureSession& session) { return session.view; }

WindowHost* ScrollCaptureApp::window_host() const { return windows ? windows->host() : nullptr; }

// ---------------------------------------------------------------------------------------------
// Publication

namespace {

struct ScrollPhaseRecordRow {
  diag::CaptureStage stage;
  diag::CaptureOutcome outcome;
};

ScrollPhaseRecordRow scroll_phase_record_row(ScrollCapturePhase phase) {
  using S = diag::CaptureStage;
  using O = diag::CaptureOutcome;
  // Without a default label, a compiler that warns about unhandled enumerators can point out a new
  // phase missing here; the return after the switch answers for numbers outside the enumeration.
  switch (phase) {
    case ScrollCapturePhase::Selecting: return {S::ScrollSelecting, O::Started};
    case ScrollCapturePhase::Ready: return {S::ScrollReady, O::Ready};
    case ScrollCapturePhase::Capturing: return {S::ScrollCapturing, O::Started};
    case ScrollCapturePhase::Paused: return {S::ScrollPaused, O::Preserved};
    case ScrollCapturePhase::Finalizing: return {S::ScrollFinalizing, O::Started};
    case ScrollCapturePhase::Saving: return {S::ScrollSaving, O::Started};
    case ScrollCapturePhase::Completed: return {S::ScrollCompleted, O::Success};
    case ScrollCapturePhase::Partial: return {S::ScrollPartial, O::Degraded};
    case ScrollCapturePhase::Error: return {S::ScrollError, O::Failed};
    case ScrollCapturePhase::Cancelled: return {S::ScrollCancelled, O::Cancelled};
  }
  return {S::Unknown, O::Unknown};
}

bool scroll_phase_is_terminal(const ScrollCaptureSnapshot& snapshot) {
  switch (snapshot.phase) {
    case ScrollCapturePhase::Completed:
    case ScrollCapturePhase::Partial:
    case ScrollCapturePhase::Cancelled:
      return true;
    // A recoverable error keeps the diagnostics open, since the capture may go on to another
    // phase. An error phase without error details counts as the end.
    case ScrollCapturePhase::Error:
      return !snapshot.error || !snapshot.error->recoverable;
    default:
      return false;
  }
}

// The phase record's events for this snapshot (none when nothing is to be recorded); updates the
// context and says whether it is to leave the table. The caller holds the diagnostics lock.
std::vector<diag::CaptureEvent> scroll_phase_record_events(ScrollCaptureDiagnosticsContext& context,
                                                           const ScrollCaptureSnapshot& snapshot, bool& remove) {
  remove = false;
  // A context that was already closed yields no further event and is just handed back for removal.
  if (context.terminal) {
    remove = true;
    return {};
  }
  // Snapshots are published after the manager lock is released, so they can arrive out of order:
  // once 6 is recorded, a late 5 or a second 6 is dropped.
  if (context.recorded_revision && snapshot.revision <= *context.recorded_revision) return {};
  // Stored before the comparison below, so it advances even when no event results.
  context.recorded_revision = snapshot.revision;
  const std::optional<ScrollCaptureErrorKind> error_kind =
      snapshot.error ? std::optional(snapshot.error->kind) : std::nullopt;
  const std::uint8_t recoverable = snapshot.error ? static_cast<std::uint8_t>(snapshot.error->recoverable) : 2;
  // Progress within a phase is not recorded again: new frame counts while Capturing pass through
  // here silently. The outer optional says whether anything was recorded, the inner one whether
  // there was an error. The same error turning from recoverable (1) to not recoverable (0)
  // differs, and so gets its own event.
  if (context.recorded_phase && *context.recorded_phase == snapshot.phase && context.recorded_error_kind &&
      *context.recorded_error_kind == error_kind && context.recorded_recoverable == recoverable)
    return {};
  context.recorded_phase = snapshot.phase;
  context.recorded_error_kind = error_kind;
  context.recorded_recoverable = recoverable;
  const bool terminal = scroll_phase_is_terminal(snapshot);
  // Settled before the event is built, so a context that yields no event is still closed and
  // removed.
  if (terminal) {
    context.terminal = true;
    remove = true;
  }
  const auto row = scroll_phase_record_row(snapshot.phase);
  auto event = scroll_capture_event(context, row.stage, row.outcome);
  if (!event) return {};
  fill_scroll_capture_event_from_snapshot(*event, snapshot);
  std::vector<diag::CaptureEvent> events{*event};
  // Follows the phase's own event, and is copied after the snapshot's fields were filled in so
  // that it carries them too.
  if (terminal) events.push_back(final_outcome_copy(*event));
  return events;
}

}  // namespace

// Takes the diagnostics lock for the recording part and releases it before sending. A capture
// without a diagnostics context, or a snapshot that yields no record, is still sent to the
// windows.
void emit_scroll_capture_state(const ScrollCaptureApp& app, ScrollCaptureManager& manager,
                               const ScrollCaptureSnapshot& snapshot) {
  {
    auto& inner = *manager.inner();
    std::lock_guard lock(inner.diagnostics_mutex);
    auto it = inner.diagnostics.find(snapshot.capture_id);
    if (it != inner.diagnostics.end()) {
      bool remove = false;
      auto events = scroll_phase_record_events(it->second, snapshot, remove);
      // Recording only queues a line (retries go to a timer), so it is kept inside the lock: the
      // events of two publications cannot swap places.
      if (!events.empty()) record_scroll_capture_events(app, events);
      // Comes last because it ends the life of the context that it refers to. Later publications
      // of this capture find no entry and record nothing.
      if (remove) inner.diagnostics.erase(it);
    }
  }
  // Outside the block on purpose: the mutex is not recursive, so a listener that published in turn
  // on this thread would block on it. Inside the block, the local variable events hides the
  // function called here.
  events().emit(kScrollCaptureStateEvent, json::encode(snapshot));
}

}  // namespace tova::scroll
