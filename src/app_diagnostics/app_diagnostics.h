// The application error log: one structured event per failed native command, front-end error or
// panic, never a message text. A process-wide sink admits, de-duplicates and counts events and
// offers them to a bounded queue without waiting; one writer thread ("application-error-writer")
// does all file work: per-run files kept under 2 MiB, retention and a 22 MiB budget at start,
// reads, clears and a final flush at exit.
//
// Start-up and exit wiring (in this order):
//   auto app = AppDiagnostics::create(settings.app_diagnostics_enabled,
//                                     settings.capture_diagnostics_retention_days);
//   start_app_diagnostics(app, log_folder());   // starts the writer, publishes the sink,
//                                               // installs the panic hook
//   states.manage<AppDiagnostics>(app);
//   ... at exit, after stop_capture_log_writer:
//   if (!shutdown_app_diagnostics_writer(*app)) fputs("application diagnostic writer shutdown timed out\n", stderr);
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "app_services/error_classification.h"
#include "core/json.h"
#include "core/result.h"
#include "core/source_location.h"

namespace tova {

class CommandRegistry;

// ---------------------------------------------------------------------------------------------
// Events

inline constexpr std::uint64_t kMaxDiagnosticCounter = 9'007'199'254'740'991;  // 2^53 - 1
inline constexpr std::uint64_t kMaxDiagnosticTimestampMs = 8'640'000'000'000'000;
inline constexpr std::uint64_t kMaxDiagnosticDurationMs = 604'800'000;  // seven days
inline constexpr std::uint64_t kAppLogMaxBytes = 2'097'152;             // active file limit
inline constexpr std::uint64_t kAppLogCompactBudget = 1'572'864;
inline constexpr std::size_t kAppQueueCapacity = 128;
inline constexpr std::size_t kRepeatTableCapacity = 128;

struct AppDiagnosticSourceLocation {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  AppDiagnosticSourceModule module = AppDiagnosticSourceModule::Unknown;
};

struct AppDiagnosticEvent {
  std::uint8_t schema_version = 1;
  std::string app_version;
  std::uint64_t run_id = 0;
  std::uint64_t sequence = 0;
  std::uint64_t timestamp_ms = 0;
  AppDiagnosticSource source = AppDiagnosticSource::Backend;
  AppDiagnosticOperation operation = AppDiagnosticOperation::Startup;
  AppDiagnosticErrorKind error_kind = AppDiagnosticErrorKind::Unknown;
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::uint16_t> http_status;
  std::optional<std::int32_t> os_code;
  std::optional<AppDiagnosticOcrEngine> ocr_engine;
  std::optional<AppDiagnosticSourceModule> source_module;
  std::optional<std::uint32_t> source_line;
  std::optional<std::uint32_t> source_column;
  std::uint64_t dropped_events = 0;
  std::uint64_t suppressed_events = 0;
  std::uint64_t io_failures = 0;
  bool operator==(const AppDiagnosticEvent&) const = default;
};
// The stored line: the 18 keys in their fixed order, the optional ones left out when absent. Read
// back as an object (unknown and repeated keys refused, null meaning absent for an optional key) or
// as an array of the 18 values.
const json::Record<AppDiagnosticEvent>& describe(json::Tag<AppDiagnosticEvent>);

// The 18 keys in their fixed order, optional ones left out when absent; no line end.
std::string serialize_app_diagnostic_event(const AppDiagnosticEvent& event);
// The acceptance rules of one stored line (object, or array of the 18 values); nothing = refused.
std::optional<AppDiagnosticEvent> parse_app_diagnostic_event_line(std::string_view line);

// The application's version, "major.minor.patch", fixed at build time.
std::string_view app_version_text();

// ---------------------------------------------------------------------------------------------
// State

struct AppDiagnosticsCounters {
  std::atomic<std::uint64_t> retention_days{14};
  std::atomic<std::uint64_t> queued{0};
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> suppressed{0};
  std::atomic<std::uint64_t> io_failures{0};
  std::atomic<bool> writer_ready{false};
  std::atomic<bool> enabled{true};
  std::atomic<bool> accepting{true};
};

namespace diag {
struct AppWriterQueue;
struct RepeatTable;
}  // namespace diag

class AppDiagnostics {
 public:
  // Enabled flag and retention from the settings (retention 0 counts as 1, above 365 as 365); the
  // log file name and the run id are made here.
  static std::shared_ptr<AppDiagnostics> create(bool enabled, std::uint64_t retention_days);
  ~AppDiagnostics();
  AppDiagnostics(const AppDiagnostics&) = delete;
  AppDiagnostics& operator=(const AppDiagnostics&) = delete;

