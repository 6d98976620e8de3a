// The command bodies of the application error log and of the diagnostics switches, callable
// without the dispatcher (tests, other subsystems).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app_diagnostics.h"
#include "json.h"
#include "result.h"

namespace tova {

namespace diag {
class CaptureDiagnostics;
}

// The `event` argument of record_app_diagnostic: an object with the seven known keys (any other key
// fails), or an array of 2 to 7 values in key order; null means absent.
Result<AppDiagnosticInput> decode_app_diagnostic_input(const json::Value& value);

json::Value app_diagnostics_status_json(AppDiagnostics& state);
Result<json::Value> get_app_diagnostics_events(AppDiagnostics& state, std::optional<std::uint64_t> limit);
Result<json::Value> export_app_diagnostics(AppDiagnostics& state, const std::string& destination_path);
Status<> clear_app_diagnostics(AppDiagnostics& state);

Status<> set_app_diagnostics_enabled(AppDiagnostics& state, bool enabled);
Status<> set_capture_diagnostics_enabled(const std::shared_ptr<diag::CaptureDiagnostics>& capture, bool enabled);
Status<> set_capture_diagnostics_retention_days(const std::shared_ptr<diag::CaptureDiagnostics>& capture,
                                                const std::shared_ptr<AppDiagnostics>& app, std::uint64_t days);

// The canonical path of an open folder (as_written is the path it was opened by).
std::optional<std::string> canonical_folder_of(int dir_fd, const std::string& as_written);
// Component-wise: inner is outer or lies inside it.
bool is_same_or_inside(const std::filesystem::path& inner, const std::filesystem::path& outer);

void register_app_diagnostics_commands(CommandRegistry& registry);

}  // namespace tova
