// Changes of a session from outside its capture worker: cancelling it (deferring to a running
// frame loop), moving its region while it captures, tearing down its windows and giving the main
// window back the state it had when the capture began. No lock is held across a window call or an
// emission.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "app_config/labels.h"
#include "core/result.h"
#include "scroll_capture/session.h"

namespace tova::scroll {

inline constexpr std::string_view kScrollCaptureMainLabel = "main";
// Turning points a region drag may have pending.
inline constexpr std::size_t kMaxScrollMoveQueue = 64;
// Moves closer together than this blend their speed with the previous estimate.
inline constexpr double kScrollMoveBlendSeconds = 0.12;

// The selector, the HUD or a border window.
bool is_scroll_capture_window_label(std::string_view label);

using ScrollSnapshotResult = Result<ScrollCaptureSnapshot, ScrollCaptureCommandError>;

// Stops automatic scrolling and marks the control cancelled (under the pause mutex).
void request_scroll_capture_stop(ScrollCaptureControl& control);
// Phase cancelled, no result or error, no keyboard controls, the selector preview released. The
// revision is the caller's to bump.
void mark_scroll_capture_cancelled(ScrollCaptureSession& session);
// Sets pauseRequested; a resume (true → false) also asks the loop to reset its counters and,
// while automatic scrolling runs, clears its failure flags and restarts its timing.
void set_scroll_capture_paused(ScrollCaptureControl& control, bool paused);

// Cancels the session: refused while it finalizes or saves; a finished one is returned unchanged;
// while a frame loop runs it only asks the loop to stop and returns the unchanged snapshot.
ScrollSnapshotResult cancel_scroll_capture_session(const ScrollCaptureApp& app, ScrollCaptureManager& manager,
                                                   std::string_view capture_id, std::uint64_t expected_revision);

// A vertical region move asked by the HUD or a border window (`calling_label`): queued as a turning
// point of the drag for the frame loop, the session paused with regionMoving set.
ScrollSnapshotResult move_scroll_capture_region(const ScrollCaptureApp& app, ScrollCaptureManager& manager,
                                                std::string_view calling_label, std::string_view capture_id,
                                                std::uint64_t expected_revision, std::int32_t y);

// Ends the session of `capture_id` as cancelled (no result, no error, the preview released),
// publishes it, closes its windows and gives the main window back (forced). Nothing for another
// session or a broken lock.
void end_scroll_capture_cancelled(const ScrollCaptureApp& app, ScrollCaptureManager& manager,
                                  std::string_view capture_id);
// Ends the session of `capture_id` with `error` (as cancelled instead when its control was
// cancelled), publishes it, closes its windows and gives the main window back (forced).
void fail_scroll_capture_session(const ScrollCaptureApp& app, ScrollCaptureManager& manager,
                                 std::string_view capture_id, ScrollCaptureErrorInfo error);

// Queues the stored asset of a result that leaves the manager unpublished for collection (nothing
// happens while a record holds it). Without a store or a result, nothing.
void release_scroll_capture_result_asset(const StorageState* storage, const std::optional<ScrollCaptureResult>& result);

// Closes the selector, then every HUD and border window the application has; other windows stay.
void close_scroll_capture_windows(const ScrollCaptureApp& app);
// Makes the window ignore the pointer, hides it and closes it, ignoring each step's failure; a
// missing window is no error.
void close_scroll_capture_window(const ScrollCaptureApp& app, std::string_view label);

// Shows the main window again as the session recorded it: only when it was visible, and when
// `force` is set or the hold flag is clear.
void restore_main_window_after_scroll_capture(const ScrollCaptureApp& app, ScrollCaptureManager& manager,
                                              std::string_view capture_id, bool force);
// Shows "main", then minimises it again, or unminimises and (when it had it) focuses it.
void apply_main_window_restore_state(const ScrollCaptureApp& app, const MainWindowRestoreState& state);

}  // namespace tova::scroll
