#include "model_ocr/server_check.h"

#include <utility>

#include "core/http_client.h"
#include "core/json_record.h"
#include "model_ocr/hosts.h"
#include "model_ocr/texts.h"

namespace tova::model_ocr {

const json::Record<ModelServerEntry>& describe(json::Tag<ModelServerEntry>) {
  static const auto& r = json::describe_record<ModelServerEntry>("ModelServerEntry", [](auto& r) {
    r.field("name", &ModelServerEntry::name).required();
    r.field("family", &ModelServerEntry::family);
    r.field("model_path", &ModelServerEntry::model_path);
  });
  return r;
}

namespace {

// The answers the check reads. Keys they do not declare are skipped; a declared key given twice
// refuses the whole answer (the records' default rule over the parser's noted repeats).
struct ServerCheckOllamaModel {
  std::string name;
  std::optional<json::Value> details;
};
struct ServerCheckOllamaTags {
  std::optional<std::vector<ServerCheckOllamaModel>> models;  // absent or null: no models
};
struct ServerCheckOpenAiModel {
  std::string id;
  std::optional<json::Value> meta;
};
struct ServerCheckOpenAiModels {
  std::optional<std::vector<ServerCheckOpenAiModel>> data;  // absent or null: no models
};
// The llama.cpp properties: only an object counts, and nothing in it can refuse it.
struct ServerCheckProps {
  std::optional<json::Value> model_alias;
  std::optional<json::Value> model_path;
};

const json::Record<ServerCheckOllamaModel>& describe(json::Tag<ServerCheckOllamaModel>) {
  static const auto& r = json::describe_record<ServerCheckOllamaModel>("OllamaModel", [](auto& r) {
    r.field("name", &ServerCheckOllamaModel::name).required();
    r.field("details", &ServerCheckOllamaModel::details);
  });
  return r;
}
const json::Record<ServerCheckOllamaTags>& describe(json::Tag<ServerCheckOllamaTags>) {
  static const auto& r = json::describe_record<ServerCheckOllamaTags>(
      "OllamaTagsResponse", [](auto& r) { r.field("models", &ServerCheckOllamaTags::models); });
  return r;
}
const json::Record<ServerCheckOpenAiModel>& describe(json::Tag<ServerCheckOpenAiModel>) {
  static const auto& r = json::describe_record<ServerCheckOpenAiModel>("OpenAiModel", [](auto& r) {
    r.field("id", &ServerCheckOpenAiModel::id).required();
    r.field("meta", &ServerCheckOpenAiModel::meta);
  });
  return r;
}
const json::Record<ServerCheckOpenAiModels>& describe(json::Tag<ServerCheckOpenAiModels>) {
  static const auto& r = json::describe_record<ServerCheckOpenAiModels>(
      "OpenAiModelsResponse", [](auto& r) { r.field("data", &ServerCheckOpenAiModels::data); });
  return r;
}
const json::Record<ServerCheckProps>& describe(json::Tag<ServerCheckProps>) {
  static const auto& r = json::describe_record<ServerCheckProps>("LlamaCppProps", [](auto& r) {
    r.field("model_alias", &ServerCheckProps::model_alias);
    r.field("model_path", &ServerCheckProps::model_path);
    r.positional(false).repeated_keys(json::RepeatedKeys::LaterWins).other_values(json::OtherValues::StartValue);
  });
  return r;
}

std::optional<std::string> server_check_string(const json::Value* v) {
  if (v && v->is_string()) return v->as_string();
  return std::nullopt;
}

std::optional<std::string> server_check_string(const std::optional<json::Value>& v) {
  return server_check_string(v ? &*v : nullptr);
}

// "general.architecture" decides whenever it is present, even when it is not a string.
std::optional<std::string> server_check_llama_family(const std::optional<json::Value>& meta) {
  if (!meta || !meta->is_object()) return std::nullopt;
  if (const json::Value* general = meta->get(kMetaGeneralArchitecture)) return server_check_string(general);
  return server_check_string(meta->get(kMetaArchitecture));
}

// The properties of a server with one model; any failure leaves them empty, never fails the check.
ServerCheckProps server_check_props(const HttpClient& client, const std::string& base, const ServerCheckLimits& limits) {
  HttpRequest request;
  request.url = base + std::string(kLlamaCppPropsPath);
  request.time_limit = limits.properties;
  auto answer = client.fetch(request);
  if (!answer || !http_status_is_success(answer->status)) return {};
  auto props = json::decode_text<ServerCheckProps>(answer->body);
  return props ? std::move(props).value() : ServerCheckProps{};
}

std::vector<ModelServerEntry> server_check_llama_entries(const HttpClient& client, const std::string& base,
                                                         std::vector<ServerCheckOpenAiModel> models,
                                                         const ServerCheckLimits& limits) {
  ServerCheckProps props;
  if (models.size() == 1) props = server_check_props(client, base, limits);
  const std::optional<std::string> alias = server_check_string(props.model_alias);
  std::vector<ModelServerEntry> entries;
  entries.reserve(models.size());
  for (auto& model : models) {
    ModelServerEntry entry;
    entry.family = server_check_llama_family(model.meta);
    if (!alias || *alias == model.id) entry.model_path = server_check_string(props.model_path);
    entry.name = std::move(model.id);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<ModelServerEntry> server_check_ollama_entries(std::vector<ServerCheckOllamaModel> models) {
  std::vector<ModelServerEntry> entries;
  entries.reserve(models.size());
  for (auto& model : models) {
    ModelServerEntry entry;
    entry.name = std::move(model.name);
    if (model.details && model.details->is_object()) entry.family = server_check_string(model.details->get("family"));
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace

Result<std::vector<ModelServerEntry>> probe_model_server(const HttpClient& client, std::string_view engine,
                                                         std::string_view host, const ServerCheckLimits& limits) {
  TOVA_TRY(const RemoteBackend backend, parse_remote_backend(engine));
  TOVA_TRY(const std::string base, resolve_backend_base(host, backend));
  const std::string_view label = backend_label(backend);
  const bool ollama = backend == RemoteBackend::Ollama;

  HttpRequest request;
  request.url = base + std::string(ollama ? kOllamaTagsPath : kLlamaCppModelsPath);
  request.time_limit = limits.model_list;
  auto answer = client.exchange(request);
  if (!answer) {
    const HttpFailure& failure = answer.error();
    // A body cut off or too long is passed on as the client words it; a failure before the answer
    // came is one to connect.
    if (failure.answer_started || failure.body_too_large) return err(describe_http_failure(failure));
    return err(std::string(kFailedToConnectStart) + std::string(label) + std::string(kDescriptionSeparator) +
               describe_http_failure(failure));
  }
  if (!http_status_is_success(answer->status))
    return err(std::string(label) + std::string(kStatusHttp) + http_status_text(answer->status));

  if (ollama) {
    TOVA_TRY(ServerCheckOllamaTags tags, json::decode_text<ServerCheckOllamaTags>(answer->body));
    return server_check_ollama_entries(std::move(tags.models).value_or(std::vector<ServerCheckOllamaModel>{}));
  }
  TOVA_TRY(ServerCheckOpenAiModels list, json::decode_text<ServerCheckOpenAiModels>(answer->body));
  return server_check_llama_entries(client, base, std::move(list.data).value_or(std::vector<ServerCheckOpenAiModel>{}),
                                    limits);
}

}  // namespace tova::model_ocr
