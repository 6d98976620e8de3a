// Loading and releasing against the fake model server with short pauses and limits: the exchanges
// each path makes (paths, bodies, their key order), the bounded waits, and every error form.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/http_client.h"
#include "support/fake_model_server.h"
#include "model_ocr/load_release.h"

namespace tova::model_ocr {
namespace {

using namespace std::chrono_literals;
using LrClock = std::chrono::steady_clock;
using LrLines = std::vector<std::string>;
using testing::FakeAnswer;

constexpr RemoteBackend kLrOllama = RemoteBackend::Ollama;
constexpr RemoteBackend kLrLlama = RemoteBackend::LlamaCpp;

// Ollama's running models: "m" resident or not.
FakeAnswer lr_ollama_ps(bool resident) {
  return FakeAnswer::json(200, resident ? R"({"models":[{"name":"other"},{"name":"m","model":"m"}]})" : R"({"models":[]})");
}
// llama.cpp's model list with "m" in the given status.
FakeAnswer lr_llama_models(const std::string& status) {
  return FakeAnswer::json(200, R"({"data":[{"id":"m","status":{"value":")" + status + R"("}}]})");
}

constexpr const char* kLrOllamaLoad = R"(POST /api/generate {"model":"m","stream":false,"keep_alive":-1})";
constexpr const char* kLrOllamaUnload = R"(POST /api/generate {"model":"m","stream":false,"keep_alive":0})";
constexpr const char* kLrLlamaLoad = R"(POST /models/load {"model":"m"})";
constexpr const char* kLrLlamaUnload = R"(POST /models/unload {"model":"m"})";

// A path through a load or a release: the model list answers it gets, in order, the exchanges it
// makes and its outcome.
struct LrPathCase {
  const char* name;
  RemoteBackend backend;
  std::vector<FakeAnswer> lists;
  LrLines expected;
  const char* result = "<ok>";
};

class LoadReleaseTest : public testing::FakeServerTest {
 protected:
  // "<ok>" or the error text.
  std::string load(RemoteBackend backend, std::optional<std::uint32_t> num_ctx = std::nullopt, std::string model = "m") {
    auto r = load_model(*client_, backend, server_->base_url(), model, num_ctx, timings_);
    return r ? "<ok>" : r.error();
  }
  std::string release(RemoteBackend backend, std::string model = "m") {
    auto r = release_model(*client_, backend, server_->base_url(), model, timings_);
    return r ? "<ok>" : r.error();
  }
  LrLines sent() { return fresh_request_lines(); }

  // Each case uses up exactly its queue of list answers; a request past it gets an answer that
  // fails loudly.
  template <typename Step>
  void run_paths(const std::vector<LrPathCase>& cases, Step step) {
    for (const auto& c : cases) {
      const char* path = c.backend == kLrOllama ? "/api/ps" : "/v1/models";
      for (const auto& answer : c.lists) server_->queue_answer("GET", path, answer);
      server_->set_answer("GET", path, FakeAnswer::json(500, "{}"));
      EXPECT_EQ(step(c.backend), c.result) << c.name;
      EXPECT_EQ(sent(), c.expected) << c.name;
    }
  }

