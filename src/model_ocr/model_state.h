// Whether one model is resident on one model server: the state query the recognition, the load
// and the state command share, and the residency check the query and the release read.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "model_ocr/hosts.h"

namespace tova {
class HttpClient;
}

namespace tova::model_ocr {

struct OcrModelState {
  std::string state;  // "loaded", "loading" or "unloaded"
  bool can_manage = false;
};
const json::Record<OcrModelState>& describe(json::Tag<OcrModelState>);

// One GET of the backend's model list under a 5 s limit; `base` is resolve_backend_base's text.
// A failed exchange, a 400 to 599 status or a body that is not JSON fails with the client's own
// description.
Result<OcrModelState> query_model_state(const HttpClient& client, RemoteBackend backend, std::string_view base,
                                        std::string_view model);

// Reads an already parsed model list answer: true when the model holds memory on the server.
Result<bool> check_model_residency(RemoteBackend backend, const json::Value& answer, std::string_view model);

// GET of base + path under `time_limit`, read whole and parsed as JSON; the failures are the
// client's own descriptions (shared by the state query, the release polls and the server check).
Result<json::Value> fetch_json(const HttpClient& client, std::string url, std::chrono::milliseconds time_limit);

}  // namespace tova::model_ocr
