// Starting a local Ollama server for a loopback host: the first Ollama program found is started
// as "ollama serve" bound to the host, its output appended to "ollama-service.log", and recorded in
// the service registry; the process id is answered at once, before the server is ready.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tova::model_ocr {

struct ServiceProcessRegistry;

// Where the program is looked for, in order: /usr/local/bin/ollama, /usr/bin/ollama,
// ~/.local/bin/ollama (when the home folder is known), then "ollama" on PATH.
std::vector<std::string> default_ollama_candidates();

// `candidates`: paths (skipped when nothing is there) and bare names (looked up on PATH).
Result<std::uint32_t> start_ollama_service(std::string_view host, const std::vector<std::string>& candidates,
                                           ServiceProcessRegistry& registry);

}  // namespace tova::model_ocr
