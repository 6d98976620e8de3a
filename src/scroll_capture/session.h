// The scrolling capture's session model: one session at a time behind the manager lock, the
// control block it shares with its capture worker, the snapshot the windows receive (with its
// exact JSON form), the command error, the session guard, and the publication of a change.
//
// Publishing a change, everywhere:
//   ScrollCaptureSnapshot snapshot;
//   {
//     TOVA_TRY(auto state, lock_scroll_capture_manager(manager));  // a broken lock: its error
//     ... change the session, bump_scroll_capture_revision(session) ...
//     snapshot = snapshot_of_session(session);
//   }                                                   // released before any window or event
//   emit_scroll_capture_state(app, manager, snapshot);
//
// Locks nest only as: manager lock, control's move mutex, its pause mutex, its scroll-target mutex.
// The stop-reason mutex and the manager's diagnostics lock are always taken alone. Nothing holds a
// lock across a window call, a wait or an emission.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "capture_diagnostics/record.h"
#include "core/clock.h"
#include "core/json_record.h"
#include "core/result.h"
#include "platform/display_capture.h"
#include "core/poison.h"

namespace tova {
class CaptureAccess;
class ScrollInput;
class ShellWindows;
class StorageState;
class WindowHost;
}  // namespace tova

namespace tova::diag {
class CaptureDiagnostics;
}

namespace tova::scroll {

inline constexpr std::string_view kScrollCaptureStateEvent = "scroll-capture-state-changed";

// ---------------------------------------------------------------------------------------------
// Enumerations (the number is the stored order, the JSON form is the word)

enum class ScrollCapturePhase : std::uint8_t {
  Selecting, Ready, Capturing, Paused, Finalizing, Saving, Completed, Partial, Error, Cancelled,
};
enum class ScrollCapturePartialReason : std::uint8_t {
  CaptureLimitReached, ContentChanged, FrameSourceLost, LowMatchConfidence, NoOverlap, StitchFailed,
  UserFinishedEarly, Unknown,
};
enum class ScrollCaptureErrorKind : std::uint8_t {
  CapturePermissionDenied, FrameCaptureFailed, FrameSourceLost, InvalidRegion, SaveFailed, StitchFailed,
  WindowClosed, Unknown,
};
enum class ScrollAlignmentKind : std::uint8_t { SeekingOverlap, ScrollDown, Ready };
enum class ScrollRegionRevisitHint : std::uint8_t { AlreadyCaptured, MoveDown };
enum class ScrollCaptureResultStatus : std::uint8_t { Complete, Partial };
enum class ScrollCaptureCommandErrorKind : std::uint8_t {
  Busy, InvalidSession, InvalidState, InvalidRegion, PermissionDenied, PermissionRequired, PlatformUnavailable,
  CaptureFailed, WindowFailed, SaveFailed, Internal,
};

const json::Enum<ScrollCapturePhase>& describe(json::Tag<ScrollCapturePhase>);
const json::Enum<ScrollCapturePartialReason>& describe(json::Tag<ScrollCapturePartialReason>);
const json::Enum<ScrollCaptureErrorKind>& describe(json::Tag<ScrollCaptureErrorKind>);
const json::Enum<ScrollAlignmentKind>& describe(json::Tag<ScrollAlignmentKind>);
const json::Enum<ScrollRegionRevisitHint>& describe(json::Tag<ScrollRegionRevisitHint>);
const json::Enum<ScrollCaptureResultStatus>& describe(json::Tag<ScrollCaptureResultStatus>);
const json::Enum<ScrollCaptureCommandErrorKind>& describe(json::Tag<ScrollCaptureCommandErrorKind>);

// The word of a value ("selecting", "capture_limit_reached", ...).
template <typename E>
std::string_view scroll_capture_word(E value) {
  return describe(json::Tag<E>{}).name(value);
}

// selecting … saving.
bool is_active_scroll_capture_phase(ScrollCapturePhase phase);

// ---------------------------------------------------------------------------------------------
// Records of the snapshot

// Pixels of the session's display, from its top-left corner. Read from {"x","y","width","height"}
// (each once, all four) or [x, y, width, height].
struct ScrollCaptureRegion {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ScrollCaptureRegion&) const = default;
};
const json::Record<ScrollCaptureRegion>& describe(json::Tag<ScrollCaptureRegion>);

