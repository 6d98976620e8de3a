// The application: start-up, the managed state, the command dispatcher and orderly shut-down.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string_view>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/command_dispatcher.h"
#include "commands/command_registry.h"
#include "core/runtime.h"

namespace tova {

struct AppContext;
struct AppSettings;
struct SetupContext;
class AppDiagnostics;
class RuntimeProcessLock;

// How the process runs once started.
enum class RunMode {
  Desktop,  // the application with its windows
  Invoke,   // one command from the command line
  Bridge,   // JSON lines on standard input and output
};

struct StartOptions {
  RunMode mode = RunMode::Desktop;
  std::vector<std::string> arguments;  // the process arguments (for "--startup")
};

// A start-up that ended before the application ran: the alert's text, and whether the process
// should stop with a fatal status instead of the normal one.
struct StartupFailure {
  std::string alert;
  int fatal_status = 0;  // 0: an alert the user can act on
  bool already_running = false;  // another instance holds the lock
};

class Application {
 public:
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // begin() and then finish_start().
  static Result<std::unique_ptr<Application>, StartupFailure> start(const StartOptions& options);
  // The start's first steps: the instance lock and the application context (what the windows need
  // to show a page). The rest, finish_start(), may run on another thread meanwhile, once.
  static Result<std::unique_ptr<Application>, StartupFailure> begin(const StartOptions& options);
  // Settings, logs, the record store, the managed state, the commands, the runtime and the
  // dispatcher. Nothing of these may be used before it returned without a failure. Once it has
  // succeeded, a further call does nothing.
  std::optional<StartupFailure> finish_start(const StartOptions& options);

  Dispatcher& dispatcher() { return *dispatcher_; }
  StateRegistry& states() { return states_; }
  Runtime& runtime() { return *runtime_; }
  // False until start-up has made the runtime.
  bool has_runtime() const { return runtime_ != nullptr; }
  const AppContext& context() const { return *context_; }
  bool start_hidden() const { return start_hidden_; }
  // What the setup hook gets: the start-up copy of the settings, the log folder, start hidden.
  const SetupContext& setup_context() const { return *setup_context_; }

  // On the runtime's blocking pool, or before the runtime exists on a thread of its own.
  void spawn_blocking(std::function<void()> task);
  // After `delay` on the runtime's timer, or before the runtime exists on a thread that sleeps.
  void spawn_after(std::chrono::nanoseconds delay, std::function<void()> task);

  // The background work the setup hook starts (for the modes that run it).
  void start_background_work();
  // The LAN launch task on the blocking pool, once per process (never for a single command).
  void start_lan_launch_task();
  // The automation endpoint's one start attempt on the blocking pool, once per process (never for
  // a single command).
  void start_endpoint_launch_task();
  // The capture event log writer alone (what a single command from the command line needs).
  void start_capture_log();
  // Stops the subsystems in order; waits a bounded time for the log writers. Runs once.
  void shutdown();

 private:
  Application();
  std::unique_ptr<AppContext> context_;
  // From begin() until finish_start() hands it to the managed state.
  std::unique_ptr<RuntimeProcessLock> held_lock_;
  StateRegistry states_;
  CommandRegistry commands_;
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::shared_ptr<AppDiagnostics> app_diagnostics_;
  bool start_hidden_ = false;
  std::unique_ptr<SetupContext> setup_context_;
  bool shut_down_ = false;
  std::atomic<bool> lan_launch_started_{false};
  std::atomic<bool> endpoint_launch_started_{false};
};

// The language alerts are shown in: the one the settings file names, read afresh.
std::string startup_alert_language();

// A start-up alert's text in the alert language: the UI text of `key` with its arguments.
std::string alert_text(std::string_view key, std::initializer_list<std::string_view> args);

// Writes the message to standard error; `as_dialog` (the desktop run) also shows it in a modal
// dialog when a display can be opened.
void show_startup_alert(const std::string& message, bool as_dialog = false);

// Binds every built subsystem's handlers to the command table.
void register_command_handlers(CommandRegistry& registry);

}  // namespace tova
