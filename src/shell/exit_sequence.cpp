/*
 * Stops the application's background work in a fixed order, partly through managed state looked up
 * in the registry and partly through hooks kept in one process-wide slot. The sequence copies the
 * hooks once at its beginning, so a hook set while it runs is not seen by that run. Work that
 * produces records is told to stop first, then the running commands settle, and the log writers
 * stop after them. State that is not managed is skipped, so a partly started application can go
 * through the same steps.
 */
#include "core/hook_slot.h"
#include "shell/exit_sequence.h"

#include <cstdio>
#include <mutex>
#include <utility>

#include "app_diagnostics/app_diagnostics.h"
#include "capture_diagnostics/capture_diagnostics.h"
#include "clipboard_collection/collector.h"
#include "clipboard_collection/pasteboard_access.h"
#include "commands/managed_state.h"
#include "lan_sync/runtime_types.h"
#include "records/history/capture_sources.h"
#include "markdown_mirror/stop_flags.h"
#include "ai_assistant/turns/runtime_state.h"
#include "lan_sync/lan_state.h"
#include "local_ocr/cancellation.h"
#include "local_ocr/service.h"
#include "scroll_capture/session.h"

namespace tova {

namespace {

HookSlot<ExitHooks>& exit_hooks_slot() {
  static HookSlot<ExitHooks> slot;
  return slot;
}

}  // namespace

// Replaces the whole set, so a subsystem reads exit_hooks(), changes its own member and sets the
// result; starting from an empty ExitHooks would drop the stops others have installed.
void set_exit_hooks(ExitHooks hooks) { exit_hooks_slot().set(std::move(hooks)); }
ExitHooks exit_hooks() { return exit_hooks_slot().get(); }

void run_exit_sequence(StateRegistry& states, std::shared_ptr<AppDiagnostics>& app_diagnostics,
                       const std::function<void()>& settle, const std::function<void(const std::string&)>& trace) {
  const ExitHooks hooks = exit_hooks_slot().get();
  // The name is traced even when the body is empty, so the trace shows the same steps whichever
  // hooks are set. The check also matters because calling an empty std::function throws.
  auto step = [&trace](const char* name, const std::function<void()>& body) {
    if (trace) trace(name);
    if (body) body();
  };

  step("markdown-mirror", [&] {
    if (auto mirror = states.try_get<MarkdownMirrorRuntime>()) {
      mirror->stop = true;
      mirror->stop_watcher = true;
    }
  });
  step("pasteboard-bridge", hooks.close_pasteboard_bridge);
  step("privacy-model-download", hooks.cancel_privacy_model_download);
  step("privacy-worker", hooks.stop_privacy_worker);
  step("privacy-activity", hooks.stop_privacy_activity);
  step("source-capture", [&] {
    if (auto sources = states.try_get<CaptureSources>()) {
      // The flag goes up before the wake: a worker woken first could still read it as false and go
      // back to waiting.
      sources->stop = true;
      if (hooks.wake_source_capture_worker) hooks.wake_source_capture_worker();
    }
  });
  step("clipboard-collection", [&] {
    if (auto collector = states.try_get<ClipboardCollector>()) {
      collector->shutdown.store(true);
      (void)collector->wake();
    }
  });
  step("automation-endpoint", hooks.stop_automation_endpoint);
  step("assistant-runs", [&] {
    if (states.has<AiAssistantRuntimeState>() && hooks.cancel_all_assistant_runs) hooks.cancel_all_assistant_runs();
  });
  step("lan-runtime", [&] {
    if (auto discovery = states.try_get<lan_sync::DiscoveryState>()) {
      discovery->stopped = true;
      if (hooks.stop_lan_runtime) hooks.stop_lan_runtime();
    }
  });
  step("lan-sync", [&] {
    if (states.has<LanSyncState>() && hooks.stop_lan_sync_session) hooks.stop_lan_sync_session();
  });
  step("scroll-capture", [&] {
    if (states.has<ScrollCaptureManager>() && hooks.finish_scroll_capture_sessions) hooks.finish_scroll_capture_sessions();
  });
  step("frozen-capture", hooks.cancel_active_frozen_capture);
  step("ocr-runs", [&] {
    if (auto registry = states.try_get<OcrCancellationRegistry>()) cancel_all_ocr_requests(*registry);
  });
  step("local-ocr-engine", [&] {
    if (auto local_ocr = states.try_get<LocalOcrState>()) shutdown_local_ocr(*local_ocr);
  });
  // Commands still running may still log: they finish (or are left behind) before the writers stop.
  step("commands", settle);
  step("capture-log", [&] {
    if (auto capture = states.try_get<diag::CaptureDiagnostics>()) diag::stop_capture_log_writer(*capture);
  });
  // The pasteboard refuses further work; what we own goes to the desktop's clipboard manager.
  step("clipboard", [] { shutdown_main_thread_tasks(); });
  // The collection worker runs on its own thread: a tick under way ends (its pasteboard requests
  // are refused now) before the process leaves main and takes the globals it reads with it.
  step("clipboard-collection-end", [&] {
    // The worker was told to stop several steps earlier, so these two seconds are only for what
    // remains of its tick. The result is dropped, and the exit goes on either way.
    if (auto collector = states.try_get<ClipboardCollector>())
      (void)collector->wait_for_worker_end(std::chrono::seconds(2));
  });
  step("app-diagnostics", [&] {
    // The local pointer keeps the diagnostics alive through the writer's shutdown while the
    // caller's is already null. A time-out is told on stderr, since the writer that would record
    // it is the one that did not end.
    if (auto diagnostics = std::exchange(app_diagnostics, nullptr)) {
      if (!shutdown_app_diagnostics_writer(*diagnostics))
        std::fprintf(stderr, "application diagnostic writer shutdown timed out\n");
    }
  });
}

}  // namespace tova