  ModelWaitTimings timings_{.poll_pause = 30ms,
                            .load_polls = 3,
                            .release_checks = 3,
                            .load_request = 300ms,
                            .unload_request = 300ms,
                            .release_first_list = 300ms,
                            .release_poll_list = 300ms};
};

TEST(ModelWaitTimingsTest, DefaultsAreTheServersBounds) {
  const ModelWaitTimings t;
  EXPECT_EQ(t.poll_pause, 250ms);
  EXPECT_EQ(t.load_polls, 240u);
  EXPECT_EQ(t.release_checks, 20u);
  EXPECT_EQ(t.load_request, 120s);
  EXPECT_EQ(t.unload_request, 30s);
  EXPECT_EQ(t.release_first_list, 5s);
  EXPECT_EQ(t.release_poll_list, 2s);
}

TEST_F(LoadReleaseTest, OllamaLoadBodyCarriesTheContextSizeLast) {
  struct Case {
    std::optional<std::uint32_t> num_ctx;
    const char* body;
  } cases[] = {
      {std::nullopt, R"({"model":"m","stream":false,"keep_alive":-1})"},
      {0u, R"({"model":"m","stream":false,"keep_alive":-1})"},
      {8192u, R"({"model":"m","stream":false,"keep_alive":-1,"options":{"num_ctx":8192}})"},
      {4294967295u, R"({"model":"m","stream":false,"keep_alive":-1,"options":{"num_ctx":4294967295}})"},
  };
  server_->set_answer("POST", "/api/generate", FakeAnswer::json(200, R"({"model":"m","done":true})"));
  server_->set_answer("GET", "/api/ps", lr_ollama_ps(true));
  for (const auto& c : cases) {
    server_->queue_answer("GET", "/api/ps", lr_ollama_ps(false));
    EXPECT_EQ(load(kLrOllama, c.num_ctx), "<ok>");
    EXPECT_EQ(sent(), (LrLines{"GET /api/ps", std::string("POST /api/generate ") + c.body, "GET /api/ps"}));
  }
  const auto post = server_->requests()[1];
  EXPECT_EQ(post.header("Content-Type"), "application/json");
}

TEST_F(LoadReleaseTest, LoadPaths) {
  const std::vector<LrPathCase> cases = {
      {"ollama loaded already", kLrOllama, {lr_ollama_ps(true)}, {"GET /api/ps"}},
      {"llama loaded already", kLrLlama, {lr_llama_models("loaded")}, {"GET /v1/models"}},
      // A server without a router lists no status: what it serves counts as loaded.
      {"llama without router", kLrLlama, {FakeAnswer::json(200, R"({"data":[{"id":"m"}]})")}, {"GET /v1/models"}},
      {"loading already: polls only", kLrLlama,
       {lr_llama_models("loading"), lr_llama_models("loading"), lr_llama_models("loading"), lr_llama_models("loaded")},
       {"GET /v1/models", "GET /v1/models", "GET /v1/models", "GET /v1/models"}},
      // The release's list check finds "unloaded": nothing is unloaded, and numCtx is not sent.
      {"llama unloaded", kLrLlama, {lr_llama_models("unloaded"), lr_llama_models("unloaded"), lr_llama_models("loaded")},
       {"GET /v1/models", "GET /v1/models", kLrLlamaLoad, "GET /v1/models"}},
      {"llama failed: loaded without an unload", kLrLlama,
       {lr_llama_models("failed"), lr_llama_models("failed"), lr_llama_models("loading"), lr_llama_models("loaded")},
       {"GET /v1/models", "GET /v1/models", kLrLlamaLoad, "GET /v1/models", "GET /v1/models"}},
      // A sleeping model is resident: unloaded and waited for first, then loaded.
      {"llama sleeping", kLrLlama,
       {lr_llama_models("sleeping"), lr_llama_models("sleeping"), lr_llama_models("sleeping"), lr_llama_models("unloaded"),
        lr_llama_models("loaded")},
       {"GET /v1/models", "GET /v1/models", kLrLlamaUnload, "GET /v1/models", "GET /v1/models", kLrLlamaLoad,
        "GET /v1/models"}},
      {"llama status the check refuses", kLrLlama, {lr_llama_models("stopping"), lr_llama_models("stopping")},
       {"GET /v1/models", "GET /v1/models"}, "LLAMA_ROUTER_REQUIRED"},
      {"ollama unloaded after the load", kLrOllama, {lr_ollama_ps(false), lr_ollama_ps(false)},
       {"GET /api/ps", R"(POST /api/generate {"model":"m","stream":false,"keep_alive":-1,"options":{"num_ctx":4096}})",
        "GET /api/ps"},
       "Model failed to load; check the service log"},
      {"llama gone after the load", kLrLlama,
       {lr_llama_models("unloaded"), lr_llama_models("unloaded"), FakeAnswer::json(200, R"({"data":[]})")},
       {"GET /v1/models", "GET /v1/models", kLrLlamaLoad, "GET /v1/models"}, "Model is no longer available on this server"},
      // Three polls, each "loading": the bound is reached.
      {"still loading", kLrLlama,
       {lr_llama_models("loading"), lr_llama_models("loading"), lr_llama_models("loading"), lr_llama_models("loading")},
       {"GET /v1/models", "GET /v1/models", "GET /v1/models", "GET /v1/models"},
       "Model load timed out; check the service log"},
      {"state query refused", kLrOllama, {FakeAnswer::json(200, R"({"models":null})")}, {"GET /api/ps"},
       "Invalid Ollama model status"},
  };
  server_->set_answer("POST", "/models/load", FakeAnswer::json(200, R"({"success":true})"));
  server_->set_answer("POST", "/models/unload", FakeAnswer::json(200, R"({"success":true})"));
  server_->set_answer("POST", "/api/generate", FakeAnswer::json(200, R"({"done":true})"));
  run_paths(cases, [&](RemoteBackend backend) { return load(backend, 4096u); });
}

TEST_F(LoadReleaseTest, PollsPauseBetweenStateQueries) {
  timings_.poll_pause = 60ms;
  for (int i = 0; i < 3; ++i) server_->queue_answer("GET", "/v1/models", lr_llama_models("loading"));
  server_->set_answer("GET", "/v1/models", lr_llama_models("loaded"));
  // The first query and two polls say "loading"; the third poll says "loaded": two pauses.
  const auto start = LrClock::now();
  EXPECT_EQ(load(kLrLlama), "<ok>");
  EXPECT_GE(LrClock::now() - start, 120ms);
  EXPECT_EQ(sent().size(), 4u);
}

// An answer to the load or unload request and the outcome it gives.
struct LrAnswerCase {
  RemoteBackend backend;
  FakeAnswer answer;
  const char* expected;
};

TEST_F(LoadReleaseTest, LoadAnswerErrorForms) {
  const LrAnswerCase cases[] = {
      {kLrOllama, FakeAnswer::json(404, R"({"error":"model \"m\" not found"})"),
       R"(Ollama HTTP 404 Not Found: "model \"m\" not found")"},
      {kLrOllama, FakeAnswer::json(200, R"({"error":{"code": 7, "text":"no"}})"), R"(Ollama HTTP 200 OK: {"code":7,"text":"no"})"},
      // A given `error` counts even when it is null.
      {kLrOllama, FakeAnswer::json(200, R"({"error":null})"), "Ollama HTTP 200 OK: null"},
      {kLrOllama, FakeAnswer::json(500, "{}"), "Ollama HTTP 500 Internal Server Error: null"},
      {kLrOllama, FakeAnswer::json(500, "[\"error\"]"), "Ollama HTTP 500 Internal Server Error: null"},
      {kLrOllama, FakeAnswer::json(500, "upstream failed"), "error decoding response body: expected value at line 1 column 1"},
      {kLrOllama, FakeAnswer::json(200, ""), "error decoding response body: EOF while parsing a value at line 1 column 0"},
      {kLrLlama, FakeAnswer::json(299, R"({"error":"x"})"), R"(llama.cpp HTTP 299 <unknown status code>: "x")"},
      {kLrLlama, FakeAnswer::json(400, R"({"error":{"message":"bad"}})"), R"(llama.cpp HTTP 400 Bad Request: {"message":"bad"})"},
      {kLrLlama, FakeAnswer::json(302, R"({})"), R"(llama.cpp HTTP 302 Found: null)"},
  };
  for (const auto& c : cases) {
    const bool ollama = c.backend == kLrOllama;
    server_->set_answer("GET", ollama ? "/api/ps" : "/v1/models", ollama ? lr_ollama_ps(false) : lr_llama_models("unloaded"));
    server_->set_answer("POST", ollama ? "/api/generate" : "/models/load", c.answer);
    EXPECT_EQ(load(c.backend), c.expected);
    // Nothing follows the failed load request.
    const LrLines lines = sent();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), ollama ? kLrOllamaLoad : kLrLlamaLoad) << c.expected;
  }
}