  const std::string& active_file_name() const { return active_file_name_; }
  std::uint64_t run_id() const { return run_id_; }
  AppDiagnosticsCounters& counters() { return *counters_; }
  const std::shared_ptr<AppDiagnosticsCounters>& shared_counters() const { return counters_; }
  // Set once the writer was started; never changes afterwards.
  bool writer_started() const { return writer_started_.load(std::memory_order_acquire); }
  std::optional<std::filesystem::path> log_folder() const;

  // Switches the log; switching it off forgets the repeat-suppression table.
  void set_enabled(bool enabled);
  void set_retention_days(std::uint64_t days);
  // Forgets the repeat-suppression table (after a clear, or when switched off).
  void clear_repeat_suppression();

 private:
  AppDiagnostics() = default;
  friend struct AppDiagnosticsAccess;

  std::string active_file_name_;
  std::uint64_t run_id_ = 0;
  std::shared_ptr<AppDiagnosticsCounters> counters_;
  std::shared_ptr<diag::AppWriterQueue> writer_queue_;  // set once, with log_folder_
  std::filesystem::path log_folder_;
  std::atomic<bool> writer_started_{false};
  std::mutex init_mutex_;
  std::mutex state_mutex_;  // repeat-suppression table, sequence counter; shutdown barrier
  std::unique_ptr<diag::RepeatTable> repeats_;
  std::uint64_t sequence_ = 0;  // guarded by state_mutex_
  std::thread writer_thread_;
};

// Starts the writer thread for `log_folder` once; a second start with the same folder does nothing,
// with another folder it fails with "application diagnostics already initialized".
Status<> initialize_app_diagnostics_writer(AppDiagnostics& state, const std::filesystem::path& log_folder);

// The start-up steps after the state exists: starts the writer when a log folder is known (writing
// "application diagnostic writer initialization failed" to standard error when it cannot), then
// publishes the state in the process-wide sink and installs the panic hook.
void start_app_diagnostics(const std::shared_ptr<AppDiagnostics>& state,
                           const std::optional<std::filesystem::path>& log_folder);

// Closes the door and flushes the active file on the writer thread; true when the writer confirmed
// within 2 seconds, or when there was no writer.
bool shutdown_app_diagnostics_writer(AppDiagnostics& state);

struct AppDiagnosticEventsRead {
  std::vector<AppDiagnosticEvent> events;  // oldest first
  std::uint64_t malformed_lines = 0;
};

// Every stored event of the log folder (reads on the calling thread; the writer uses it).
Result<AppDiagnosticEventsRead> read_app_diagnostic_events(const std::filesystem::path& log_folder);

// Asks the writer to read the stored events / clear the log, waiting at most 2 seconds in all.
// Errors: "app_diagnostics_unavailable", "app_diagnostics_timeout", or the writer's text.
Result<AppDiagnosticEventsRead> fetch_app_diagnostic_events(AppDiagnostics& state);
Status<> clear_app_diagnostic_files(AppDiagnostics& state);

// ---------------------------------------------------------------------------------------------
// The sink

// The sink proper: true exactly when the event was queued for the writer. Never waits.
bool submit_app_diagnostic_event(AppDiagnostics& state, const AppDiagnosticInput& input, AppDiagnosticSource source,
                                 const std::optional<AppDiagnosticSourceLocation>& location);

// A native failure, through the published sink (source "backend"). Never waits, never fails.
void record_app_diagnostic_event(const AppDiagnosticInput& input);

// Stores a non-owning reference to the state in the sink and installs the panic hook once.
void publish_app_diagnostic_sink(const std::shared_ptr<AppDiagnostics>& state);

// The module a panic location belongs to, by the base name of its source file.
AppDiagnosticSourceModule source_module_for_file(std::string_view file);

// Records a panic at a source location through the sink (source "panic", operation
// "native_panic", error kind "panic").
void record_panic_diagnostic_event(std::string_view file, std::uint32_t line, std::uint32_t column);

// Reports an exception that escaped a command or task boundary: records the panic at the
// boundary's location and writes the usual report to standard error.
void report_boundary_panic(std::exception_ptr error, const SourceLocation& where);

// Runs body at a command or task boundary. An exception that escapes it is a panic: it is recorded
// with the module, line and column of the boundary (the guard's call site; the location where the
// exception was thrown is not known in C++), and the result is empty (false for a void body).
// Panics that reach std::terminate instead are recorded by the terminate handler with the module
// "unknown" and line and column 0, after which the writer is shut down (bounded) before aborting.
template <typename F>
auto guard_panic(F&& body, SourceLocation where = SourceLocation::current()) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    try {
      body();
      return true;
    } catch (...) {
      report_boundary_panic(std::current_exception(), where);
      return false;
    }
  } else {
    try {
      return std::optional<R>(body());
    } catch (...) {
      report_boundary_panic(std::current_exception(), where);
      return std::optional<R>();
    }
  }
}

}  // namespace tova
