#include "shell/application.h"

#include <thread>
#include "core/allocator.h"
#include "cleanup/commands.h"
#include "history_export/commands.h"
#include "history_export/export.h"
#include "clipboard_collection/collector.h"
#include "clipboard_collection/commands.h"
#include "clipboard_collection/worker.h"
#include "platform/gui_loader.h"
#include "shell/exit_sequence.h"
#include "platform/display_capture.h"
#include "shell/frozen_capture_setup.h"
#include "shell/scroll_capture_setup.h"
#include "scroll_capture/commands.h"
#include "frozen_capture/commands.h"
#include "screenshot_recording/commands.h"
#include "path_references/commands.h"
#include "paste_snippets/commands.h"
#include "model_ocr/commands.h"
#include "pdf_workspace/commands.h"
#include "shortcut_actions/commands.h"
#include "scroll_capture/session.h"
#include "shell/module_hooks.h"
#include "shell/ocr_recovery.h"
#include "shell/quit_guard.h"
#include "shell/setup.h"
#include "shell/tray.h"
#include "shell/shell_services.h"
#include "shell/window_control.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app_config/app_context.h"
#include "app_config/web_assets.h"
#include "app_diagnostics/app_diagnostics.h"
#include "app_diagnostics/commands.h"
#include "global_shortcuts/commands.h"
#include "global_shortcuts/registry.h"
#include "local_ocr/cancellation.h"
#include "screenshot_recording/hud_state.h"
#include "local_ocr/commands.h"
#include "local_ocr/service.h"
#include "capture_diagnostics/capture_diagnostics.h"
#include "ai_assistant/commands.h"
#include "ai_history/commands.h"
#include "app_service_commands/commands.h"
#include "markdown_mirror/commands.h"
#include "ai_assistant/turns/runtime_state.h"
#include "automation/commands.h"
#include "automation/endpoint/launch.h"
#include "automation/library/staging.h"
#include "automation/state/automation_state.h"
#include "automation/endpoint/server.h"
#include "lan_sync/commands.h"
#include "privacy_management/activity/activity.h"
#include "privacy_management/commands.h"
#include "privacy_management/scan/scan.h"
#include "privacy_model/client/worker_client.h"
#include "privacy_model/commands.h"
#include "privacy_model/download.h"
#include "lan_sync/session/transfer_activity.h"
#include "lan_sync/runtime_types.h"
#include "lan_sync/status/lan_status.h"
#include "lan_sync/files/drops/drop_table.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/status/device_name.h"
#include "app_services/error_classification.h"
#include "core/http_client.h"
#include "image_assets/commands.h"
#include "core/text_util.h"
#include "records/commands.h"
#include "settings/settings.h"
#include "records/history/capture_sources.h"
#include "global_shortcuts/runtime_flags.h"
#include "shell/exit_guard.h"
#include "markdown_mirror/stop_flags.h"
#include "local_ocr/image_registry.h"
#include "model_ocr/http_client.h"
#include "clipboard_collection/screenshot_state.h"
#include "commands/shell_utils.h"
#include "shell/runtime_lock.h"
#include "storage/config_dir.h"
#include "storage/commands.h"
#include "storage/config_dir_pointer.h"
#include "storage/interrupted_work.h"
#include "storage/maintenance.h"
#include "storage/store.h"
#include "app_services/ui_language.h"
#include "app_services/ui_text.h"

