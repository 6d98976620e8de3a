// The command bodies of the application error log and of its switch, callable
// without the dispatcher (tests, other subsystems).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app_diagnostics/app_diagnostics.h"
#include "core/json.h"
#include "core/result.h"

namespace tova {

// The `event` argument of record_app_diagnostic: an object with the seven known keys (any other key
// fails), or an array of 2 to 7 values in key order; null means absent.
Result<AppDiagnosticInput> decode_app_diagnostic_input(const json::Value& value);

json::Value app_diagnostics_status_json(AppDiagnostics& state);
Result<json::Value> get_app_diagnostics_events(AppDiagnostics& state, std::optional<std::uint64_t> limit);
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
