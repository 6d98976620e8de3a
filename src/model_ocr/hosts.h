// The model server a command talks to: the engine text that selects its kind, the label its
// messages use, and the host text of the settings turned into a checked origin and the base
// address that endpoint paths are appended to. Pure functions: no network access, no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app_config/url.h"
#include "core/result.h"

namespace tova::model_ocr {

enum class RemoteBackend { Ollama, LlamaCpp };

// "ollama" or "llama_cpp", byte for byte; anything else (other case, spaces, empty) is refused
// with "Unsupported remote OCR backend: " and the engine text as given.
Result<RemoteBackend> parse_remote_backend(std::string_view engine);

// "Ollama" or "llama.cpp".
std::string_view backend_label(RemoteBackend backend);
// The port a local server of this kind listens on when the host names none: 11434 or 8080.
std::uint16_t backend_default_local_port(RemoteBackend backend);
// Streamed recognition: "/api/generate" or "/v1/chat/completions".
std::string_view backend_generate_path(RemoteBackend backend);
// The list of models the state query and the residency check read: "/api/ps" or "/v1/models".
std::string_view backend_model_list_path(RemoteBackend backend);

// Checks a host text of the settings and gives it as a URL with the path "/": http or https, a
// bare origin (no credentials, path, query or fragment, not even empty ones), a port from 1 to
// 65535, and for a plain http loopback host that writes no port, the backend's default local port.
Result<Url> normalize_backend_host(std::string_view host, RemoteBackend backend);

// Whether the host text itself writes a port ("http://h:80" does, "http://h" and "http://h:" do
// not), read from the text before any parsing, since the parser drops a default port.
bool host_names_explicit_port(std::string_view host);

// The normalised host as text without any trailing "/" ("http://127.0.0.1:11434"), so that an
// endpoint path is appended directly.
Result<std::string> resolve_backend_base(std::string_view host, RemoteBackend backend);

}  // namespace tova::model_ocr
