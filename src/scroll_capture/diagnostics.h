// A scrolling capture in the capture event log: the capture's diagnostics context (adopting the
// front end's capture-log id or opening a new "cap-" one), the events of a failed start, the one
// final outcome of a capture, and recording with retries of a refused final outcome.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "capture_diagnostics/record.h"
#include "scroll_capture/session.h"

namespace tova::scroll {

// Waits before each retry of a refused final outcome.
inline constexpr std::chrono::milliseconds kFinalOutcomeRetryDelays[] = {
    std::chrono::milliseconds(50), std::chrono::milliseconds(150), std::chrono::milliseconds(500)};

// What the start's options say about its diagnostics.
struct ScrollCaptureDiagnosticsOptions {
  bool auto_scroll = false;
  std::optional<std::string> diagnostic_capture_id;
  std::optional<std::string> renderer_instance_id;
};

// Opens the capture's context: adopts the front end's capture-log id when it is open, leased to
// the given renderer and not yet held by the native side, else registers a new "cap-" id; then
// records "scroll_start_requested". Never fails; without capture diagnostics the context has no
// event log id.
ScrollCaptureDiagnosticsContext begin_scroll_capture_diagnostics(const ScrollCaptureApp& app,
                                                                 const ScrollCaptureDiagnosticsOptions& options,
                                                                 std::optional<std::string> scroll_capture_id);

// A failed start's diagnosticsHandled: no front-end id was given, or it was adopted.
bool scroll_capture_diagnostics_handled(const ScrollCaptureDiagnosticsOptions& options,
                                        const ScrollCaptureDiagnosticsContext& context);

// Keeps a context under its scrolling capture id (replacing one stored there) and takes it out.
void store_scroll_capture_diagnostics(ScrollCaptureManager& manager, const std::string& scroll_capture_id,
                                      ScrollCaptureDiagnosticsContext context);
std::optional<ScrollCaptureDiagnosticsContext> take_scroll_capture_diagnostics(ScrollCaptureManager& manager,
                                                                               const std::string& scroll_capture_id);

// One event of the context (none without an event log id).
std::optional<diag::CaptureEvent> scroll_capture_event(const ScrollCaptureDiagnosticsContext& context,
                                                       diag::CaptureStage stage, diag::CaptureOutcome outcome);
// The event with the stage "final_outcome", everything else kept.
diag::CaptureEvent final_outcome_copy(const diag::CaptureEvent& event);

// "scroll_start_failed" and its final outcome; none once terminal (and sets terminal).
std::vector<diag::CaptureEvent> scroll_capture_start_failure_events(ScrollCaptureDiagnosticsContext& context,
                                                                    bool recoverable,
                                                                    ScrollCaptureCommandErrorKind kind);
// The final outcome of an ended or replaced session; none once terminal (and sets terminal).
std::vector<diag::CaptureEvent> scroll_capture_final_outcome_event(ScrollCaptureDiagnosticsContext& context,
                                                                   const ScrollCaptureSnapshot& snapshot);

// Fills an event's error kind, asset key and scroll metadata from a snapshot.
void fill_scroll_capture_event_from_snapshot(diag::CaptureEvent& event, const ScrollCaptureSnapshot& snapshot);

diag::CaptureErrorKind capture_log_error_kind(ScrollCaptureErrorKind kind);
diag::CaptureErrorKind capture_log_error_kind(ScrollCaptureCommandErrorKind kind);

// Records the events in order; a refused final outcome is retried while the log is enabled.
void record_scroll_capture_events(const ScrollCaptureApp& app, const std::vector<diag::CaptureEvent>& events);
// Retries a refused final outcome after 50, 150 and 500 ms, stopping at the first accepted one.
void retry_scroll_capture_final_event(const ScrollCaptureApp& app, diag::CaptureEvent event);

}  // namespace tova::scroll
