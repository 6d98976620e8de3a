// The capture diagnostics commands as plain functions (a null state means "not registered"), and
// their structured arguments.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture_diagnostics/capture_diagnostics.h"
#include "core/json.h"
#include "core/result.h"

namespace tova {
class StateRegistry;
class AppDiagnostics;
}

namespace tova::diag {

using CaptureCommandResult = Result<json::Value, CaptureDiagnosticsCommandError>;
using CaptureState = std::shared_ptr<CaptureDiagnostics>;

enum class CaptureSessionFilter : std::uint8_t { All, Attention, Unfinished };
const json::Enum<CaptureSessionFilter>& describe(json::Tag<CaptureSessionFilter>);
enum class CaptureRunScope : std::uint8_t { Current, All };
const json::Enum<CaptureRunScope>& describe(json::Tag<CaptureRunScope>);

// The `request` arguments: every key known, the optional ones may be missing or null, a repeated
// key and the positional form are refused.
struct ListCaptureDiagnosticSessionsRequest {
  std::string snapshot_id;
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
  CaptureSessionFilter filter = CaptureSessionFilter::All;
  CaptureRunScope run_scope = CaptureRunScope::All;
  std::optional<std::string> capture_id;
};
const json::Record<ListCaptureDiagnosticSessionsRequest>& describe(json::Tag<ListCaptureDiagnosticSessionsRequest>);

struct GetCaptureDiagnosticTimelineRequest {
  std::string snapshot_id;
  std::string session_key;
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
};
const json::Record<GetCaptureDiagnosticTimelineRequest>& describe(json::Tag<GetCaptureDiagnosticTimelineRequest>);

struct ExportCaptureDiagnosticsRequest {
  std::string snapshot_id;
  std::string destination_path;
  std::optional<std::string> session_key;
};
const json::Record<ExportCaptureDiagnosticsRequest>& describe(json::Tag<ExportCaptureDiagnosticsRequest>);

// A record as one item of a timeline page: the stored line's object.
json::Value capture_log_record_json(const CaptureLogRecord& record);

// Commands. `states` is where the services of other subsystems look for their state.
Result<json::Value> complete_capture_session(StateRegistry& states, const CaptureState& d, const std::string& capture_id,
                                             const std::string& renderer_instance_id);
CaptureCommandResult register_capture_diagnostics_renderer(StateRegistry& states, const CaptureState& d,
                                                           const std::string& renderer_instance_id,
                                                           const std::vector<std::string>& capture_ids);
CaptureCommandResult renew_capture_diagnostics_leases(StateRegistry& states, const CaptureState& d,
                                                      const std::string& renderer_instance_id,
                                                      const std::vector<std::string>& capture_ids);
json::Value log_capture_event(StateRegistry& states, const CaptureState& d, CaptureEvent event,
                              const std::optional<std::string>& renderer_instance_id);
json::Value get_capture_diagnostics_status(const CaptureState& d);
Result<json::Value> get_capture_log_path(const CaptureState& d);
CaptureCommandResult open_capture_diagnostics_folder(const CaptureState& d);
CaptureCommandResult clear_capture_diagnostics(const CaptureState& d);
CaptureCommandResult get_capture_diagnostics_overview(const CaptureState& d);
CaptureCommandResult list_capture_diagnostic_sessions(const CaptureState& d, const ListCaptureDiagnosticSessionsRequest& r);
CaptureCommandResult get_capture_diagnostic_timeline(const CaptureState& d, const GetCaptureDiagnosticTimelineRequest& r);
CaptureCommandResult export_capture_diagnostics(const CaptureState& d, const ExportCaptureDiagnosticsRequest& r);

// The capture log's switches: saved in the settings, then applied to the running log.
Status<> set_capture_diagnostics_enabled(const std::shared_ptr<CaptureDiagnostics>& capture, bool enabled);
Status<> set_capture_diagnostics_retention_days(const std::shared_ptr<CaptureDiagnostics>& capture,
                                                const std::shared_ptr<::tova::AppDiagnostics>& app, std::uint64_t days);

}  // namespace tova::diag
