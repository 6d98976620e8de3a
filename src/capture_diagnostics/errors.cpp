#include "capture_diagnostics/errors.h"

#include <fmt/format.h>

namespace tova::diag {

std::string_view to_word(CaptureDiagnosticsErrorCode code) {
  static constexpr std::string_view kWords[] = {"unavailable",    "busy",          "snapshot_expired",
                                                "invalid_request", "malformed_data", "io_failed",
                                                "export_failed",  "clear_partial", "shutting_down"};
  return kWords[static_cast<std::size_t>(code)];
}

json::Value capture_diagnostics_error_value(const CaptureDiagnosticsCommandError& e) {
  json::Object o;
  o.append("code", json::Value(std::string(to_word(e.code))));
  o.append("retryable", json::Value(e.retryable));
  if (e.os_error_code) o.append("osErrorCode", json::Value(*e.os_error_code));
  return json::Value(std::move(o));
}

std::string capture_diagnostics_error_json(const CaptureDiagnosticsCommandError& e) {
  return json::to_compact(capture_diagnostics_error_value(e));
}

}  // namespace tova::diag
