// The llama.cpp server: its program and model preset, checked and kept in "llama-service.json" in
// the configuration folder, and its start for a loopback host with the router options (the preset,
// one model at a time, no automatic loading, no idle sleep), its cache in "llama-server-cache" and
// its output appended to "llama-service.log".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json_record.h"
#include "core/result.h"

namespace tova::model_ocr {

struct ServiceProcessRegistry;

struct LlamaServiceConfig {
  std::string executable;  // absolute path of the server program
  std::string preset;      // absolute path of the model preset (.ini)
  bool operator==(const LlamaServiceConfig&) const = default;
};
const json::Record<LlamaServiceConfig>& describe(json::Tag<LlamaServiceConfig>);

// Whether a line of the preset sets load-on-startup to 1, on, yes or true (any case); sections
// and comments are not read, so a commented-out line does not count.
bool preset_autoloads(std::string_view text);

// The program must exist, be absolute and be named llama, llama.exe, llama-server or
// llama-server.exe (any case); the preset must be an existing absolute ".ini" file, UTF-8, that
// loads no model at start.
Status<> validate_llama_service_config(const LlamaServiceConfig& config);

// Checks and saves the configuration (written whole, then moved into place).
Status<> configure_llama_service(const LlamaServiceConfig& config);

// The configuration's file text: the two keys, two-space indentation, no final line feed.
std::string llama_service_config_text(const LlamaServiceConfig& config);

Result<std::uint32_t> start_llama_cpp_service(std::string_view host, ServiceProcessRegistry& registry);

}  // namespace tova::model_ocr
