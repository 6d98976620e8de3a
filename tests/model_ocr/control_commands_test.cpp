// The model control commands through the dispatcher against the fake model server: their reply
// shapes, the shell's refusal of bad arguments before anything is sent, the waits kept off the
// runtime's workers, and once through the application itself (`tovaline bridge`, scratch home).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commands/command_dispatcher.h"
#include "model_ocr/http_client.h"
#include "core/http_client.h"
#include "core/runtime.h"
#include "model_ocr/control_commands.h"
#include "support/fake_model_server.h"
#include "support/app_home.h"
#include "support/bridge_session.h"
#include "support/dispatch.h"

namespace tova::model_ocr {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeModelServer;
using CcLines = std::vector<std::string>;

// The parse result is dereferenced without a check, so an argument text has to be valid JSON once
// its host is filled in.
json::Value cc_args(const std::string& text) { return *json::parse(text); }

// "ok: " + the reply's compact JSON, or "error: " + its text.
std::string cc_outcome(const CommandResult& r) {
  // A command that returns nothing to show comes out as "ok: null", which is what a successful
  // load or release gives below.
  return r ? "ok: " + json::to_compact(r.value()) : "error: " + r.error().text();
}

// Runs the commands in this process, with the server and HTTP client taken from the base fixture.
// Requests are real HTTP, so a test can check both the reply and the exact request lines that led
// to it.
class ModelControlCommandsTest : public testing::FakeServerTest {
 protected:
  // The base SetUp has to run first, because client_ is read right after it. Client and commands
  // are both in place before the first Dispatcher is built over them.
  void SetUp() override {
    FakeServerTest::SetUp();
    states_.manage(std::make_shared<OcrHttpClient>(OcrHttpClient{client_}));
    // Short pauses and bounds: three polls in each wait, half a second for any request.
    const ModelWaitTimings timings{10ms, 3, 3, 500ms, 500ms, 500ms, 500ms};
    // These bounds also decide how long the failure cases last: a request that is never answered
    // gives up after 500ms, well inside the 10s that the tests wait for a reply.
    register_model_control_commands(registry_, timings, ServerCheckLimits{500ms, 500ms});
  }

  // The arguments with this server's host, from a JSON text holding `HOST`.
  json::Value args(std::string text) const {
    // The quotes are part of the replacement, so HOST stands bare in the JSON: {"host":HOST}
    // becomes {"host":"<base url>"}. The search restarts from the beginning each time and ends
    // because the URL itself does not contain HOST. A text with a literal host passes through
    // unchanged.
    const std::string host = "\"" + server_->base_url() + "\"";
    for (std::size_t at; (at = text.find("HOST")) != std::string::npos;) text.replace(at, 4, host);
    return cc_args(text);
  }
  // Builds a new dispatcher for the call, but over the shared registry, states and runtime, and
  // blocks until the reply or the 10s limit. Returning text lets success and failure be compared
  // with one expected string.
  std::string call(const std::string& name, const std::string& arguments) {
    Dispatcher dispatcher(registry_, states_, runtime_);
    return cc_outcome(tova::testing::call_and_wait(dispatcher, name, CallBody(args(arguments)), {}, 10s));
  }
  // Gives only the lines that came in since the previous call of this helper, so a test can check
  // one command at a time. request_lines() on the server, in contrast, covers the whole test.
  CcLines sent() { return fresh_request_lines(); }