namespace tova {

namespace {

// How long the exit waits for the endpoint's event loop thread to end.
constexpr std::uint32_t kEndpointLoopStopMs = 2000;

// Only a missing pointer file means the default folder; one that cannot be read stops start-up.
Result<std::filesystem::path> prepare_data_directory() {
  if (auto readable = check_config_dir_pointer_readable(); !readable)
    return err(std::move(readable).error());
  return ensure_config_dir();
}

void record_startup_failure(AppDiagnosticOperation operation, std::string_view text) {
  record_app_diagnostic_event(classify_error_kind(operation, text));
}

// The privacy checks' background: the activity's event thread and the scan, each once per process.
void start_privacy_activity_events() { privacy::start_privacy_activity_thread(events()); }
void start_privacy_scan(const StateRegistry& states, Runtime* runtime) {
  auto storage = states.try_get<StorageState>();
  if (runtime && storage) privacy::start_background_privacy_scan(events(), *runtime, *storage);
}

// The shell's own: what the desktop run's setup starts, what the exit stops, and the quit guard's
// question whether LAN files are on their way.
void install_shell_hooks(Application& app) {
  {
    // The desktop run starts the worker from its setup hook.
    SetupHooks hooks = setup_hooks();
    hooks.clipboard_collection = [states = &app.states()](const AppSettings&) { (void)start_collection_worker(*states); };
    hooks.lan_temporary_cache = [application = &app] { application->start_lan_launch_task(); };
    hooks.automation_endpoint = [application = &app] { application->start_endpoint_launch_task(); };
    hooks.privacy_activity_thread = [] { start_privacy_activity_events(); };
    hooks.privacy_background_scan = [application = &app] {
      start_privacy_scan(application->states(), application->has_runtime() ? &application->runtime() : nullptr);
    };
    hooks.markdown_mirror = [application = &app] {
      if (application->has_runtime()) markdown_mirror::start_markdown_mirror(application->states(), application->runtime());
    };
    set_setup_hooks(std::move(hooks));
  }
  set_lan_transfer_activity(lan_sync::lan_sync_transfers_running);
  ExitHooks exit = exit_hooks();
  exit.stop_lan_runtime = [states = &app.states()] { lan_sync::stop_lan_runtime_for_exit(*states); };
  exit.stop_lan_sync_session = [states = &app.states()] { lan_sync::stop_lan_session_for_exit(*states); };
  exit.stop_automation_endpoint = [states = &app.states()] { automation::stop_endpoint_for_exit(*states); };
  exit.cancel_all_assistant_runs = [states = &app.states()] { ai_assistant::cancel_all_assistant_runs(*states); };
  // The download notices the flag within 100 ms and keeps its partial files for the next start.
  exit.cancel_privacy_model_download = [] { privacy_model::MODEL_DOWNLOAD_CANCEL.store(true); };
  // The scan stops first, so that the check the worker's end cuts short writes nothing.
  exit.stop_privacy_worker = [] {
    privacy::stop_background_privacy_scan();
    privacy_model::stop_privacy_worker();
  };
  exit.stop_privacy_activity = [] { privacy::stop_privacy_activity_events(); };
  set_exit_hooks(std::move(exit));
}

}  // namespace

std::string alert_text(std::string_view key, std::initializer_list<std::string_view> args) {
  const std::string language = startup_alert_language();
  return format_ui_text(language, key, args);
}

std::string startup_alert_language() {
  return std::string(detect_ui_language(resolve_config_dir() / "settings.json"));
}

Application::Application() = default;
Application::~Application() { shutdown(); }

Result<std::unique_ptr<Application>, StartupFailure> Application::begin(const StartOptions& options) {
  tune_allocator();
  std::unique_ptr<Application> app(new Application());

  // One instance per user.
  const auto lock_dir = lock_folder();
  if (!lock_dir)
    return err(StartupFailure{alert_text("startup_lock_failed", {}) + "\n\n" +
                              "无法确定用户主目录：HOME 未设置，账户也没有主目录"});
  auto lock = acquire_runtime_lock(*lock_dir / "runtime.lock");
  if (!lock) {
    if (lock.error().kind() == StorageError::Kind::RuntimeAlreadyRunning)
      return err(StartupFailure{alert_text("startup_existing_window", {}), 0, true});
    return err(StartupFailure{alert_text("startup_lock_failed", {}) + "\n\n" +
                              lock.error().display()});
  }

  // Leftovers of a move or a write that a kill interrupted: with the lock held no other move of
  // ours runs. Before the settings are read, since a restored data folder brings them back.
  (void)clean_interrupted_work();
  // The same for the copies of images AI clients handed in and the temporary archives of history
  // exports, each by its writer's process id.
  (void)automation::remove_staged_images_of_ended_processes();
  if (const auto ledger = export_ledger_folder()) (void)remove_exports_interrupted_by_ended_writers(*ledger);

  app->held_lock_ = std::move(lock).value();

  // The application context, on a thread with the stack its construction needs.
  app->context_ = std::make_unique<AppContext>(run_build_app_context(embedded_web_assets()));

  return app;
}

Result<std::unique_ptr<Application>, StartupFailure> Application::start(const StartOptions& options) {
  TOVA_TRY(auto app, begin(options));
  if (auto failed = app->finish_start(options)) return err(std::move(*failed));
  return app;
}

std::optional<StartupFailure> Application::finish_start(const StartOptions& options) {
  // Already finished (a caller that started the application whole hands it to a run that finishes
  // the start itself): nothing of it may be made twice.
  if (dispatcher_) return std::nullopt;
  Application* app = this;
  // Settings; the defaults when they cannot be loaded.
  std::optional<std::string> settings_error;
  AppSettings settings;
  if (auto loaded = current_settings()) {
    settings = std::move(loaded).value();
  } else {
    settings_error = loaded.error();
    settings = default_settings();
  }

  // The application error log, the process-wide sink of diagnostics events.
  const std::optional<std::filesystem::path> logs = log_folder();
  auto app_diagnostics = AppDiagnostics::create(settings.app_diagnostics_enabled,
                                                settings.capture_diagnostics_retention_days);
  start_app_diagnostics(app_diagnostics, logs);
  app->app_diagnostics_ = app_diagnostics;
  // The hooks of the modules the store and the record writers are made of, from the store's first
  // opening on.
  install_commands_hooks();
  install_storage_hooks(options.mode);
  install_settings_hooks();
  install_records_hooks();

  // A settings file that could not be read is logged once the log is open.
  if (settings_error) record_startup_failure(AppDiagnosticOperation::SettingsLoad, *settings_error);

  // The data directory.
  auto data_dir = prepare_data_directory();
  if (!data_dir) {
    record_startup_failure(AppDiagnosticOperation::Startup, data_dir.error());
    return StartupFailure{alert_text("startup_data_failed", {resolve_config_dir().string(), data_dir.error()})};
  }

  // The record store.
  auto storage = open_storage(*data_dir);
  if (!storage) {
    const std::string display = storage.error().display();
    record_startup_failure(AppDiagnosticOperation::DatabaseOpen, display);
    return StartupFailure{alert_text("startup_database_failed", {data_dir->string(), display})};
  }

  // Image files whose record an interrupted save never wrote. The command-line modes keep
  // standard output for their results.
  run_startup_ocr_recovery(**storage, options.mode == RunMode::Desktop ? stdout : stderr);

  // Start hidden only for a login launch with the matching setting.
  app->start_hidden_ = is_startup_launch(options.arguments) && settings.hide_to_tray_on_startup;
  app->setup_context_ = std::make_unique<SetupContext>(SetupContext{settings, logs, app->start_hidden_});

  // The shared HTTP client.
  auto http = HttpClient::build();
  if (!http) {
    std::fprintf(stderr, "failed to build HTTP client\n");
    std::abort();
  }

  // The managed state, in registration order.
  auto& s = app->states_;
  s.manage(app_diagnostics);
  s.manage(std::make_shared<RuntimeFlags>());
  s.manage(std::make_shared<ExitGuard>());
  s.manage(diag::CaptureDiagnostics::create(settings.capture_diagnostics_enabled,
                                      settings.capture_diagnostics_retention_days));
  s.manage(std::shared_ptr<RuntimeProcessLock>(std::move(app->held_lock_)));
  s.manage(std::make_shared<StorageState>(std::move(storage).value()));
  s.manage(std::make_shared<MarkdownMirrorRuntime>());
  // The mirror's own state shares those flags, which the exit step raises without seeing it.
  markdown_mirror::manage_markdown_mirror(s);
  s.manage(std::make_shared<CaptureSources>());
  // Its session steps reach the hub, the member join, the dropped files and the received delivery,
  // which reads the states registered here once a change arrives.
  {
    auto lan = lan_sync::new_lan_sync_state(resolve_config_dir(), resolve_lan_device_name(),
                                            application_lan_session_steps(s));
    // The record writers raise its local-change flag, which they reach as a state of its own.
    s.manage(lan->local_change);
    s.manage(std::move(lan));
  }
  automation::manage_automation_state(s);
  s.manage(std::make_shared<AiAssistantRuntimeState>());
  // The one the session steps clear.
  s.manage(lan_sync::process_drop_file_state());
  s.manage(std::make_shared<lan_sync::DiscoveryState>());
  s.manage(std::make_shared<ScrollCaptureManager>());
  auto shell_windows = std::make_shared<ShellWindows>();
  {
    // One screen for both captures: its listing connection and its cached grab serve either.
    auto screen = make_system_display_capture();
    auto hiding = make_system_window_hiding();
    manage_frozen_capture(*app, s, shell_windows, settings, screen, hiding);
    manage_scroll_capture(*app, s, shell_windows, screen, hiding);
  }
  s.manage(std::make_shared<RecordingHudState>());
  s.manage(std::make_shared<ShortcutRegistry>());
  s.manage(std::make_shared<ScreenshotClipboardIntent>());
  s.manage(std::make_shared<LocalOcrState>());
  s.manage(std::make_shared<OcrCancellationRegistry>());
  s.manage(std::make_shared<OcrImageRegistry>());
  s.manage(std::make_shared<ScreenshotCancelGen>());
  s.manage(std::make_shared<ScreenshotPlatformState>());
  s.manage(std::make_shared<OcrHttpClient>(OcrHttpClient{std::move(http).value()}));
  // The clipboard collector in every run mode, with the start-up status; the worker and its
  // baseline come with the runs that collect.
  {
    const auto [state, code] =
        configured_collection_state(settings.clipboard_collection_enabled, settings.clipboard_collection_text,
                                    settings.clipboard_collection_images, settings.clipboard_collection_files);
    ClipboardCollectionStatus initial;
    initial.enabled = settings.clipboard_collection_enabled;
    initial.state = state;
    initial.error_code = code;
    auto collector = std::make_shared<ClipboardCollector>(initial);
    CollectionConfig config;
    config.enabled = settings.clipboard_collection_enabled;
    config.text = settings.clipboard_collection_text;
    config.images = settings.clipboard_collection_images;
    config.files = settings.clipboard_collection_files;
    collector->replace_config(config);
    s.manage(collector);
  }
  // The shell's own: the windows once the platform exists, and the process arguments.
  s.manage(shell_windows);
  s.manage(std::make_shared<LaunchArguments>(LaunchArguments{options.arguments}));

  {
    const ClipboardCollectionStatus initial = s.try_get<ClipboardCollector>()->status();
    publish_clipboard_collection_status(s, initial.state, initial.error_code, 0);
  }
  register_command_handlers(app->commands_);
  // The hooks of the modules above the store, a module after those it builds on; each reaches the
  // state registered above.
  install_clipboard_collection_hooks(s);
  install_lan_sync_hooks(s);
  install_privacy_management_hooks();
  install_ai_assistant_hooks(s);
  install_shell_hooks(*app);
  app->runtime_ = std::make_unique<Runtime>();
  app->dispatcher_ = std::make_unique<Dispatcher>(app->commands_, app->states_, *app->runtime_);
  return std::nullopt;
}

void Application::start_capture_log() {
  if (auto capture = states_.try_get<diag::CaptureDiagnostics>()) diag::start_capture_log_writer(*capture, log_folder());
}

void Application::start_background_work() {
  // In the order the setup hook starts them.
  start_privacy_activity_events();
  start_privacy_scan(states_, runtime_.get());
  start_capture_log();
  (void)start_collection_worker(states_);
  start_storage_maintenance(states_, *runtime_);
  start_endpoint_launch_task();
  start_lan_launch_task();
  // A single command never comes here, so it starts no watcher.
  if (has_runtime()) markdown_mirror::start_markdown_mirror(states_, *runtime_);
}

void Application::start_endpoint_launch_task() {
  // Once per process, like the LAN launch task; the endpoint's calls need the runtime's pool.
  if (!has_runtime() || endpoint_launch_started_.exchange(true)) return;
  runtime_->spawn_blocking([app = automation::AppHandle{&states_, runtime_.get()}] {
    automation::start_endpoint_at_launch(app);
  });
}

void Application::start_lan_launch_task() {
  // Once per process: the desktop run's setup hook and the headless bridge both come here.
  if (lan_launch_started_.exchange(true)) return;
  spawn_blocking([states = &states_] { lan_sync::run_lan_launch_task(*states); });
}

void Application::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  if (auto flags = states_.try_get<RuntimeFlags>()) stop_shortcut_repairs(*flags);
  run_exit_sequence(states_, app_diagnostics_, [this] {
    // Commands still running get a bounded time to finish before the stores and logs they use go
    // away; one that hangs (a stalled network call, say) is left to the end of the process rather
    // than holding the exit.
    if (!runtime_) return;
    if (runtime_->wait_idle(std::chrono::seconds(5)))
      runtime_->shutdown();
    else
      (void)runtime_.release();
  });
  // The stops point into this application's state: a later start that fails before it installs
  // its own must not run them on what is gone.
  set_exit_hooks({});
  // Last: the servers' handles went in the sequence and the calls they ran have settled.
  automation::stop_endpoint_event_loop(kEndpointLoopStopMs);
}

