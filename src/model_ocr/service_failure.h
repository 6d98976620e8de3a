// Whether the server this program last started for a target has ended, and how: the start
// commands answer as soon as the process exists, so a server that dies a moment later is only
// seen here. Reads the service registry and never changes it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json_record.h"
#include "core/result.h"

namespace tova::model_ocr {

struct ServiceProcessRegistry;

struct ServiceStartFailure {
  std::string detail;    // "exit status: 1", "signal: 9 (SIGKILL)"
  std::string log_path;  // the engine's log in the configuration folder
  bool operator==(const ServiceStartFailure&) const = default;
};
const json::Record<ServiceStartFailure>& describe(json::Tag<ServiceStartFailure>);

// None while the recorded process runs or when none is recorded for the target.
Result<std::optional<ServiceStartFailure>> get_model_service_start_failure(std::string_view engine, std::string_view host,
                                                                           ServiceProcessRegistry& registry);

}  // namespace tova::model_ocr