  // Members are destroyed in reverse order of declaration, so the registry and the states outlive
  // the runtime that runs the commands. Keep runtime_ last.
  CommandRegistry registry_;
  StateRegistry states_;
  // One worker: a command that held it while waiting would hold up every other call.
  Runtime runtime_{1};
};

// For Ollama, being listed in /api/ps means loaded, and an entry matches by its "model" even when
// its "name" differs. For llama.cpp an entry without a status counts as loaded but not manageable;
// one with a status is manageable, and "sleeping" is reported as unloaded. A model missing from
// the llama.cpp list is an error, while for Ollama it is just unloaded. The unknown argument
// "extra" is ignored.
TEST_F(ModelControlCommandsTest, ModelStateReplies) {
  struct Case {
    const char* arguments;
    // The only path the query may ask for; it is compared with the request log after the call.
    const char* list_path;
    const char* list;
    const char* expected;
  } cases[] = {
      {R"({"engine":"ollama","host":HOST,"model":"m"})", "/api/ps", R"({"models":[{"name":"x","model":"m"}]})",
       R"(ok: {"state":"loaded","can_manage":true})"},
      {R"({"engine":"ollama","host":HOST,"model":"m"})", "/api/ps", R"({"models":[]})",
       R"(ok: {"state":"unloaded","can_manage":true})"},
      {R"({"engine":"llama_cpp","host":HOST,"model":"m"})", "/v1/models", R"({"data":[{"id":"m"}]})",
       R"(ok: {"state":"loaded","can_manage":false})"},
      {R"({"engine":"llama_cpp","host":HOST,"model":"m"})", "/v1/models",
       R"({"data":[{"id":"m","status":{"value":"loading"}}]})", R"(ok: {"state":"loading","can_manage":true})"},
      {R"({"engine":"llama_cpp","host":HOST,"model":"m","extra":1})", "/v1/models",
       R"({"data":[{"id":"m","status":{"value":"sleeping"}}]})", R"(ok: {"state":"unloaded","can_manage":true})"},
      {R"({"engine":"llama_cpp","host":HOST,"model":"m"})", "/v1/models", R"({"data":[]})",
       "error: Model is no longer available on this server"},
  };
  for (const auto& c : cases) {
    // Replaces the standing answer left by the previous case, since several cases share a path.
    server_->set_answer("GET", c.list_path, FakeAnswer::json(200, c.list));
    EXPECT_EQ(call("get_ocr_model_state", c.arguments), c.expected) << c.list;
    // Exactly one line is expected: reading the state must not load anything or ask a second
    // endpoint. Reading the lines here also clears them for the next case.
    EXPECT_EQ(sent(), CcLines{std::string("GET ") + c.list_path}) << c.list;
  }
}

// Refused arguments: the shell's or the command's own text, and nothing reaches the server.
TEST_F(ModelControlCommandsTest, BadArgumentsSendNothing) {
  // The engine is compared exactly, so "Ollama", "llama.cpp", an empty name and one with a leading
  // space are all refused, and the text repeats the name as given. A model of blanks only counts
  // as none selected. A missing key, a null and a wrong type each have their own message, and
  // those messages are part of what callers see.
  struct Case {
    const char* command;
    const char* arguments;
    const char* expected;
  } cases[] = {
      {"get_ocr_model_state", R"({"engine":"Ollama","host":HOST,"model":"m"})",
       "error: Unsupported remote OCR backend: Ollama"},
      {"load_ocr_model", R"({"engine":"llama.cpp","host":HOST,"model":"m"})",
       "error: Unsupported remote OCR backend: llama.cpp"},
      {"release_ocr_model", R"({"engine":"","host":HOST,"model":"m"})", "error: Unsupported remote OCR backend: "},
      {"check_model_server", R"({"engine":" ollama","host":HOST})", "error: Unsupported remote OCR backend:  ollama"},
      {"get_ocr_model_state", R"({"engine":"ollama","host":"http://localhost:11434/api","model":"m"})",
       "error: The Ollama host must be an origin without credentials or a path"},
      {"load_ocr_model", R"({"engine":"llama_cpp","host":"http://localhost:0","model":"m"})",
       "error: The llama.cpp port must be between 1 and 65535"},
      {"release_ocr_model", R"({"engine":"ollama","host":"localhost:11434","model":"m"})",
       "error: The Ollama host must use HTTP or HTTPS"},
      {"check_model_server", R"({"engine":"llama_cpp","host":"http://user@localhost"})",
       "error: The llama.cpp host must be an origin without credentials or a path"},
      {"release_ocr_model", R"({"engine":"ollama","host":HOST,"model":" \t "})", "error: No model selected"},
      {"release_ocr_model", R"({"engine":"llama_cpp","host":HOST,"model":""})", "error: No model selected"},
      {"get_ocr_model_state", R"({"engine":"ollama","host":HOST})",
       "error: invalid args `model` for command `get_ocr_model_state`: command get_ocr_model_state missing required key "
       "model"},
      {"check_model_server", R"({"host":HOST})",
       "error: invalid args `engine` for command `check_model_server`: command check_model_server missing required key "
       "engine"},
      {"release_ocr_model", R"({"engine":"ollama","host":7,"model":"m"})",
       "error: invalid args `host` for command `release_ocr_model`: invalid type: integer `7`, expected a string"},
      {"load_ocr_model", R"({"engine":"ollama","host":HOST,"model":null})",
       "error: invalid args `model` for command `load_ocr_model`: invalid type: null, expected a string"},
      // A numCtx that is not a whole number fitting 32 unsigned bits refuses the call.
      {"load_ocr_model", R"({"engine":"ollama","host":HOST,"model":"m","numCtx":-1})",
       "error: invalid args `numCtx` for command `load_ocr_model`: invalid value: integer `-1`, expected u32"},
      {"load_ocr_model", R"({"engine":"ollama","host":HOST,"model":"m","numCtx":4294967296})",
       "error: invalid args `numCtx` for command `load_ocr_model`: invalid value: integer `4294967296`, expected u32"},
      {"load_ocr_model", R"({"engine":"ollama","host":HOST,"model":"m","numCtx":2048.0})",
       "error: invalid args `numCtx` for command `load_ocr_model`: invalid type: floating point `2048.0`, expected u32"},
      {"load_ocr_model", R"({"engine":"ollama","host":HOST,"model":"m","numCtx":"2048"})",
       "error: invalid args `numCtx` for command `load_ocr_model`: invalid type: string \"2048\", expected u32"},
      // The arguments are all decoded before the engine is looked at.
      {"load_ocr_model", R"({"engine":"nope","host":HOST,"model":"m","numCtx":true})",
       "error: invalid args `numCtx` for command `load_ocr_model`: invalid type: boolean `true`, expected u32"},
  };
  // The cases that pass HOST point at a live server, so a command that checked its arguments too
  // late would really reach it and show up in the log.
  for (const auto& c : cases) EXPECT_EQ(call(c.command, c.arguments), c.expected) << c.arguments;
  // Checked once over the whole test, not per case: a request sent by any of the calls above would
  // still be in this list.
  EXPECT_EQ(server_->request_lines(), CcLines{});
}

// An absent numCtx, a null and a zero all leave "options" out of the request; only a positive size
// adds it.
TEST_F(ModelControlCommandsTest, LoadSendsTheContextSizeOnlyWhenSet) {
  struct Case {
    const char* num_ctx;  // the member as written in the call, empty for none
    // The whole body as sent, compared as text, so the order of the keys matters too.
    const char* body;
  } cases[] = {
      {"", R"({"model":"m","stream":false,"keep_alive":-1})"},
      {R"(,"numCtx":null)", R"({"model":"m","stream":false,"keep_alive":-1})"},
      {R"(,"numCtx":0)", R"({"model":"m","stream":false,"keep_alive":-1})"},
      {R"(,"numCtx":16384)", R"({"model":"m","stream":false,"keep_alive":-1,"options":{"num_ctx":16384}})"},
  };
  // The load request is confirmed by "done":true, after which the command asks /api/ps again to
  // see the model there.
  server_->set_answer("POST", "/api/generate", FakeAnswer::json(200, R"({"done":true})"));
  server_->set_answer("GET", "/api/ps", FakeAnswer::json(200, R"({"models":[{"name":"m"}]})"));
  for (const auto& c : cases) {
    // A queued answer is used once and before the standing one. So the first check of each case
    // finds no model, and the check after the load request gets the standing answer that lists it.
    server_->queue_answer("GET", "/api/ps", FakeAnswer::json(200, R"({"models":[]})"));
    // num_ctx brings its own leading comma, so the pieces join into valid JSON: with
    // ,"numCtx":16384 the text ends in "model":"m","numCtx":16384}. An empty string adds nothing.
    EXPECT_EQ(call("load_ocr_model", std::string(R"({"engine":"ollama","host":HOST,"model":"m")") + c.num_ctx + "}"),
              "ok: null");
    // One check before the load and one after. The negative keep_alive asks Ollama to keep the
    // model resident without an idle limit.
    EXPECT_EQ(sent(), (CcLines{"GET /api/ps", std::string("POST /api/generate ") + c.body, "GET /api/ps"}));
  }
  // llama.cpp never gets it.
  server_->queue_answer("GET", "/v1/models", FakeAnswer::json(200, R"({"data":[{"id":"m","status":{"value":"unloaded"}}]})"));
  // Two list requests come before the load request, so two "unloaded" answers are queued. With
  // only one, the second request would already get the standing "loaded" answer.
  server_->queue_answer("GET", "/v1/models", FakeAnswer::json(200, R"({"data":[{"id":"m","status":{"value":"unloaded"}}]})"));
  server_->set_answer("GET", "/v1/models", FakeAnswer::json(200, R"({"data":[{"id":"m","status":{"value":"loaded"}}]})"));
  server_->set_answer("POST", "/models/load", FakeAnswer::json(200, R"({"success":true})"));
  EXPECT_EQ(call("load_ocr_model", R"({"engine":"llama_cpp","host":HOST,"model":"m","numCtx":16384})"), "ok: null");
  // The body holds the model alone although the call gave numCtx 16384.
  EXPECT_EQ(sent(), (CcLines{"GET /v1/models", "GET /v1/models", R"(POST /models/load {"model":"m"})", "GET /v1/models"}));
}

// Both waits are bounded by a count of polls, three here with 10ms between them, and each ends
// with its own error when the count runs out.
TEST_F(ModelControlCommandsTest, WaitsEndAtTheirBounds) {
  // Every poll says "loading": the first query and three polls.
  server_->set_answer("GET", "/v1/models", FakeAnswer::json(200, R"({"data":[{"id":"m","status":{"value":"loading"}}]})"));
  EXPECT_EQ(call("load_ocr_model", R"({"engine":"llama_cpp","host":HOST,"model":"m"})"),
            "error: Model load timed out; check the service log");
  // There is no POST among the four lines: a model that is already loading is waited for and not
  // asked to load again.
  EXPECT_EQ(sent(), CcLines(4, "GET /v1/models"));

  // The model stays resident after a confirmed unload: the first check and three more.
  server_->set_answer("GET", "/api/ps", FakeAnswer::json(200, R"({"models":[{"name":"m"}]})"));
  // The server confirms the unload, yet /api/ps goes on listing the model. The command must
  // believe the list and not the confirmation.
  server_->set_answer("POST", "/api/generate", FakeAnswer::json(200, R"({"done":true})"));
  EXPECT_EQ(call("release_ocr_model", R"({"engine":"ollama","host":HOST,"model":"m"})"), "error: MODEL_STILL_LOADED");
  // A keep_alive of 0 is how Ollama is told to unload a model at once.
  EXPECT_EQ(sent(), (CcLines{"GET /api/ps", R"(POST /api/generate {"model":"m","stream":false,"keep_alive":0})",
                             "GET /api/ps", "GET /api/ps", "GET /api/ps"}));

  // A confirmed unload that the next check sees through.
  server_->queue_answer("GET", "/api/ps", FakeAnswer::json(200, R"({"models":[{"name":"m"}]})"));
  // Changing the standing answer leaves the queued one in place. The first check therefore still
  // finds the model, and the one after the unload request finds an empty list.
  server_->set_answer("GET", "/api/ps", FakeAnswer::json(200, R"({"models":[]})"));
  EXPECT_EQ(call("release_ocr_model", R"({"engine":"ollama","host":HOST,"model":"m"})"), "ok: null");
  // A check, the unload request and one more check: the wait stops at the first poll that no
  // longer lists the model instead of using up all three.
  EXPECT_EQ(sent().size(), 3u);
}

// The reply has the same three members for both engines, with null where the server gave nothing.
// Ollama's family comes from "details" and its path is null; for llama.cpp the family comes from
// the model's "meta" and the path from a second request to /props.
TEST_F(ModelControlCommandsTest, ServerCheckReplies) {
  server_->set_answer("GET", "/api/tags",
                      FakeAnswer::json(200, R"({"models":[{"name":"glm-ocr:latest","details":{"family":"glm4"}},{"name":"b"}]})"));
  EXPECT_EQ(call("check_model_server", R"({"engine":"ollama","host":HOST})"),
            R"(ok: [{"name":"glm-ocr:latest","family":"glm4","model_path":null},{"name":"b","family":null,"model_path":null}])");
  server_->set_answer("GET", "/v1/models", FakeAnswer::json(200, R"({"data":[{"id":"m","meta":{"general.architecture":"qwen2vl"}}]})"));
  server_->set_answer("GET", "/props", FakeAnswer::json(200, R"({"model_alias":"m","model_path":"/models/m.gguf"})"));
  EXPECT_EQ(call("check_model_server", R"({"engine":"llama_cpp","host":HOST})"),
            R"(ok: [{"name":"m","family":"qwen2vl","model_path":"/models/m.gguf"}])");
  // An empty list is a successful check, not an error, and there is no model left to ask /props
  // about.
  server_->set_answer("GET", "/v1/models", FakeAnswer::json(200, R"({"data":[]})"));
  EXPECT_EQ(call("check_model_server", R"({"engine":"llama_cpp","host":HOST})"), "ok: []");
  // A status other than success becomes an error naming the engine and the HTTP status; the body
  // "{}" plays no part in the text.
  server_->set_answer("GET", "/v1/models", FakeAnswer::json(401, "{}"));
  EXPECT_EQ(call("check_model_server", R"({"engine":"llama_cpp","host":HOST})"), "error: llama.cpp HTTP 401 Unauthorized");
  // The five requests of the four calls above. /props appears once, after the only llama.cpp list
  // that held a model.
  EXPECT_EQ(sent(), (CcLines{"GET /api/tags", "GET /v1/models", "GET /props", "GET /v1/models", "GET /v1/models"}));
}

// A command waiting on its server holds no runtime worker: with a single worker, a second call
// answers while the first still waits.
TEST_F(ModelControlCommandsTest, WaitsLeaveTheWorkerFree) {
  // With no model resident the load goes on to its POST, and that is the request that hangs.
  server_->set_answer("GET", "/api/ps", FakeAnswer::json(200, R"({"models":[]})"));
  server_->set_answer("POST", "/api/generate", FakeAnswer{.hang = true});
  server_->set_answer("GET", "/api/tags", FakeAnswer::json(200, R"({"models":[]})"));
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> order;
  // Starts a command without waiting for its reply, unlike call(), so that two can be in progress
  // together. The replies land in `order` as they arrive.
  auto dispatch = [&](const std::string& name, const std::string& arguments) {
    Invocation inv;
    inv.name = name;
    inv.body = args(arguments);
    inv.caller.webview_label = "main";
    // The name is captured by value because the reply can run after this lambda has returned, when
    // the string it was passed is gone. The mutex, condition variable and list are captured by
    // reference and belong to the test body.
    inv.reply = [&, name](CommandResult r) {
      std::lock_guard lock(m);
      order.push_back(name + " " + cc_outcome(r));
      cv.notify_all();
    };
    // This dispatcher is destroyed when the lambda returns, while the load is still waiting; the
    // reply has to arrive without it.
    Dispatcher dispatcher(registry_, states_, runtime_);
    ASSERT_TRUE(dispatcher.dispatch_ipc_command(std::move(inv)));
  };
  dispatch("load_ocr_model", R"({"engine":"ollama","host":HOST,"model":"m"})");
  // The two requests are the /api/ps check and the hanging POST. Without this wait the second
  // command could start before the first is really stuck, and the order would prove nothing.
  ASSERT_TRUE(server_->wait_for_requests(2, 5s));  // the load request hangs now
  dispatch("check_model_server", R"({"engine":"ollama","host":HOST})");
  std::unique_lock lock(m);
  // The predicate is tested before sleeping, so replies that came in before the lock was taken are
  // not missed.
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return order.size() == 2; }));
  // The check was started second but answers first. The load ends later, when its 500ms request
  // limit runs out. Had it held the only worker, the two entries would be the other way round.
  EXPECT_EQ(order, (std::vector<std::string>{
                       "check_model_server ok: []",
                       "load_ocr_model error: error sending request for url (" + server_->base_url() +
                           "/api/generate): operation timed out"}));
}

