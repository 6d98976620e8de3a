/*
 * Fetches a server's model list and reads from it whether one model is in memory. fetch_json does
 * the exchange and parsing; query_model_state turns the list into a state for display and waiting,
 * while check_model_residency answers whether memory is still held. For Ollama the first builds on
 * the second, but for llama.cpp they read the same status text differently, so a change to one set
 * of status values must be weighed against the other.
 */
#include "model_ocr/model_state.h"

#include "core/http_client.h"
#include "core/json_record.h"
#include "model_ocr/texts.h"

namespace tova::model_ocr {
namespace {

constexpr std::chrono::milliseconds kModelListTimeLimit{5000};

// A member used only when it is text; anything else counts as absent.
const std::string* model_list_text(const json::Value& element, std::string_view key) {
  const json::Value* v = element.get(key);
  // The pointer refers into `element`, so it is valid only as long as the parsed answer lives.
  return v && v->is_string() ? &v->as_string() : nullptr;
}

// The first object of llama.cpp's `data` whose `id` is the model, byte for byte.
Result<const json::Value*> find_llama_cpp_model(const json::Value& answer, std::string_view model) {
  // A missing list and an unlisted model give the same error. The pointer returned on success
  // points into `answer`, which the caller must keep alive.
  const json::Value* data = answer.get("data");
  if (data && data->is_array()) {
    for (const auto& element : data->as_array()) {
      if (!element.is_object()) continue;
      const std::string* id = model_list_text(element, "id");
      if (id && *id == model) return &element;
    }
  }
  return err(std::string(kModelNoLongerAvailable));
}

// The text inside the element's `status` object, when there is one.
const std::string* llama_cpp_status_value(const json::Value& element) {
  const json::Value* status = element.get("status");
  if (!status || !status->is_object()) return nullptr;
  return model_list_text(*status, "value");
}

}  // namespace

const json::Record<OcrModelState>& describe(json::Tag<OcrModelState>) {
  static const auto& r = json::describe_record<OcrModelState>("OcrModelState", [](auto& r) {
    r.field("state", &OcrModelState::state).required();
    r.field("can_manage", &OcrModelState::can_manage).required();
  });
  return r;
}

Result<json::Value> fetch_json(const HttpClient& client, std::string url, std::chrono::milliseconds time_limit) {
  HttpRequest request;
  request.method = HttpMethod::Get;
  request.url = std::move(url);
  request.time_limit = time_limit;
  auto response = client.fetch(request);
  if (!response) return err(std::move(response).error());
  // Other statuses outside the success range, such as 304, go on to the parser and fail there if
  // the body is not JSON. The message takes the address from `request`, since `url` was moved into
  // it.
  if (response->status >= 400 && response->status <= 599)
    return err(describe_http_status_failure(response->status, request.url));
  auto parsed = json::parse(response->body);
  if (!parsed) return err(describe_http_decode_failure(parsed.error().to_string()));
  return std::move(parsed).value();
}

Result<bool> check_model_residency(RemoteBackend backend, const json::Value& answer, std::string_view model) {
  if (backend == RemoteBackend::Ollama) {
    const json::Value* models = answer.get("models");
    // A missing list is an error, while an empty one is a valid answer meaning that nothing is
    // loaded.
    if (!models || !models->is_array()) return err(std::string(kInvalidOllamaModelStatus));
    for (const auto& element : models->as_array()) {
      if (!element.is_object()) continue;
      const std::string* name = model_list_text(element, "name");
      const std::string* tag = model_list_text(element, "model");
      // Either member may carry the name, and the match is exact: "a" does not match "a:latest".
      if ((name && *name == model) || (tag && *tag == model)) return true;
    }
    return false;
  }
  auto element = find_llama_cpp_model(answer, model);
  if (!element) return err(std::move(element).error());
  const std::string* value = llama_cpp_status_value(*element.value());
  if (value) {
    // A sleeping model counts as resident here, which is why load_model can find it unloaded and
    // still have it released.
    if (*value == kStateLoaded || *value == kStatusSleeping) return true;
    if (*value == kStateUnloaded || *value == kStatusFailed) return false;
    // Loading is neither yes nor no, so it is an error: a caller waiting for a release must not
    // take it for success. An absent or unknown status falls through to the router error.
    if (*value == kStateLoading) return err(std::string(kModelLoading));
  }
  return err(std::string(kLlamaRouterRequired));
}

Result<OcrModelState> query_model_state(const HttpClient& client, RemoteBackend backend, std::string_view base,
                                        std::string_view model) {
  auto answer = fetch_json(client, std::string(base) + std::string(backend_model_list_path(backend)), kModelListTimeLimit);
  if (!answer) return err(std::move(answer).error());
  if (backend == RemoteBackend::Ollama) {
    auto resident = check_model_residency(backend, answer.value(), model);
    if (!resident) return err(std::move(resident).error());
    return OcrModelState{std::string(resident.value() ? kStateLoaded : kStateUnloaded), true};
  }
  // `element` points into `answer`, so `answer` must outlive the status reads below.
  auto element = find_llama_cpp_model(answer.value(), model);
  if (!element) return err(std::move(element).error());
  const std::string* value = llama_cpp_status_value(*element.value());
  // A server that does not load models on request lists no status: what it serves is loaded.
  if (!value) return OcrModelState{std::string(kStateLoaded), false};
  if (*value == kStateLoaded) return OcrModelState{std::string(kStateLoaded), true};
  if (*value == kStateLoading) return OcrModelState{std::string(kStateLoading), true};
  // Everything else ends up here, sleeping, failed and unknown statuses included, so the state
  // stays one of three texts. The model can be managed, since the server lists a status for it.
  return OcrModelState{std::string(kStateUnloaded), true};
}

}  // namespace tova::model_ocr