struct ScrollCaptureAlignment {
  ScrollAlignmentKind kind = ScrollAlignmentKind::SeekingOverlap;
  std::uint32_t reference_frame = 0;
  std::optional<std::uint8_t> overlap_percent;
  std::optional<std::uint32_t> distance_px;
  bool resume_requested = false;
  bool operator==(const ScrollCaptureAlignment&) const = default;
};
const json::Record<ScrollCaptureAlignment>& describe(json::Tag<ScrollCaptureAlignment>);

struct ScrollCaptureResult {
  std::string path;
  std::int64_t asset_file_pk = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frame_count = 0;
  ScrollCaptureResultStatus status = ScrollCaptureResultStatus::Complete;
  std::optional<ScrollCapturePartialReason> partial_reason;  // none for a complete result
  bool operator==(const ScrollCaptureResult&) const = default;
};
const json::Record<ScrollCaptureResult>& describe(json::Tag<ScrollCaptureResult>);

// A capture worker's failure as the windows show it.
struct ScrollCaptureErrorInfo {
  ScrollCaptureErrorKind kind = ScrollCaptureErrorKind::Unknown;
  bool recoverable = false;
  bool can_save_partial = false;
  std::optional<std::string> detail;
  bool operator==(const ScrollCaptureErrorInfo&) const = default;
};
const json::Record<ScrollCaptureErrorInfo>& describe(json::Tag<ScrollCaptureErrorInfo>);

// What the windows see of a session; also the fields a session publishes (ScrollCaptureSession::view).
// "region", "regionRevisitHint" and "alignment" are left out when absent; the other optional keys
// are written as null.
struct ScrollCaptureSnapshot {
  std::string capture_id;
  std::uint64_t revision = 0;
  ScrollCapturePhase phase = ScrollCapturePhase::Selecting;
  bool keyboard_controls = false;
  std::optional<ScrollCaptureRegion> region;
  bool region_moving = false;
  std::optional<ScrollRegionRevisitHint> region_revisit_hint;
  std::optional<ScrollCaptureAlignment> alignment;
  std::uint32_t frame_count = 0;
  std::optional<std::uint32_t> captured_height;
  std::optional<ScrollCaptureResult> result;
  std::optional<ScrollCaptureErrorInfo> error;
  bool operator==(const ScrollCaptureSnapshot&) const = default;
};
const json::Record<ScrollCaptureSnapshot>& describe(json::Tag<ScrollCaptureSnapshot>);

std::string serialize_scroll_capture_snapshot(const ScrollCaptureSnapshot& snapshot);
// The same text in a buffer of its own (a command's result).
std::vector<std::uint8_t> scroll_capture_snapshot_to_json(const ScrollCaptureSnapshot& snapshot);

// ---------------------------------------------------------------------------------------------
// The command error

struct ScrollCaptureCommandError {
  ScrollCaptureCommandErrorKind kind = ScrollCaptureCommandErrorKind::Internal;
  std::string message;
  bool recoverable = false;
  bool diagnostics_handled = false;  // written only when true
  bool operator==(const ScrollCaptureCommandError&) const = default;
};
// Keys "kind", "message", "recoverable", and "diagnosticsHandled" only when set.
const json::Record<ScrollCaptureCommandError>& describe(json::Tag<ScrollCaptureCommandError>);
json::Value scroll_capture_command_error_to_json(const ScrollCaptureCommandError& error);

inline constexpr std::string_view kScrollCaptureStateBroken = "滚动截图会话状态已损坏";
inline constexpr std::string_view kScrollCaptureSessionGone = "滚动截图会话已结束或已被替换";
inline constexpr std::string_view kScrollCaptureWindowAhead = "滚动截图窗口状态超前，请重新打开";

ScrollCaptureCommandError scroll_capture_error(ScrollCaptureCommandErrorKind kind, std::string message,
                                               bool recoverable);
// internal, not recoverable: the manager lock is broken.
ScrollCaptureCommandError scroll_capture_state_broken_error();
// invalid_session, not recoverable.
ScrollCaptureCommandError scroll_capture_session_gone_error();
// invalid_state, recoverable, with the caller's message.
ScrollCaptureCommandError scroll_capture_invalid_state_error(std::string message);

// A display-capture failure as a command error (by the capture error's kind).
ScrollCaptureCommandError scroll_capture_error_from_capture_error(const ScreenCaptureError& error);
// The operation-failed capture error of an operation and a system error's description.
ScreenCaptureError capture_operation_failed(std::string operation, std::string system_error);

// ---------------------------------------------------------------------------------------------
// The main window's state when a capture began

