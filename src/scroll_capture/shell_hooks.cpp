/*
 * Both functions copy what they need out of the shared manager under a lock and act on the copy
 * afterwards. A closed window's label is mapped to a role and can lead to a cancel; at exit the
 * diagnostics table is emptied and its events are recorded in one batch.
 */
#include "scroll_capture/shell_hooks.h"

#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "app_config/labels.h"
#include "scroll_capture/diagnostics.h"
#include "scroll_capture/session_operations.h"

namespace tova::scroll {

void cancel_scroll_capture_for_closed_window(const ScrollCaptureApp& app, ScrollCaptureManager& manager,
                                             std::string_view label) {
  const auto role = scroll_capture_window_role(label);
  if (!role) return;
  std::optional<ScrollCaptureSnapshot> snapshot;
  {
    auto state = lock_scroll_capture_manager(manager);
    if (!state || !(*state)->session) return;
    const ScrollCaptureSession& session = *(*state)->session;
    if (*role != ScrollCaptureWindowRole::Selector && !session.hud) return;
    // The snapshot is taken under the state lock and the cancel runs after that lock is released;
    // its capture id and revision name the session seen here.
    snapshot = snapshot_of_session(session);
  }
  (void)cancel_scroll_capture_session(app, manager, snapshot->capture_id, snapshot->revision);
}

void finish_scroll_capture_sessions_at_exit(const ScrollCaptureApp& app, ScrollCaptureManager& manager) {
  std::optional<ScrollCaptureSnapshot> active;
  if (auto state = lock_scroll_capture_manager(manager); state && (*state)->session)
    active = snapshot_of_session(*(*state)->session);
  std::unordered_map<std::string, ScrollCaptureDiagnosticsContext> open;
  {
    auto& inner = *manager.inner();
    std::lock_guard lock(inner.diagnostics_mutex);
    // The swap empties the shared table at once, so the events are built and recorded without
    // holding the diagnostics mutex.
    open.swap(inner.diagnostics);
  }
  std::vector<diag::CaptureEvent> events;
  for (auto& [capture_id, context] : open) {
    if (active && active->capture_id == capture_id) {
      for (auto& event : scroll_capture_final_outcome_event(context, *active)) events.push_back(std::move(event));
      continue;
    }
    if (context.terminal) continue;
    context.terminal = true;
    if (auto event = scroll_capture_event(context, diag::CaptureStage::FinalOutcome, diag::CaptureOutcome::Cancelled))
      events.push_back(std::move(*event));
  }
  record_scroll_capture_events(app, events);
}

}  // namespace tova::scroll