TEST_F(LoadReleaseTest, LoadRequestTimeLimit) {
  server_->set_answer("GET", "/api/ps", lr_ollama_ps(false));
  server_->set_answer("POST", "/api/generate", FakeAnswer{.hang = true});
  EXPECT_EQ(load(kLrOllama), "error sending request for url (" + server_->base_url() + "/api/generate): operation timed out");
  EXPECT_EQ(sent(), (LrLines{"GET /api/ps", kLrOllamaLoad}));
}

TEST_F(LoadReleaseTest, ReleasePaths) {
  const std::vector<LrPathCase> cases = {
      {"ollama not resident", kLrOllama, {lr_ollama_ps(false)}, {"GET /api/ps"}},
      {"llama unloaded", kLrLlama, {lr_llama_models("unloaded")}, {"GET /v1/models"}},
      {"llama failed", kLrLlama, {lr_llama_models("failed")}, {"GET /v1/models"}},
      {"ollama resident", kLrOllama, {lr_ollama_ps(true), lr_ollama_ps(true), lr_ollama_ps(false)},
       {"GET /api/ps", kLrOllamaUnload, "GET /api/ps", "GET /api/ps"}},
      {"llama sleeping", kLrLlama, {lr_llama_models("sleeping"), lr_llama_models("unloaded")},
       {"GET /v1/models", kLrLlamaUnload, "GET /v1/models"}},
      {"llama loaded", kLrLlama, {lr_llama_models("loaded"), lr_llama_models("loaded"), lr_llama_models("failed")},
       {"GET /v1/models", kLrLlamaUnload, "GET /v1/models", "GET /v1/models"}},
      {"still resident after every check", kLrOllama,
       {lr_ollama_ps(true), lr_ollama_ps(true), lr_ollama_ps(true), lr_ollama_ps(true)},
       {"GET /api/ps", kLrOllamaUnload, "GET /api/ps", "GET /api/ps", "GET /api/ps"}, "MODEL_STILL_LOADED"},
      {"loading", kLrLlama, {lr_llama_models("loading")}, {"GET /v1/models"}, "MODEL_LOADING"},
      {"loading while waited for", kLrLlama, {lr_llama_models("loaded"), lr_llama_models("loading")},
       {"GET /v1/models", kLrLlamaUnload, "GET /v1/models"}, "MODEL_LOADING"},
      {"no router", kLrLlama, {FakeAnswer::json(200, R"({"data":[{"id":"m","status":"loaded"}]})")}, {"GET /v1/models"},
       "LLAMA_ROUTER_REQUIRED"},
      {"model gone", kLrLlama, {FakeAnswer::json(200, R"({"data":[{"id":"M"}]})")}, {"GET /v1/models"},
       "Model is no longer available on this server"},
      {"no model list", kLrOllama, {FakeAnswer::json(200, R"({"running":[]})")}, {"GET /api/ps"}, "Invalid Ollama model status"},
  };
  server_->set_answer("POST", "/models/unload", FakeAnswer::json(200, R"({"success":true})"));
  server_->set_answer("POST", "/api/generate", FakeAnswer::json(200, R"({"done":true,"done_reason":"unload"})"));
  run_paths(cases, [&](RemoteBackend backend) { return release(backend); });
}

