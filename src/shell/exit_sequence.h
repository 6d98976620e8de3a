// The exit of the application: the background machinery of every subsystem stopped in a fixed
// order, then the two diagnostics writers, each given a bounded time for its last records.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tova {

class AppDiagnostics;
class StateRegistry;

// The stops of later subsystems, filled by them at start-up; an empty one does nothing. Each is
// best effort: its result is not looked at and the sequence goes on.
struct ExitHooks {
  std::function<void()> close_pasteboard_bridge;
  std::function<void()> cancel_privacy_model_download;
  std::function<void()> stop_privacy_worker;
  std::function<void()> stop_privacy_activity;
  std::function<void()> wake_source_capture_worker;
  std::function<void()> stop_automation_endpoint;
  std::function<void()> cancel_all_assistant_runs;
  std::function<void()> stop_lan_runtime;
  std::function<void()> stop_lan_sync_session;
  std::function<void()> finish_scroll_capture_sessions;
  std::function<void()> cancel_active_frozen_capture;
};
void set_exit_hooks(ExitHooks hooks);
ExitHooks exit_hooks();

// Runs the stops in order: Markdown mirror, pasteboard bridge, privacy download, worker and activity
// events, source capture, automation endpoint, assistant runs, LAN runtime, LAN sync, scroll and frozen captures,
// OCR runs and engine; then `settle` (the commands still running finish), the capture event log
// writer, the pasteboard (what we own goes to the clipboard manager), and the application error
// log writer (taken out of `app_diagnostics`, so it stops once).
// `trace`, when set, is told each step's name as it starts.
void run_exit_sequence(StateRegistry& states, std::shared_ptr<AppDiagnostics>& app_diagnostics,
                       const std::function<void()>& settle,
                       const std::function<void(const std::string&)>& trace = {});

}  // namespace tova
