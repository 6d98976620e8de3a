/*
 * Turns a command's start time and error text into one classified event and passes it to the
 * process-wide sink, which never waits.
 */
#include "app_diagnostics/command_failure.h"

#include <algorithm>

#include "app_diagnostics/app_diagnostics.h"

namespace tova {

std::uint64_t diagnostic_duration_ms(std::chrono::steady_clock::time_point start,
                                     std::chrono::steady_clock::time_point now) {
  // Without this, a negative difference would turn into a huge unsigned number and come out as the
  // seven-day cap.
  if (now < start) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
  return std::min<std::uint64_t>(static_cast<std::uint64_t>(ms), kMaxDiagnosticDurationMs);
}

void record_command_failure(AppDiagnosticOperation operation, std::string_view error_text,
                            std::chrono::steady_clock::time_point start) {
  AppDiagnosticInput input = classify_error_kind(operation, error_text);
  input.duration_ms = diagnostic_duration_ms(start);
  record_app_diagnostic_event(input);
}

}  // namespace tova
