// The one structured error of the capture diagnostics commands: a code from a closed vocabulary,
// whether trying again later can succeed, the operating system's error number when the failure
// came from it, and for an export refused for its target, what the target is.
#pragma once

#include "core/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tova::diag {

enum class CaptureDiagnosticsErrorCode : std::uint8_t {
  Unavailable,
  Busy,
  SnapshotExpired,
  InvalidRequest,
  MalformedData,
  IoFailed,
  ExportFailed,
  ClearPartial,
  ShuttingDown,
};

std::string_view to_word(CaptureDiagnosticsErrorCode code);
const json::Enum<CaptureDiagnosticsErrorCode>& describe(json::Tag<CaptureDiagnosticsErrorCode>);

struct CaptureDiagnosticsCommandError {
  CaptureDiagnosticsErrorCode code = CaptureDiagnosticsErrorCode::Unavailable;
  bool retryable = true;
  std::optional<std::int32_t> os_error_code;
  // What the program found in the way, as a code the window words: an export's target that is no
  // regular file (non_regular_target_code's code), or "system_opener_missing".
  std::optional<std::string> refusal;

  bool operator==(const CaptureDiagnosticsCommandError&) const = default;

  static CaptureDiagnosticsCommandError unavailable() { return {CaptureDiagnosticsErrorCode::Unavailable, true, {}, {}}; }
  static CaptureDiagnosticsCommandError busy() { return {CaptureDiagnosticsErrorCode::Busy, true, {}, {}}; }
  static CaptureDiagnosticsCommandError snapshot_expired() {
    return {CaptureDiagnosticsErrorCode::SnapshotExpired, true, {}, {}};
  }
  static CaptureDiagnosticsCommandError invalid_request() {
    return {CaptureDiagnosticsErrorCode::InvalidRequest, false, {}, {}};
  }
  static CaptureDiagnosticsCommandError malformed_data() {
    return {CaptureDiagnosticsErrorCode::MalformedData, false, {}, {}};
  }
  static CaptureDiagnosticsCommandError shutting_down() {
    return {CaptureDiagnosticsErrorCode::ShuttingDown, false, {}, {}};
  }
  static CaptureDiagnosticsCommandError io_failed(std::optional<int> os_code, bool retryable = true) {
    return {CaptureDiagnosticsErrorCode::IoFailed, retryable, os_code, {}};
  }
  // The log folder could not be shown: no program to open folders is installed.
  static CaptureDiagnosticsCommandError opener_missing() {
    return {CaptureDiagnosticsErrorCode::IoFailed, true, {}, "system_opener_missing"};
  }
  static CaptureDiagnosticsCommandError export_failed(std::optional<int> os_code, bool retryable) {
    return {CaptureDiagnosticsErrorCode::ExportFailed, retryable, os_code, {}};
  }
  // The destination is a folder, link, device, FIFO or socket: found by the program, so without an
  // error number; `code` says which.
  static CaptureDiagnosticsCommandError export_target_refused(std::string code) {
    return {CaptureDiagnosticsErrorCode::ExportFailed, false, {}, std::move(code)};
  }
  static CaptureDiagnosticsCommandError clear_partial(std::optional<int> os_code) {
    return {CaptureDiagnosticsErrorCode::ClearPartial, true, os_code, {}};
  }
};
// {"code":...,"retryable":...[,"osErrorCode":N][,"refusal":...]}
const json::Record<CaptureDiagnosticsCommandError>& describe(json::Tag<CaptureDiagnosticsCommandError>);

// The error as compact JSON text: what the command gives to the UI.
std::string capture_diagnostics_error_json(const CaptureDiagnosticsCommandError& error);
// The same object as the command's structured error.
json::Value capture_diagnostics_error_value(const CaptureDiagnosticsCommandError& error);

}  // namespace tova::diag