void show_startup_alert(const std::string& message, bool as_dialog) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  // The desktop run also shows it, modal, when a display can be opened.
  if (as_dialog) (void)show_gui_alert("Tovaline", message);
}

void Application::spawn_blocking(std::function<void()> task) {
  if (has_runtime()) {
    runtime().spawn_blocking(std::move(task));
    return;
  }
  std::thread(std::move(task)).detach();
}

void Application::spawn_after(std::chrono::nanoseconds delay, std::function<void()> task) {
  if (has_runtime()) {
    runtime().spawn_after(delay, std::move(task));
    return;
  }
  std::thread([delay, task = std::move(task)] {
    std::this_thread::sleep_for(delay);
    task();
  }).detach();
}

void register_command_handlers(CommandRegistry& registry) {
  register_storage_commands(registry);
  register_settings_commands(registry);
  register_app_diagnostics_commands(registry);
  diag::register_capture_diagnostics_commands(registry);
  register_image_assets_commands(registry);
  register_records_commands(registry);
  register_window_commands(registry);
  register_quit_guard_commands(registry);
  register_shell_service_commands(registry);
  register_tray_commands(registry);
  register_clipboard_collection_commands(registry);
  register_local_ocr_commands(registry);
  register_global_shortcuts_commands(registry);
  frozen::register_frozen_capture_commands(registry);
  scroll::register_scroll_capture_commands(registry);
  register_screenshot_recording_commands(registry);
  register_path_reference_commands(registry);
  register_paste_snippet_commands(registry);
  register_shortcut_action_commands(registry);
  register_cleanup_commands(registry);
  register_history_export_commands(registry);
  pdf_workspace::register_pdf_workspace_commands(registry);
  model_ocr::register_model_ocr_commands(registry);
  lan_sync::register_lan_sync_commands(registry);
  automation::register_automation_commands(registry);
  ai_assistant::register_ai_assistant_commands(registry);
  privacy_model::register_privacy_model_commands(registry);
  privacy::register_privacy_management_commands(registry);
  ai_history::register_ai_history_commands(registry);
  markdown_mirror::register_markdown_mirror_commands(registry);
  app_service_commands::register_app_service_commands(registry);
}

}  // namespace tova