struct MainWindowRestoreState {
  bool visible = false;  // was visible and was hidden for the capture
  bool minimized = false;
  bool focused = false;
  bool hold = false;  // `silent_screenshot` at the start
  bool operator==(const MainWindowRestoreState&) const = default;
};
// One 32-bit word: visible in bit 0, minimized in bit 8, focused in bit 16, hold in bit 24.
std::uint32_t main_window_restore_word(const MainWindowRestoreState& state);
// A flag is set when its byte is not zero.
MainWindowRestoreState main_window_restore_state_from_word(std::uint32_t word);

// ---------------------------------------------------------------------------------------------
// The control block shared with the capture worker

struct ScrollCaptureTarget {
  std::string display_id;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ScrollCaptureTarget&) const = default;
};

// Fields in their defined order; each mutex stands before what it guards.
struct ScrollCaptureControl {
  std::chrono::nanoseconds auto_scroll_interval{std::chrono::milliseconds(800)};
  std::uint32_t auto_scroll_step = 240;  // pixels

  std::mutex scroll_target_mutex;
  std::optional<ScrollCaptureTarget> scroll_target;  // guarded by scroll_target_mutex

  std::mutex move_mutex;
  std::deque<std::uint32_t> move_queue;      // guarded by move_mutex: turning points, oldest first
  std::uint32_t last_move_y = 0;             // guarded by move_mutex
  std::optional<MonoInstant> last_move_at;   // guarded by move_mutex
  double move_speed = 0.0;                   // guarded by move_mutex, pixels per second
  std::optional<MonoInstant> move_settle_start;  // guarded by move_mutex

  // Taken whenever several of the flags below change together.
  std::mutex pause_mutex;

  std::mutex stop_reason_mutex;
  std::optional<ScrollCapturePartialReason> stop_reason;  // guarded by stop_reason_mutex

  std::atomic<bool> automatic_capture{false};
  std::atomic<bool> pause_requested{false};
  std::atomic<bool> finish_requested{false};
  std::atomic<bool> cancelled{false};
  std::atomic<bool> loop_running{false};
  std::atomic<bool> auto_scroll_active{false};
  std::atomic<bool> auto_scroll_restart{false};
  std::atomic<bool> reset_counters{false};
  std::atomic<bool> awaiting_recovery{false};
  std::atomic<bool> resume_requested{false};
  std::atomic<bool> target_unavailable{false};
  std::atomic<bool> no_motion{false};
  std::atomic<bool> input_permission_missing{false};
};

// Records why automatic scrolling stopped; the first reason wins until it is cleared. True when
// this one was recorded.
bool note_scroll_capture_stop_reason(ScrollCaptureControl& control, ScrollCapturePartialReason reason);

// ---------------------------------------------------------------------------------------------
// The session and the manager

struct ScrollCaptureHudRecord {
  std::string text;  // capture id, "-", token in decimal
  std::uint64_t token = 0;
  bool ready = false;
  bool open = false;  // a confirmation is under way
};

struct ScrollCaptureSession {
  // The published fields, in the snapshot's order.
  ScrollCaptureSnapshot view;

  DisplayInfo display;
  std::string language;
  std::optional<std::string> capture_target;  // the confirmed region's display id
  ScrollCaptureRegion current_region;         // what the frame loop captures
  std::uint64_t confirmation_counter = 0;
  std::optional<ScrollCaptureHudRecord> hud;
  std::shared_ptr<ScrollCaptureControl> control = std::make_shared<ScrollCaptureControl>();
  std::shared_ptr<const std::vector<std::uint8_t>> selector_preview;  // PNG; null once released
  std::optional<ScrollCaptureRegion> initial_region;
  MainWindowRestoreState main_window;
  bool selector_revealed = false;
};

struct ScrollCaptureState {
  std::optional<std::string> preparing_capture_id;
  std::optional<ScrollCaptureSession> session;
};

// The per-capture record of the capture event log (kept by the manager under its diagnostics lock).
struct ScrollCaptureDiagnosticsContext {
  std::optional<std::uint64_t> recorded_revision;
  std::optional<std::string> event_log_id;      // "cap-…"; none: no event is ever built
  std::optional<std::string> scroll_capture_id;  // "scroll-…"; none when the start failed before one
  MonoInstant start{};
  bool terminal = false;
  bool automatic = false;
  std::optional<ScrollCapturePhase> recorded_phase;
  std::optional<std::optional<ScrollCaptureErrorKind>> recorded_error_kind;
  // 0 false, 1 true, 2 no error.
  std::optional<std::uint8_t> recorded_recoverable;
};

