/*
 * Runs the start-up steps in a fixed order and handles the main window's page loads. Other parts
 * install their work as hooks; setup_application turns a copy of these into SetupSteps, adds the
 * steps it can do itself, and run_setup_steps runs them one after another on the calling thread.
 * Shortcut registration reports its own failure and lets the start go on. After that,
 * handle_main_page_load drops a shortcut recording when a page starts loading, and shows the
 * window after the first load unless it should stay in the tray.
 */
#include "core/hook_slot.h"
#include "shell/setup.h"

#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

#include "app_diagnostics/app_diagnostics.h"
#include "app_services/error_classification.h"
#include "capture_diagnostics/capture_diagnostics.h"
#include "capture_diagnostics/sessions.h"
#include "commands/managed_state.h"
#include "global_shortcuts/registry.h"
#include "global_shortcuts/runtime_flags.h"
#include "platform/global_shortcuts.h"
#include "platform/window_host.h"
#include "shell/window_control.h"
#include "storage/maintenance.h"

namespace tova {

namespace {

// A function-local static is built on first use, so hooks can be installed without depending on
// the initialization order of other globals.
HookSlot<SetupHooks>& hooks_slot() {
  static HookSlot<SetupHooks> slot;
  return slot;
}

void print_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

void run_if(const std::function<void()>& step) {
  if (step) step();
}

}  // namespace

void set_setup_hooks(SetupHooks hooks) { hooks_slot().set(std::move(hooks)); }

SetupHooks setup_hooks() { return hooks_slot().get(); }

// An empty step is skipped. Tray and menu are the only steps whose Status is checked, and they
// come after the background services and before the steps that touch shortcuts and the window.
Status<> run_setup_steps(const SetupSteps& steps) {
  run_if(steps.privacy_activity_thread);
  run_if(steps.privacy_background_scan);
  run_if(steps.markdown_mirror);
  run_if(steps.automation_endpoint);
  run_if(steps.notifications);
  run_if(steps.lan_temporary_cache);
  run_if(steps.capture_log_writer);
  if (steps.tray) TOVA_CHECK(steps.tray());
  if (steps.app_menu) TOVA_CHECK(steps.app_menu());
  run_if(steps.clipboard_collection);
  run_if(steps.global_shortcuts);
  run_if(steps.main_window);
  run_if(steps.storage_maintenance);
  return ok_status();
}

void register_global_shortcuts_at_start(StateRegistry& states, Runtime& runtime, const AppSettings& settings,
                                        const std::function<Status<>(const AppSettings&)>& apply) {
  auto applied = apply(settings);
  namespace d = diag;
  d::CaptureEvent event;
  event.details.stage =
      applied ? d::CaptureStage::ShortcutRegistrationSucceeded : d::CaptureStage::ShortcutRegistrationFailed;
  event.details.outcome = applied ? d::CaptureOutcome::Success : d::CaptureOutcome::Error;
  if (!applied) event.details.error_kind = d::CaptureErrorKind::ShortcutRegistrationFailed;
  event.details.screenshot_shortcut_enabled = settings.screenshot_shortcut_enabled;
  if (auto capture = states.try_get<d::CaptureDiagnostics>())
    (void)d::record_capture_event(*capture, d::CaptureEventSource::Backend, std::move(event), std::nullopt);
  // Both outcomes are recorded as a capture event above; only a failure goes on to the
  // diagnostics, standard error and a scheduled repair.
  if (applied) return;
  record_app_diagnostic_event(classify_error_kind(AppDiagnosticOperation::ShortcutRegistration, applied.error()));
  print_line("global shortcut registration failed: " + applied.error());
  if (auto flags = states.try_get<RuntimeFlags>()) schedule_shortcut_repair(*flags, runtime, true);
}

Status<> setup_application(StateRegistry& states, Runtime& runtime, WindowHost& windows, const SetupContext& context) {
  // This copy must live until run_setup_steps returns, because several steps refer to it, to the
  // context and to the language by reference.
  const SetupHooks hooks = setup_hooks();
  SetupSteps steps;
  steps.privacy_activity_thread = hooks.privacy_activity_thread;
  steps.privacy_background_scan = hooks.privacy_background_scan;
  steps.markdown_mirror = hooks.markdown_mirror;
  steps.automation_endpoint = hooks.automation_endpoint;
  steps.notifications = [&hooks, &runtime] {
    if (!hooks.notifications) return;
    // The check is copied into the task, since the task may still run after this function has
    // returned and its hooks are gone.
    runtime.spawn_blocking([check = hooks.notifications] {
      if (auto started = check(); !started) print_line("notification initialization failed: " + started.error());
    });
  };
  steps.lan_temporary_cache = hooks.lan_temporary_cache;
  steps.capture_log_writer = [&states, &context] {
    auto capture = states.try_get<diag::CaptureDiagnostics>();
    if (capture) diag::start_capture_log_writer(*capture, context.log_folder);
  };
  const std::string& language = context.settings.language;
  // The step stays empty without a hook, so run_setup_steps passes over it instead of calling an
  // empty function.
  if (hooks.tray) steps.tray = [&hooks, &language] { return hooks.tray(language); };
  if (hooks.app_menu) steps.app_menu = [&hooks, &language] { return hooks.app_menu(language); };
  if (hooks.clipboard_collection)
    steps.clipboard_collection = [&hooks, &context] { hooks.clipboard_collection(context.settings); };
  steps.global_shortcuts = [&hooks, &context, &states, &runtime] {
    if (hooks.global_shortcuts) register_global_shortcuts_at_start(states, runtime, context.settings, hooks.global_shortcuts);
  };
  steps.main_window = [&windows, &context] {
    if (!windows.has_window("main")) return;
    // Window failures here leave the window as it is; the start goes on.
    (void)windows.center("main");
    if (context.start_hidden) (void)windows.hide("main");
  };
  steps.storage_maintenance = [&states, &runtime] { start_storage_maintenance(states, runtime); };
  return run_setup_steps(steps);
}

void cleanup_shortcut_recording(StateRegistry& states) {
  auto registry = states.try_get<ShortcutRegistry>();
  if (!registry) return;
  // Held until the function ends. The change scope is declared later and so is destroyed first,
  // while the lock is still held.
  std::lock_guard lock(registry->operation_lock);
  // Dispatches that meet the change drop their event; those already routing finish first.
  ShortcutChangeScope change(*registry);
  auto backend = global_shortcut_backend();
  // Without a backend there is nothing to release, which counts as success and clears the
  // recording below. After a failed release the token and expiry stay as they were.
  Status<> released = backend ? release_temporary_shortcut(*registry, *backend, std::nullopt) : ok_status();
  if (released) {
    registry->recording_token = 0;
    registry->recording_expires_at_ms = 0;
  } else {
    print_line("shortcut recording cleanup failed: " + released.error());
  }
}

void handle_main_page_load(StateRegistry& states, WindowHost& windows, const std::string& label, PageLoadEvent event) {
  if (label != "main") return;
  // This also happens on a reload, so a recording begun by the previous page does not outlive it.
  if (event == PageLoadEvent::Started) {
    cleanup_shortcut_recording(states);
    return;
  }
  auto flags = states.try_get<RuntimeFlags>();
  // exchange returns the old value, so the first finished load gets false and goes on, while later
  // ones get true and stop. A reload therefore does not center, show or focus the window again.
  if (!flags || flags->main_window_ready.exchange(true)) return;
  bool startup = false;
  if (auto launch = states.try_get<LaunchArguments>()) startup = is_startup_launch(launch->arguments);
  auto settings = current_settings();
  const AppSettings current = settings ? *settings : default_settings();
  if (!windows.has_window("main")) return;
  (void)windows.center("main");
  // With the setting on, a start-up launch leaves the window centered but not shown; a launch by
  // hand goes on to show and focus it.
  if (current.hide_to_tray_on_startup && startup) return;
  (void)windows.show("main");
  (void)windows.focus("main");
}

}  // namespace tova
