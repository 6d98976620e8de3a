/*
 * Loads and unloads a model by sending one control request and then polling the server until its
 * reported state settles. load_model asks for the state first and sends a request only when the
 * model is neither loaded nor loading; for llama.cpp it goes through release_model beforehand.
 * release_model works on the residency check instead of the state query, because a sleeping model
 * reads as unloaded in the one and resident in the other. Answers are read for explicit members,
 * so acceptance by HTTP status alone does not confirm an unload. A failed exchange ends either
 * wait at once.
 */
#include "model_ocr/load_release.h"

#include <string>
#include <thread>
#include <utility>

#include "core/text_util.h"
#include "core/http_client.h"
#include "core/json_record.h"
#include "model_ocr/model_state.h"
#include "model_ocr/texts.h"

namespace tova::model_ocr {
namespace {

// ---- Request bodies ----

struct LoadReleaseOllamaOptions {
  std::uint32_t num_ctx = 0;
};
// Ollama loads and unloads through its generate endpoint: no prompt, and a keep-alive of -1 (keep
// the model) or 0 (drop it now).
struct LoadReleaseOllamaBody {
  std::string model;
  // Ollama streams its answer as several JSON documents unless told otherwise, and
  // load_release_post parses the answer as a single one.
  bool stream = false;
  std::int32_t keep_alive = 0;
  std::optional<LoadReleaseOllamaOptions> options;  // left out when no context size is set
};
// The body is the same for loading and unloading; the endpoint path alone tells llama.cpp which is
// meant.
struct LoadReleaseLlamaBody {
  std::string model;
};

const json::Record<LoadReleaseOllamaOptions>& describe(json::Tag<LoadReleaseOllamaOptions>) {
  static const auto& r = json::describe_record<LoadReleaseOllamaOptions>(
      "OllamaLoadOptions", [](auto& r) { r.field("num_ctx", &LoadReleaseOllamaOptions::num_ctx); });
  return r;
}
const json::Record<LoadReleaseOllamaBody>& describe(json::Tag<LoadReleaseOllamaBody>) {
  static const auto& r = json::describe_record<LoadReleaseOllamaBody>("OllamaModelControl", [](auto& r) {
    r.field("model", &LoadReleaseOllamaBody::model);
    r.field("stream", &LoadReleaseOllamaBody::stream);
    r.field("keep_alive", &LoadReleaseOllamaBody::keep_alive);
    r.field("options", &LoadReleaseOllamaBody::options).omit_empty();
  });
  return r;
}
const json::Record<LoadReleaseLlamaBody>& describe(json::Tag<LoadReleaseLlamaBody>) {
  static const auto& r = json::describe_record<LoadReleaseLlamaBody>(
      "LlamaCppModelControl", [](auto& r) { r.field("model", &LoadReleaseLlamaBody::model); });
  return r;
}

// ---- Answers: only an object has members; whether a key was given counts, null included ----

struct LoadReleaseLoadAnswer {
  std::optional<json::Value> error;
};
struct LoadReleaseUnloadAnswer {
  std::optional<json::Value> success;  // llama.cpp
  std::optional<json::Value> done;     // Ollama
  std::optional<json::Value> error;    // Ollama
};

// Storing the value as it stands keeps a JSON null distinct from an absent key: for {"error":
// null} `out` holds a null value, for {} it stays empty.
Status<> load_release_keep_given(const json::Value& v, std::optional<json::Value>& out) {
  out = v;
  return ok_status();
}

// Shared by both answers. An answer that is not an object, such as [], reads as if no key was
// given: a load then depends on the status code and the later polls, while an unload counts as
// unconfirmed.
template <typename T>
void load_release_answer_rules(json::Record<T>& r) {
  r.positional(false).repeated_keys(json::RepeatedKeys::LaterWins).other_values(json::OtherValues::StartValue);
}

const json::Record<LoadReleaseLoadAnswer>& describe(json::Tag<LoadReleaseLoadAnswer>) {
  static const auto& r = json::describe_record<LoadReleaseLoadAnswer>("ModelLoadAnswer", [](auto& r) {
    r.field("error", &LoadReleaseLoadAnswer::error).read_with(load_release_keep_given);
    load_release_answer_rules(r);
  });
  return r;
}
const json::Record<LoadReleaseUnloadAnswer>& describe(json::Tag<LoadReleaseUnloadAnswer>) {
  static const auto& r = json::describe_record<LoadReleaseUnloadAnswer>("ModelUnloadAnswer", [](auto& r) {
    r.field("success", &LoadReleaseUnloadAnswer::success).read_with(load_release_keep_given);
    r.field("done", &LoadReleaseUnloadAnswer::done).read_with(load_release_keep_given);
    r.field("error", &LoadReleaseUnloadAnswer::error).read_with(load_release_keep_given);
    load_release_answer_rules(r);
  });
  return r;
}

// ---- Exchanges ----

std::string load_release_body(RemoteBackend backend, std::string_view model, std::int32_t keep_alive,
                              std::optional<std::uint32_t> num_ctx) {
  // llama.cpp returns here, so `keep_alive` and `num_ctx` never reach its body.
  if (backend == RemoteBackend::LlamaCpp) return json::encode_text(LoadReleaseLlamaBody{std::string(model)});
  LoadReleaseOllamaBody body{std::string(model), false, keep_alive, std::nullopt};
  // A context size of 0 means none, and `options` is then left out entirely. With 8192 the body
  // ends in "options":{"num_ctx":8192}.
  if (num_ctx && *num_ctx != 0) body.options = LoadReleaseOllamaOptions{*num_ctx};
  return json::encode_text(body);
}

// label + " HTTP " + "404 Not Found"
std::string load_release_status_text(RemoteBackend backend, long status) {
  return std::string(backend_label(backend)) + std::string(kStatusHttp) + http_status_text(status);
}

// One POST with a JSON body; its answer body must be JSON, whatever the status.
struct LoadReleaseAnswer {
  long status = 0;
  json::Value body;
};
Result<LoadReleaseAnswer> load_release_post(const HttpClient& client, std::string url, std::string body,
                                            std::chrono::milliseconds limit, bool refuse_status_before_body,
                                            RemoteBackend backend) {
  HttpRequest request;
  request.method = HttpMethod::Post;
  request.url = std::move(url);
  request.json_body = std::move(body);
  request.time_limit = limit;
  TOVA_TRY(HttpResponse answer, client.fetch(request));
  // With the flag set, a 404 with an HTML page is reported as its status rather than as a JSON
  // decoding failure. The unload sets it; the load does not, so that the server's own `error`
  // member can reach the message.
  if (refuse_status_before_body && !http_status_is_success(answer.status))
    return err(load_release_status_text(backend, answer.status));
  auto parsed = json::parse(answer.body);
  if (!parsed) return err(describe_http_decode_failure(parsed.error().to_string()));
  return LoadReleaseAnswer{answer.status, std::move(parsed).value()};
}

Result<bool> load_release_resident(const HttpClient& client, RemoteBackend backend, const std::string& list_url,
                                   std::string_view model, std::chrono::milliseconds limit) {
  TOVA_TRY(json::Value list, fetch_json(client, list_url, limit));
  // For llama.cpp this can fail as well as answer, for instance while the model is loading, and
  // the failure is passed on instead of being read as "not resident".
  return check_model_residency(backend, list, model);
}

std::string_view load_release_load_path(RemoteBackend backend) {
  return backend == RemoteBackend::Ollama ? kOllamaGeneratePath : kLlamaCppLoadPath;
}
std::string_view load_release_unload_path(RemoteBackend backend) {
  return backend == RemoteBackend::Ollama ? kOllamaGeneratePath : kLlamaCppUnloadPath;
}

Status<> load_release_send_load(const HttpClient& client, RemoteBackend backend, std::string_view base,
                                std::string_view model, std::optional<std::uint32_t> num_ctx,
                                const ModelWaitTimings& timings) {
  TOVA_TRY(LoadReleaseAnswer answer,
           load_release_post(client, std::string(base) + std::string(load_release_load_path(backend)),
                             load_release_body(backend, model, -1, num_ctx), timings.load_request, false, backend));
  TOVA_TRY(LoadReleaseLoadAnswer read, json::decode<LoadReleaseLoadAnswer>(answer.body));
  // Both conditions are needed: a 200 answer that carries an `error` key is still a failure, even
  // if its value is null.
  if (http_status_is_success(answer.status) && !read.error) return ok_status();
  // The message holds the status and then the error as compact JSON, so a text error keeps its
  // quotes; without an `error` key the word null stands in its place.
  return err(load_release_status_text(backend, answer.status) + std::string(kDescriptionSeparator) +
             (read.error ? json::to_compact(*read.error) : std::string(kJsonNull)));
}

}  // namespace

Status<> load_model(const HttpClient& client, RemoteBackend backend, std::string_view base, std::string_view model,
                    std::optional<std::uint32_t> num_ctx, const ModelWaitTimings& timings) {
  TOVA_TRY(OcrModelState first, query_model_state(client, backend, base, model));
  if (first.state == kStateLoaded) return ok_status();
  // If the model is already loading, perhaps for another caller, no second request is sent and
  // this call just joins the wait below.
  if (first.state != kStateLoading) {
    // A llama.cpp router keeps a sleeping model resident; it is dropped so the load really starts.
    if (backend == RemoteBackend::LlamaCpp) TOVA_CHECK(release_model(client, backend, base, model, timings));
    TOVA_CHECK(load_release_send_load(client, backend, base, model, num_ctx, timings));
  }
  for (unsigned polls = 0;;) {
    // The bound counts queries, not time. With the defaults, 240 queries with a 250 ms pause after
    // each make 60 s of pauses, plus the time the queries take and the load request before them. A
    // bound of 0 times out without a single query.
    if (polls >= timings.load_polls) return err(std::string(kModelLoadTimedOut));
    ++polls;
    TOVA_TRY(OcrModelState now, query_model_state(client, backend, base, model));
    if (now.state == kStateLoaded) return ok_status();
    // The load request was accepted or a load was under way, so any state but loading now means
    // that it did not succeed. query_model_state reports llama.cpp's failed status as unloaded,
    // which ends the wait here.
    if (now.state != kStateLoading) return err(std::string(kModelFailedToLoad));
    std::this_thread::sleep_for(timings.poll_pause);
  }
}

Status<> release_model(const HttpClient& client, RemoteBackend backend, std::string_view base, std::string_view model,
                       const ModelWaitTimings& timings) {
  // This comes before any request, so a blank name is refused without contacting the server. Only
  // the test trims; the name is sent and compared as given.
  if (trim_white_space(model).empty()) return err(std::string(kNoModelSelected));
  const std::string list_url = std::string(base) + std::string(backend_model_list_path(backend));
  // The first list doubles as a check that the server is reachable and knows the model; for
  // llama.cpp an unlisted model is an error here, not a release.
  TOVA_TRY(bool resident, load_release_resident(client, backend, list_url, model, timings.release_first_list));
  if (!resident) return ok_status();

  // The keep-alive of 0 makes Ollama drop the model, and no context size is sent, since nothing is
  // to be loaded.
  TOVA_TRY(LoadReleaseAnswer answer,
           load_release_post(client, std::string(base) + std::string(load_release_unload_path(backend)),
                             load_release_body(backend, model, 0, std::nullopt), timings.unload_request, true, backend));
  TOVA_TRY(LoadReleaseUnloadAnswer read, json::decode<LoadReleaseUnloadAnswer>(answer.body));
  const json::Value yes(true);
  // An absent member is an empty optional and never equals `yes`, so silence is not confirmation.
  // For Ollama, {"done": true, "error": null} is refused too, because the key was given.
  const bool confirmed = backend == RemoteBackend::LlamaCpp ? read.success == yes : read.done == yes && !read.error;
  if (!confirmed) return err(std::string(kReleaseNotConfirmed));

  // A confirmed unload may still take time, so the list has the last word. The pause is skipped
  // after the last check: 20 checks make 19 pauses, 4.75 s by default, besides the requests. With
  // 0 checks the model is reported as still loaded.
  for (unsigned check = 0; check < timings.release_checks; ++check) {
    TOVA_TRY(bool still, load_release_resident(client, backend, list_url, model, timings.release_poll_list));
    if (!still) return ok_status();
    if (check + 1 < timings.release_checks) std::this_thread::sleep_for(timings.poll_pause);
  }
  return err(std::string(kModelStillLoaded));
}

}  // namespace tova::model_ocr