class ScrollCaptureManager {
 public:
  struct Inner {
    PoisonMutex lock;  // the manager lock
    ScrollCaptureState state;  // guarded by lock
    std::mutex diagnostics_mutex;
    std::unordered_map<std::string, ScrollCaptureDiagnosticsContext> diagnostics;  // guarded by diagnostics_mutex
    std::atomic<std::uint64_t> capture_sequence{0};
  };

  ScrollCaptureManager() : inner_(std::make_shared<Inner>()) {}
  const std::shared_ptr<Inner>& inner() const { return inner_; }

 private:
  std::shared_ptr<Inner> inner_;
};

using ScrollCaptureStateGuard = PoisonGuard<ScrollCaptureState>;

// The manager lock, or the internal error for good once a holder failed inside it.
Result<ScrollCaptureStateGuard, ScrollCaptureCommandError> lock_scroll_capture_manager(ScrollCaptureManager& manager);

// The session of `capture_id` (byte for byte), else the invalid-session error; with an expected
// revision, one above the session's revision is refused as a stale window. Changes nothing.
Result<ScrollCaptureSession*, ScrollCaptureCommandError> guard_scroll_capture_session(
    ScrollCaptureState& state, std::string_view capture_id, std::optional<std::uint64_t> expected_revision);

// revision + 1, staying at the largest value.
void bump_scroll_capture_revision(ScrollCaptureSession& session);
ScrollCaptureSnapshot snapshot_of_session(const ScrollCaptureSession& session);

// ---------------------------------------------------------------------------------------------
// What the subsystem reaches outside its module through; the shell's set-up fills it.
struct ScrollCaptureApp {
  // The windows of this run (none: window steps do nothing).
  std::shared_ptr<ShellWindows> windows;
  // The capture event log; none: nothing is recorded.
  std::shared_ptr<diag::CaptureDiagnostics> capture_diagnostics;
  // Runs a task after a delay without holding a worker. Without it a detached thread sleeps.
  std::function<void(std::chrono::nanoseconds, std::function<void()>)> spawn_after;
  // Hands one event to the capture event log; true when accepted. Without it the event goes to
  // record_capture_event on `capture_diagnostics`.
  std::function<bool(const diag::CaptureEvent&)> record_event;
  // The screen: its displays, frame streams and the pointer.
  std::shared_ptr<DisplayCapture> display_capture;
  // Takes this program's own showing windows off the screen around the start's grab.
  std::shared_ptr<FrozenWindowHiding> window_hiding;
  // Synthetic scroll-wheel input for automatic scrolling.
  std::shared_ptr<ScrollInput> scroll_input;
  // Whether the screen may be recorded; the privacy settings.
  std::shared_ptr<CaptureAccess> capture_access;
  // Runs a task on the blocking pool. Without it a detached thread runs it.
  std::function<void(std::function<void()>)> spawn_blocking;
  // Hands a confirmed region to its frame loop (a detached job: the capture worker): the manager,
  // the store the result goes to, the capture id and the HUD token of the confirmation.
  std::function<void(std::shared_ptr<ScrollCaptureManager>, std::shared_ptr<StorageState>, std::string capture_id,
                     std::uint64_t hud_token)>
      start_frame_loop;

  WindowHost* window_host() const;
};

// Records the phase of the snapshot in the capture event log (once per change of phase, error kind
// or recoverability; terminal phases add the final outcome and close the capture's diagnostics),
// then sends "scroll-capture-state-changed" to every web view. Call it with no lock held.
void emit_scroll_capture_state(const ScrollCaptureApp& app, ScrollCaptureManager& manager,
                               const ScrollCaptureSnapshot& snapshot);

// Under the manager lock, while it still holds the session of `capture_id`: `change` (one that
// answers false leaves the session unpublished), the revision raised, the snapshot taken; then,
// unlocked, the snapshot published. True when it was published.
template <typename Change>
bool publish_scroll_capture_change(const ScrollCaptureApp& app, ScrollCaptureManager& manager,
                                   std::string_view capture_id, Change change) {
  ScrollCaptureSnapshot snapshot;
  {
    auto state = lock_scroll_capture_manager(manager);
    if (!state) return false;
    auto& session = (*state)->session;
    if (!session || session->view.capture_id != capture_id) return false;
    if constexpr (std::is_void_v<decltype(change(*session))>) {
      change(*session);
    } else if (!change(*session)) {
      return false;
    }
    bump_scroll_capture_revision(*session);
    snapshot = snapshot_of_session(*session);
  }
  emit_scroll_capture_state(app, manager, snapshot);
  return true;
}

}  // namespace tova::scroll

namespace tova {
// The managed state keeps its short name for the shell.
using scroll::ScrollCaptureManager;
}  // namespace tova
