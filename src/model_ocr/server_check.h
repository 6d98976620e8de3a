// Whether a model server answers at a host of the settings, and which models it offers: the name
// as the server lists it, the architecture family when the server tells it, and for a llama.cpp
// server that serves exactly one model the path of its file. Only asks; changes nothing.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace tova {
class HttpClient;
}

namespace tova::model_ocr {

struct ModelServerEntry {
  std::string name;
  std::optional<std::string> family;      // written as null when the server names none
  std::optional<std::string> model_path;  // llama.cpp with one model only; null otherwise
};
const json::Record<ModelServerEntry>& describe(json::Tag<ModelServerEntry>);

// The time limits of the check's two requests, each covering the answer body.
struct ServerCheckLimits {
  std::chrono::milliseconds model_list{5000};
  std::chrono::milliseconds properties{2000};
};

// The check for an engine text and a host text: the entries in the server's list order, or the
// error text of the first refusal (engine, host, connection, status, body).
Result<std::vector<ModelServerEntry>> probe_model_server(const HttpClient& client, std::string_view engine,
                                                         std::string_view host, const ServerCheckLimits& limits = {});

}  // namespace tova::model_ocr
