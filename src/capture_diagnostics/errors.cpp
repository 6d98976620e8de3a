#include "capture_diagnostics/errors.h"

#include <fmt/format.h>

namespace tova::diag {

std::string_view to_word(CaptureDiagnosticsErrorCode code) {
  static constexpr std::string_view kWords[] = {"unavailable",    "busy",          "snapshot_expired",
                                                "invalid_request", "malformed_data", "io_failed",
                                                "export_failed",  "clear_partial", "shutting_down"};
  return kWords[static_cast<std::size_t>(code)];
}

std::string capture_diagnostics_error_json(const CaptureDiagnosticsCommandError& e) {
  std::string out = fmt::format("{{\"code\":\"{}\",\"retryable\":{}", to_word(e.code), e.retryable ? "true" : "false");
  if (e.os_error_code) out += fmt::format(",\"osErrorCode\":{}", *e.os_error_code);
  out += '}';
  return out;
}

}  // namespace tova::diag
