// The commands that start, stop and watch local model servers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "model_ocr/service_stop.h"

namespace tova {
class CommandRegistry;
}

namespace tova::model_ocr {

// What a test hands the service commands as managed state in place of the real program
// candidates and the stop's waits; without it the commands use those.
struct ModelServiceOverrides {
  std::optional<std::vector<std::string>> ollama_candidates;
  ServiceStopOptions stop;
};

void register_model_service_commands(CommandRegistry& registry);

}  // namespace tova::model_ocr