TEST_F(LoadReleaseTest, ReleaseNamesAreSentAsGiven) {
  for (const char* blank : {"", "   ", "\t\n", "\u3000"}) {
    EXPECT_EQ(release(kLrOllama, blank), "No model selected");
    EXPECT_EQ(release(kLrLlama, blank), "No model selected");
  }
  EXPECT_EQ(sent(), LrLines{});
  server_->queue_answer("GET", "/api/ps", FakeAnswer::json(200, R"({"models":[{"name":" m "}]})"));
  server_->set_answer("GET", "/api/ps", lr_ollama_ps(false));
  server_->set_answer("POST", "/api/generate", FakeAnswer::json(200, R"({"done":true})"));
  EXPECT_EQ(release(kLrOllama, " m "), "<ok>");
  EXPECT_EQ(sent(), (LrLines{"GET /api/ps", R"(POST /api/generate {"model":" m ","stream":false,"keep_alive":0})",
                           "GET /api/ps"}));
}

TEST_F(LoadReleaseTest, UnloadAnswerErrorForms) {
  const LrAnswerCase cases[] = {
      {kLrLlama, FakeAnswer::json(200, R"({"success":false})"), "The server did not confirm model release"},
      {kLrLlama, FakeAnswer::json(200, R"({})"), "The server did not confirm model release"},
      {kLrLlama, FakeAnswer::json(200, R"({"success":"true"})"), "The server did not confirm model release"},
      {kLrLlama, FakeAnswer::json(200, R"([true])"), "The server did not confirm model release"},
      {kLrOllama, FakeAnswer::json(200, R"({"done":true,"error":"busy"})"), "The server did not confirm model release"},
      {kLrOllama, FakeAnswer::json(200, R"({"done":true,"error":null})"), "The server did not confirm model release"},
      {kLrOllama, FakeAnswer::json(200, R"({"done":false})"), "The server did not confirm model release"},
      {kLrOllama, FakeAnswer::json(200, R"({"success":true})"), "The server did not confirm model release"},
      {kLrOllama, FakeAnswer::json(500, R"({"error":"x"})"), "Ollama HTTP 500 Internal Server Error"},
      // The status decides before the body is looked at.
      {kLrLlama, FakeAnswer::json(404, "not json"), "llama.cpp HTTP 404 Not Found"},
      {kLrLlama, FakeAnswer::json(200, "not json"), "error decoding response body: expected value at line 1 column 2"},
      {kLrLlama, FakeAnswer{.hang = true}, "operation timed out"},
  };
  for (const auto& c : cases) {
    const bool ollama = c.backend == kLrOllama;
    const char* path = ollama ? "/api/ps" : "/v1/models";
    server_->set_answer("GET", path, ollama ? lr_ollama_ps(true) : lr_llama_models("loaded"));
    server_->set_answer("POST", ollama ? "/api/generate" : "/models/unload", c.answer);
    const std::string result = release(c.backend);
    if (std::string_view(c.expected) == "operation timed out")
      EXPECT_EQ(result, "error sending request for url (" + server_->base_url() + "/models/unload): operation timed out");
    else
      EXPECT_EQ(result, c.expected);
    EXPECT_EQ(sent(), (LrLines{std::string("GET ") + path, ollama ? kLrOllamaUnload : kLrLlamaUnload})) << c.expected;
  }
}

