// The one application diagnostic event a failed command records: the operation, what the error
// text classifies as, and the duration since the command's start. Never a path or content: the
// text is only classified, not stored.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "app_services/error_classification.h"
#include "core/result.h"

namespace tova {

// Milliseconds since `start` on the monotonic clock, capped at seven days; 0 when the reading is
// earlier than the start.
std::uint64_t diagnostic_duration_ms(std::chrono::steady_clock::time_point start,
                                     std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

void record_command_failure(AppDiagnosticOperation operation, std::string_view error_text,
                            std::chrono::steady_clock::time_point start);

// The failure path of a command started at `start`: records its one event, then gives the text back
// as the command's error.
struct CommandFailure {
  AppDiagnosticOperation operation;
  std::chrono::steady_clock::time_point start;
  Err<std::string> operator()(std::string text) const {
    record_command_failure(operation, text, start);
    return err(std::move(text));
  }
};

}  // namespace tova
