/*
 * Brings the application up in a fixed order and takes it down again. Application::start takes the
 * per-user lock first, then loads the settings, prepares the data directory and opens the store; a
 * failure of the lock, the directory or the store comes back as a StartupFailure with a text ready
 * to show. What was opened is then moved into the managed states, which are handed to the
 * dispatcher and searched again by shutdown. Shutdown raises the stop flags first and shuts the
 * runtime down last, and the destructor calls it too, so an instance dropped halfway through start
 * takes the same path.
 */
#include "lib.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "device_name.h"
#include "error_classification.h"
#include "http_client.h"
#include "settings.h"
#include "shell_state.h"
#include "shell_utils.h"
#include "startup_lock.h"
#include "storage/config_dir.h"
#include "storage/mod.h"
#include "ui_language.h"
#include "ui_text.h"

namespace tova {

namespace {

// What the application context holds for the parts of the program that exist on Linux.
struct AppContext {
  std::string product_name = "Tovaline";
  std::string version = TOVALINE_VERSION;
  std::string identifier = std::string(kApplicationIdentifier);
};

// Builds the context on a thread with an 8 MiB stack, as the generated context code needs.
AppContext build_app_context_on_big_stack() {
  struct Job {
    AppContext context;
    bool failed = false;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // 8u << 20 is 8 * 1,048,576 = 8,388,608 bytes.
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    auto* j = static_cast<Job*>(arg);
    // An exception leaving a thread's start function would end the process through std::terminate,
    // so it is caught here and carried back in job.failed.
    try {
      j->context = AppContext{};
    } catch (...) {
      j->failed = true;
    }
    return nullptr;
  };
  if (pthread_create(&thread, &attr, body, &job) != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::abort();
  }
  pthread_attr_destroy(&attr);
  // The thread writes into job, which lives on this function's stack, so the join has to come
  // before job is read or goes out of scope.
  pthread_join(thread, nullptr);
  if (job.failed) {
    std::fprintf(stderr, "the generated application context failed during creation\n");
    std::exit(101);
  }
  return job.context;
}

// Creates the folder and its missing parents as private folders; existing ones keep their mode.
Result<std::filesystem::path> prepare_data_directory() {
  std::filesystem::path dir = resolve_config_dir();
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    // The root itself is skipped: for /a/b the loop tries /a, then /a/b.
    if (partial == partial.root_path()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
      return err(std::string(std::strerror(errno)) + " (os error " + std::to_string(errno) + ")");
  }
  // mkdir also gives EEXIST when a plain file has the name, so the full path is still checked to
  // be a directory. stat follows links, so a link to a directory passes.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0)
    return err(std::string(std::strerror(errno)) + " (os error " + std::to_string(errno) + ")");
  if (!S_ISDIR(st.st_mode)) return err(std::string("Not a directory (os error 20)"));
  return dir;
}

// The arguments are views, so their strings must last until the call returns; temporaries in the
// caller's braces do. The language is looked up afresh for each alert, because the lock alerts
// come before the settings are loaded.
std::string alert_text(std::string_view key, std::initializer_list<std::string_view> args) {
  const std::string language = startup_alert_language();
  return format_ui_text(language, key, args);
}

}  // namespace

std::string startup_alert_language() {
  return std::string(detect_ui_language(resolve_config_dir() / "settings.json"));
}

Application::~Application() { shutdown(); }

Result<std::unique_ptr<Application>, StartupFailure> Application::start(
    const StartOptions& options) {
  // Created first, so an early return below destroys it; shutdown then finds runtime_ still null
  // and skips it.
  std::unique_ptr<Application> app(new Application());

  // 1. One instance per user.
  auto lock = acquire_runtime_lock(lock_folder() / "runtime.lock");
  if (!lock) {
    // A running instance gets a message of its own; other lock errors add the storage error's text
    // after a blank line.
    if (lock.error().kind() == StorageError::Kind::RuntimeAlreadyRunning)
      return err(StartupFailure{alert_text("startup_existing_window", {})});
    return err(StartupFailure{alert_text("startup_lock_failed", {}) + "\n\n" +
                              lock.error().display()});
  }

  // 2. The application context.
  AppContext context = build_app_context_on_big_stack();
  (void)context;

  // 3. Settings; the defaults when they cannot be loaded.
  std::optional<std::string> settings_error;
  AppSettings settings;
  if (auto loaded = current_settings()) {
    settings = std::move(loaded).value();
  } else {
    settings_error = loaded.error();
    settings = default_settings();
  }

  // 6. The data directory.
  auto data_dir = prepare_data_directory();
  if (!data_dir) {
    return err(StartupFailure{alert_text(
        "startup_data_failed", {resolve_config_dir().string(), data_dir.error()})});
  }

  // 7. The record store.
  auto storage = open_storage(*data_dir);
  if (!storage) {
    const std::string display = storage.error().display();
    return err(StartupFailure{
        alert_text("startup_database_failed", {data_dir->string(), display})});
  }

  // 9. Start hidden only for a login launch with the matching setting.
  bool startup_arg = false;
  for (const auto& a : options.arguments) startup_arg = startup_arg || a == "--startup";
  // Both are needed: with --startup but the setting off, or the setting on but no --startup, this
  // is false. The argument has to match in full.
  app->start_hidden_ = startup_arg && settings.hide_to_tray_on_startup;

  // 10. The shared HTTP client.
  auto http = HttpClient::build();
  // Unlike the failures above, this one does not return a StartupFailure: abort ends the process
  // without running destructors.
  if (!http) {
    std::fprintf(stderr, "failed to build HTTP client\n");
    std::abort();
  }

  // 11. The managed state, in registration order.
  auto& s = app->states_;
  s.manage(std::make_shared<RuntimeFlags>());
  s.manage(std::make_shared<ExitGuard>());
  // The lock moves out of the local result into the states, so it outlives this function; on the
  // early returns above it goes away with the local.
  s.manage(std::shared_ptr<RuntimeProcessLock>(std::move(lock).value()));
  s.manage(std::make_shared<StorageState>(std::move(storage).value()));
  s.manage(std::make_shared<MarkdownMirrorRuntime>());
  s.manage(std::make_shared<CaptureSources>());
  {
    auto lan = std::make_shared<LanSyncState>();
    lan->device_name = resolve_lan_device_name();
    s.manage(lan);
  }
  s.manage(std::make_shared<AutomationState>());
  s.manage(std::make_shared<AiAssistantRuntimeState>());
  s.manage(std::make_shared<DropFileState>());
  s.manage(std::make_shared<DiscoveryState>());
  s.manage(std::make_shared<ScrollCaptureManager>());
  {
    auto frozen = std::make_shared<FrozenCaptureManager>();
    // With the setting off, options keeps the value the manager was constructed with.
    if (settings.freeze_on_screenshot)
      frozen->options = FrozenCaptureOptions{settings.language, settings.macos_hide_on_screenshot,
                                             settings.recording_hud_hide_on_capture};
    s.manage(frozen);
  }
  s.manage(std::make_shared<RecordingHudState>());
  s.manage(std::make_shared<ShortcutRegistry>());
  s.manage(std::make_shared<ScreenshotClipboardIntent>());
  s.manage(std::make_shared<LocalOcrState>());
  s.manage(std::make_shared<OcrCancellationRegistry>());
  s.manage(std::make_shared<OcrImageRegistry>());
  s.manage(std::make_shared<ScreenshotCancelGen>());
  s.manage(std::make_shared<ScreenshotPlatformState>());
  // The client is moved from here, so http must not be used further down.
  s.manage(std::make_shared<OcrHttpClient>(OcrHttpClient{std::move(http).value()}));

  // The command handler.
  register_command_handlers(app->commands_);
  app->runtime_ = std::make_unique<Runtime>();
  // Comes last, because it dereferences runtime_ and is given the commands and states filled
  // above.
  app->dispatcher_ = std::make_unique<Dispatcher>(app->commands_, app->states_, *app->runtime_);
  (void)settings_error;
  return app;
}

void Application::start_background_work() {}

void Application::shutdown() {
  // Makes a repeated call do nothing, such as the destructor's after an explicit shutdown.
  if (shut_down_) return;
  shut_down_ = true;
  // When start returned before the states were registered there is nothing to find, so each lookup
  // is tested before use.
  if (auto mirror = states_.try_get<MarkdownMirrorRuntime>()) {
    mirror->stop = true;
    mirror->stop_watcher = true;
  }
  if (auto sources = states_.try_get<CaptureSources>()) sources->stop = true;
  if (auto discovery = states_.try_get<DiscoveryState>()) discovery->stop = true;
  // Commands still running finish before the stores they use go away.
  if (runtime_) runtime_->shutdown();
}

// The message is passed as an argument and not as the format, so a percent sign in a path prints
// as it is.
void show_startup_alert(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
}

void register_command_handlers(CommandRegistry& registry) { register_settings_commands(registry); }

}  // namespace tova