TEST_F(LoadReleaseTest, ReleaseListFailuresAreTheClientsDescriptions) {
  const std::string list = server_->base_url() + "/api/ps";
  server_->set_answer("GET", "/api/ps", FakeAnswer::json(404, "{}"));
  EXPECT_EQ(release(kLrOllama), "HTTP status client error (404 Not Found) for url (" + list + ")");
  server_->set_answer("GET", "/api/ps", FakeAnswer::json(200, "{"));
  EXPECT_EQ(release(kLrOllama), "error decoding response body: EOF while parsing an object at line 1 column 1");
  server_->set_answer("GET", "/api/ps", FakeAnswer{.hang = true});
  EXPECT_EQ(release(kLrOllama), "error sending request for url (" + list + "): operation timed out");
  EXPECT_EQ(sent(), (LrLines{"GET /api/ps", "GET /api/ps", "GET /api/ps"}));

  // A poll under its own limit.
  timings_.release_poll_list = 100ms;
  server_->queue_answer("GET", "/api/ps", lr_ollama_ps(true));
  server_->set_answer("POST", "/api/generate", FakeAnswer::json(200, R"({"done":true})"));
  server_->set_answer("GET", "/api/ps", FakeAnswer::json(503, "{}"));
  EXPECT_EQ(release(kLrOllama), "HTTP status server error (503 Service Unavailable) for url (" + list + ")");
  EXPECT_EQ(sent(), (LrLines{"GET /api/ps", kLrOllamaUnload, "GET /api/ps"}));
}

}  // namespace
}  // namespace tova::model_ocr