// The four commands bound by the application itself, with the real pauses and limits.
class ModelControlBridgeTest : public tova::testing::AppHomeTest {};

// The steps share one scripted server and one running application, so they depend on their order:
// each takes the next /api/ps answer in the queue.
TEST_F(ModelControlBridgeTest, CommandsThroughTheApplication) {
  std::string error;
  auto server = FakeModelServer::start(error);
  ASSERT_TRUE(server) << error;
  const std::string host = server->base_url();
  auto call_args = [&](const std::string& text) {
    // Replaces the first HOST only, which is enough because each step has exactly one. A text
    // without it would make replace() throw.
    std::string s = text;
    s.replace(s.find("HOST"), 4, "\"" + host + "\"");
    return cc_args(s);
  };
  // Here the family is given under "architecture" instead of "general.architecture", and /props
  // below has no "model_alias"; both are accepted.
  server->set_answer("GET", "/v1/models", FakeAnswer::json(200, R"({"data":[{"id":"m","meta":{"architecture":"x"}}]})"));
  server->set_answer("GET", "/props", FakeAnswer::json(200, R"({"model_path":"/m.gguf"})"));
  // Five /api/ps requests are planned. The state query and the load's first check get the two
  // empty lists, the load's second check and the release's first check get the two lists with the
  // model, and the release's last check gets the standing empty list.
  server->queue_answer("GET", "/api/ps", FakeAnswer::json(200, R"({"models":[]})"));
  server->queue_answer("GET", "/api/ps", FakeAnswer::json(200, R"({"models":[]})"));
  server->queue_answer("GET", "/api/ps", FakeAnswer::json(200, R"({"models":[{"name":"m"}]})"));
  server->queue_answer("GET", "/api/ps", FakeAnswer::json(200, R"({"models":[{"name":"m"}]})"));
  server->set_answer("GET", "/api/ps", FakeAnswer::json(200, R"({"models":[]})"));
  server->set_answer("POST", "/api/generate", FakeAnswer::json(200, R"({"done":true})"));

  tova::testing::BridgeSession bridge(env());
  // The expected reply includes the id, so moving or inserting a step means renumbering the ones
  // after it.
  struct Step {
    const char* command;
    const char* arguments;
    const char* reply;
  } steps[] = {
      {"check_model_server", R"({"engine":"llama_cpp","host":HOST})",
       R"({"id":1,"ok":[{"name":"m","family":"x","model_path":"/m.gguf"}]})"},
      {"get_ocr_model_state", R"({"engine":"ollama","host":HOST,"model":"m"})",
       R"({"id":2,"ok":{"state":"unloaded","can_manage":true}})"},
      {"load_ocr_model", R"({"engine":"ollama","host":HOST,"model":"m","numCtx":4096})", R"({"id":3,"ok":null})"},
      {"release_ocr_model", R"({"engine":"ollama","host":HOST,"model":"m"})", R"({"id":4,"ok":null})"},
      {"release_ocr_model", R"({"engine":"Ollama","host":HOST,"model":"m"})",
       R"({"id":5,"error":"Unsupported remote OCR backend: Ollama"})"},
  };
  int id = 0;
  for (const auto& s : steps) {
    ++id;
    // The reply is awaited before the next step is written, which keeps the requests at the server
    // in the order of the steps.
    bridge.write(json::Value(json::Object{{"id", json::Value(id)}, {"cmd", json::Value(s.command)},
                                          {"args", call_args(s.arguments)}}));
    EXPECT_EQ(json::to_compact(bridge.reply(id)), s.reply) << s.command;
  }
  // The last step, with the unsupported engine name, adds no line here.
  EXPECT_EQ(server->request_lines(),
            (CcLines{"GET /v1/models", "GET /props", "GET /api/ps", "GET /api/ps",
                     R"(POST /api/generate {"model":"m","stream":false,"keep_alive":-1,"options":{"num_ctx":4096}})",
                     "GET /api/ps", "GET /api/ps", R"(POST /api/generate {"model":"m","stream":false,"keep_alive":0})",
                     "GET /api/ps"}));
}

}  // namespace
}  // namespace tova::model_ocr
