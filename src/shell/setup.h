// The setup hook: what the desktop run starts once its windows exist and before the first event,
// in a fixed order; the first finished load of the main page, which shows "main"; and the end of a
// shortcut recording when the page reloads.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/result.h"
#include "settings/settings.h"

namespace tova {

class Runtime;
class StateRegistry;
class WindowHost;

struct SetupContext {
  AppSettings settings;  // the start-up copy
  std::optional<std::filesystem::path> log_folder;
  bool start_hidden = false;  // "--startup" with hide_to_tray_on_startup on
};

// The steps of later subsystems, filled by them at start-up; an empty one does nothing. The tray
// and the application menu are the only steps whose failure ends the start.
struct SetupHooks {
  std::function<void()> privacy_activity_thread;
  std::function<void()> privacy_background_scan;
  std::function<void()> markdown_mirror;
  std::function<void()> automation_endpoint;
  // Checks that the system notifications can be had: nothing, or the error text. Run on the
  // blocking pool, so the main thread never waits on the session bus; a failure is written to
  // standard error and the start goes on.
  std::function<Status<>()> notifications;
  std::function<void()> lan_temporary_cache;
  std::function<Status<>(const std::string& language)> tray;
  std::function<Status<>(const std::string& language)> app_menu;
  std::function<void(const AppSettings&)> clipboard_collection;
  // Registers the global shortcuts of the settings: nothing, or the error text.
  std::function<Status<>(const AppSettings&)> global_shortcuts;
};
void set_setup_hooks(SetupHooks hooks);
SetupHooks setup_hooks();

// The steps in their order, each a function; `setup_application` fills them from the hooks and the
// application, and runs them with `run_setup_steps`.
struct SetupSteps {
  std::function<void()> privacy_activity_thread;
  std::function<void()> privacy_background_scan;
  std::function<void()> markdown_mirror;
  std::function<void()> automation_endpoint;
  std::function<void()> notifications;
  std::function<void()> lan_temporary_cache;
  std::function<void()> capture_log_writer;
  std::function<Status<>()> tray;
  std::function<Status<>()> app_menu;
  std::function<void()> clipboard_collection;
  std::function<void()> global_shortcuts;
  std::function<void()> main_window;
  std::function<void()> storage_maintenance;
};
Status<> run_setup_steps(const SetupSteps& steps);

Status<> setup_application(StateRegistry& states, Runtime& runtime, WindowHost& windows, const SetupContext& context);

// The start's shortcut registration: `apply` with the settings, its capture event, and on failure
// the diagnostic, the standard-error line and the repair schedule.
void register_global_shortcuts_at_start(StateRegistry& states, Runtime& runtime, const AppSettings& settings,
                                        const std::function<Status<>(const AppSettings&)>& apply);

enum class PageLoadEvent { Started, Finished };
// Acts only for "main": a load start ends a shortcut recording; the first finished load centres
// "main" and shows and focuses it, unless this is a login launch with hide_to_tray_on_startup on.
void handle_main_page_load(StateRegistry& states, WindowHost& windows, const std::string& label, PageLoadEvent event);
// Ends a shortcut recording in progress through the shortcuts' hook.
void cleanup_shortcut_recording(StateRegistry& states);

}  // namespace tova
