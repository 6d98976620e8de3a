#include "capture_diagnostics/errors.h"

#include "core/json_record.h"

namespace tova::diag {

namespace {

constexpr std::string_view kErrorCodeWords[] = {"unavailable",     "busy",           "snapshot_expired",
                                                "invalid_request", "malformed_data", "io_failed",
                                                "export_failed",   "clear_partial",  "shutting_down"};

}  // namespace

std::string_view to_word(CaptureDiagnosticsErrorCode code) {
  return kErrorCodeWords[static_cast<std::size_t>(code)];
}

const json::Enum<CaptureDiagnosticsErrorCode>& describe(json::Tag<CaptureDiagnosticsErrorCode>) {
  using C = CaptureDiagnosticsErrorCode;
  static const auto& e = json::describe_enum<C>(json::numbered_variants<C>(kErrorCodeWords));
  return e;
}

const json::Record<CaptureDiagnosticsCommandError>& describe(json::Tag<CaptureDiagnosticsCommandError>) {
  using E = CaptureDiagnosticsCommandError;
  static const auto& r = json::describe_record<E>("CaptureDiagnosticsCommandError", [](auto& r) {
    r.field("code", &E::code).required();
    r.field("retryable", &E::retryable).required();
    r.field("osErrorCode", &E::os_error_code).omit_empty();
    r.field("refusal", &E::refusal).omit_empty();
  });
  return r;
}

json::Value capture_diagnostics_error_value(const CaptureDiagnosticsCommandError& e) { return json::encode(e); }

std::string capture_diagnostics_error_json(const CaptureDiagnosticsCommandError& e) { return json::encode_text(e); }

}  // namespace tova::diag
