// The command bodies of the application error log and of its switch, callable
// without the dispatcher (tests, other subsystems).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_diagnostics/app_diagnostics.h"
#include "core/json.h"
#include "core/result.h"

namespace tova {

// The reply of get_app_diagnostics_status: the switches and counters, the three counters capped.
struct AppDiagnosticsStatus {
  bool enabled = false;
  bool writer_ready = false;
  std::uint64_t queued_events = 0;
  std::uint64_t dropped_events = 0;
  std::uint64_t suppressed_events = 0;
  std::uint64_t io_failures = 0;
  std::uint64_t retention_days = 0;
  std::uint64_t max_bytes = kAppLogMaxBytes;
};
const json::Record<AppDiagnosticsStatus>& describe(json::Tag<AppDiagnosticsStatus>);

// The reply of get_app_diagnostics_events: the newest events first, within the limit.
struct AppDiagnosticEventsPage {
  std::vector<AppDiagnosticEvent> events;
  std::uint64_t total_events = 0;  // before the limit
  std::uint64_t malformed_lines = 0;
  AppDiagnosticsStatus status;  // read after the events
};
const json::Record<AppDiagnosticEventsPage>& describe(json::Tag<AppDiagnosticEventsPage>);

AppDiagnosticsStatus app_diagnostics_status(AppDiagnostics& state);
Result<AppDiagnosticEventsPage> get_app_diagnostics_events(AppDiagnostics& state, std::optional<std::uint64_t> limit);
Result<json::Value> export_app_diagnostics(AppDiagnostics& state, const std::string& destination_path);
Status<> clear_app_diagnostics(AppDiagnostics& state);

Status<> set_app_diagnostics_enabled(AppDiagnostics& state, bool enabled);

// The text of a panic caught at a task boundary.
std::string exception_text(const std::exception_ptr& error);

// The canonical path of an open folder (as_written is the path it was opened by).
std::optional<std::string> canonical_folder_of(int dir_fd, const std::string& as_written);
// Component-wise: inner is outer or lies inside it.
bool is_same_or_inside(const std::filesystem::path& inner, const std::filesystem::path& outer);

void register_app_diagnostics_commands(CommandRegistry& registry);

}  // namespace tova
