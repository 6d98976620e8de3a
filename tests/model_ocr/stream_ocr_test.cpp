// `stream_ocr` through the dispatcher against the fake model server: a recognition on each server
// (events in order, the result, the requests it made), inline and staged images together, every
// way it is cancelled, and the failures of each step, with what the server saw of each.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture_diagnostics/capture_diagnostics.h"
#include "commands/command_dispatcher.h"
#include "local_ocr/image_registry.h"
#include "model_ocr/http_client.h"
#include "core/base64.h"
#include "core/http_client.h"
#include "core/json.h"
#include "core/runtime.h"
#include "local_ocr/cancellation.h"
#include "local_ocr/commands.h"
#include "support/fake_model_server.h"
#include "model_ocr/staging_commands.h"
#include "model_ocr/stream_commands.h"
#include "support/dispatch.h"

namespace tova::model_ocr {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeRequest;
using testing::FakeStreamEnd;

// The model the tests ask for, `vision` (see `args`), is the second entry, so the check has to
// search the list and not just read its head.
constexpr const char* kStreamOllamaLoaded = R"({"models":[{"name":"other"},{"name":"vision"}]})";
// Being listed is not enough on this server: the status value has to be `loaded`.
// ModelNotLoadedSendsNoGenerateRequest lists the same id as `loading` and gets MODEL_NOT_LOADED.
constexpr const char* kStreamLlamaLoaded = R"({"data":[{"id":"vision","status":{"value":"loaded"}}]})";

// `content` is pasted between the JSON quotes unescaped, so pass only text without quotes,
// backslashes or control characters.
std::string stream_llama_chunk(const std::string& content) {
  return R"({"choices":[{"index":0,"delta":{"content":")" + content + R"("}}]})";
}

// One call whose reply and channel messages are collected from the runtime's threads.
class DispatchedStreamCall {
 public:
  // Dispatches at once. Both callbacks hold their own shared pointer to the slot, so one that runs
  // after this object is gone, say after a timed-out `wait`, still writes to live memory.
  DispatchedStreamCall(Dispatcher& dispatcher, const std::string& name, json::Value args) : slot_(std::make_shared<Slot>()) {
    Invocation inv;
    inv.name = name;
    inv.body = std::move(args);
    inv.caller.webview_label = "main";
    inv.reply = [slot = slot_](CommandResult r) {
      std::lock_guard lock(slot->m);
      slot->result = std::move(r);
      slot->cv.notify_all();
    };
    // Each message is kept as the channel id, a space and compact JSON. `stream_event` builds the
    // same form, and its 7 is the id in the `onEvent` value of `args`.
    inv.channel_sink = [slot = slot_](std::uint64_t id, const json::Value& message) {
      std::lock_guard lock(slot->m);
      slot->events.push_back(std::to_string(id) + " " + json::to_compact(message));
      slot->cv.notify_all();
    };
    // The invocation is moved away here, so both callbacks have to be set before this line. EXPECT
    // and not ASSERT, because a fatal assertion returns from its function and cannot be used in a
    // constructor.
    EXPECT_TRUE(dispatcher.dispatch_ipc_command(std::move(inv)));
  }
  // "ok:" + the text, or "err:" + the error; "no reply" when none came in time.
  std::string wait(std::chrono::seconds timeout = 20s) {
    // The predicate is tested before sleeping, so a reply that came first is not missed. The
    // result stays in the slot, so a second `wait` gives the same text.
    std::unique_lock lock(slot_->m);
    if (!slot_->cv.wait_for(lock, timeout, [&] { return slot_->result.has_value(); })) return "no reply";
    const CommandResult& r = *slot_->result;
    if (!r) return "err:" + r.error().text();
    // Recognised text is a string; other JSON gets its own prefix, so `cancel_ocr` and
    // `finish_ocr_request` come out as `ok(json):null`.
    return r->is_string() ? "ok:" + r->as_string() : "ok(json):" + json::to_compact(*r);
  }
  // True once at least `count` messages have come, and there may already be more; false on
  // timeout.
  bool wait_for_events(std::size_t count, std::chrono::seconds timeout = 20s) {
    std::unique_lock lock(slot_->m);
    return slot_->cv.wait_for(lock, timeout, [&] { return slot_->events.size() >= count; });
  }
  // A copy taken under the lock, since a later message may grow the vector while the test compares
  // it.
  std::vector<std::string> events() {
    std::lock_guard lock(slot_->m);
    return slot_->events;
  }

 private:
  // `m` guards both `result` and `events`. `result` stays empty until the reply comes, which is
  // what `wait` tests.
  struct Slot {
    std::mutex m;
    std::condition_variable cv;
    std::optional<CommandResult> result;
    std::vector<std::string> events;
  };
  std::shared_ptr<Slot> slot_;
};

std::string stream_event(const std::string& text) { return "7 " + json::to_compact(json::Value(json::Object{{"kind", "chunk"}, {"text", text}})); }

class StreamOcrTest : public testing::FakeServerTest {
 protected:
  void SetUp() override {
    testing::FakeServerTest::SetUp();
    // A fatal failure in the base set-up only returns from that function, so it has to be checked
    // here before the rest goes on.
    if (HasFatalFailure()) return;
    states_.manage<OcrHttpClient>(std::make_shared<OcrHttpClient>(OcrHttpClient{client_}));
    // The fixture keeps its own pointers to the cancellation and image registries and hands the
    // same objects to the commands, so a test can inspect or fill them directly while holding
    // their mutex.
    states_.manage<OcrCancellationRegistry>(cancellations_);
    states_.manage<OcrImageRegistry>(images_);
    states_.manage<diag::CaptureDiagnostics>(diag::CaptureDiagnostics::create(false, 14));
    register_model_stream_commands(registry_, kTestOutputLimit);
    register_model_staging_commands(registry_);
    register_local_ocr_commands(registry_);
    dispatcher_ = std::make_unique<Dispatcher>(registry_, states_, runtime_);
  }
  void TearDown() override {
    // Ends hanging answers first, so no call is left waiting on the server.
    server_.reset();
    // Gives work still running up to 10 s to end before the fixture's members are destroyed.
    runtime_.wait_idle(10s);
  }

  // Reads the server's address, so build the arguments while `server_` still exists. Tests add or
  // replace fields with `set` on the result.
  json::Object args(const std::string& request_id, const std::string& engine, json::Array images) {
    return json::Object{{"requestId", request_id}, {"engine", engine}, {"host", server_->base_url()},
                        {"model", "vision"},       {"prompt", "Read"},  {"images", std::move(images)},
                        {"onEvent", "__CHANNEL__:7"}};
  }
  std::unique_ptr<DispatchedStreamCall> start(json::Object a) {
    return std::make_unique<DispatchedStreamCall>(*dispatcher_, "stream_ocr", json::Value(std::move(a)));
  }
  // Taking the object by value lets a test pass the same arguments to two calls. The temporary
  // call object lives until `wait` has returned.
  std::string call(json::Object a) { return start(std::move(a))->wait(); }
  std::string command(const std::string& name, const std::string& request_id) {
    return DispatchedStreamCall(*dispatcher_, name, json::Value(json::Object{{"requestId", request_id}})).wait();
  }
  // Staged as the front end does it: the raw bytes under the request id's header; the image id.
  std::string stage_by_command(const std::string& request_id, std::vector<std::uint8_t> bytes) {
    auto r = tova::testing::call_and_wait(*dispatcher_, "stage_ocr_image", Bytes(std::move(bytes)),
                                          {{"x-ocr-request-id", request_id}});
    EXPECT_TRUE(r && r->is_string()) << (r ? json::to_compact(*r) : r.error().text());
    return r && r->is_string() ? r->as_string() : std::string();
  }
  // Writes the registry directly, so a test can choose the image id and its owner, such as
  // `theirs` for request r9. An entry with the same id is overwritten.
  void stage(const std::string& image_id, const std::string& request_id, std::vector<std::uint8_t> bytes) {
    std::lock_guard lock(images_->mutex);
    images_->images[image_id] = StagedOcrImage{request_id, std::move(bytes)};
  }
  // One entry per request, with the query only where there is one. Comparing the whole list also
  // shows that no further request was sent.
  std::vector<std::string> routes() const {
    std::vector<std::string> out;
    for (const FakeRequest& r : server_->requests()) out.push_back(r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query));
    return out;
  }
  // The model loaded on Ollama, and the answer of its generate endpoint.
  void serve_ollama(FakeAnswer generate) {
    server_->set_answer("GET", "/api/ps", FakeAnswer::json(200, kStreamOllamaLoaded));
    server_->set_answer("POST", "/api/generate", std::move(generate));
  }
  // ConnectionClosedMidStream passes `Close` as `end` to break the body off after its lines; the
  // default ends it normally.
  void serve_ollama_lines(std::vector<std::string> lines, FakeStreamEnd end = FakeStreamEnd::Finish) {
    FakeAnswer answer = FakeAnswer::ndjson_lines(std::move(lines), 0ms);
    answer.end = end;
    serve_ollama(std::move(answer));
  }

  // Low enough for OutputLimit to pass it with a few short lines, and well above the texts the
  // other tests expect.
  static constexpr std::size_t kTestOutputLimit = 64;
  std::shared_ptr<OcrCancellationRegistry> cancellations_ = std::make_shared<OcrCancellationRegistry>();
  std::shared_ptr<OcrImageRegistry> images_ = std::make_shared<OcrImageRegistry>();
  StateRegistry states_;
  CommandRegistry registry_;
  Runtime runtime_{2};
  // Members are destroyed in reverse order, so the dispatcher, declared last, goes before the
  // runtime and the registries it was built from.
  std::unique_ptr<Dispatcher> dispatcher_;
};

TEST_F(StreamOcrTest, OllamaRecognition) {
  // The last line carries no text, so three lines give only two events. The reply joins the
  // pieces: `Hel` + `lo` = `Hello`.
  serve_ollama_lines({R"({"response":"Hel","done":false})", R"({"response":"lo","done":false})",
                      R"({"response":"","done":true,"done_reason":"stop"})"});
  json::Object a = args("r1", "ollama", {"AAAA"});
  a.set("numCtx", 8192);
  a.set("ocrProfile", "glm_ocr");
  a.set("captureId", nullptr);
  // An explicit null is accepted for an optional argument; the images then come from `images`
  // alone.
  a.set("imageIds", nullptr);
  auto c = start(std::move(a));
  EXPECT_EQ(c->wait(), "ok:Hello");
  EXPECT_EQ(c->events(), (std::vector<std::string>{stream_event("Hel"), stream_event("lo")}));
  EXPECT_EQ(routes(), (std::vector<std::string>{"GET /api/ps", "POST /api/generate?autoload=false"}));
  const FakeRequest generate = server_->requests().back();
  // The whole body is compared, key order included. `numCtx` 8192 arrives as `num_ctx`. Request r2
  // in InlineAndStagedImagesTogether sets neither `numCtx` nor `ocrProfile`, and its body has no
  // `options` at all.
  EXPECT_EQ(generate.body,
            R"({"model":"vision","prompt":"Read","images":["AAAA"],"stream":true,"keep_alive":-1,"options":{"num_ctx":8192,"temperature":0}})");
  EXPECT_EQ(generate.header("Content-Type"), "application/json");
  // The request stays registered (uncancelled) until the front end finishes it.
  {
    std::lock_guard lock(cancellations_->mutex);
    EXPECT_EQ(cancellations_->requests.count("r1"), 1u);
  }
}

TEST_F(StreamOcrTest, LlamaCppRecognition) {
  server_->set_answer("GET", "/v1/models", FakeAnswer::json(200, kStreamLlamaLoaded));
  // The first chunk holds only a role and gives no event, and `[DONE]` does not become text.
  server_->set_answer("POST", "/v1/chat/completions",
                      FakeAnswer::sse_events({R"({"choices":[{"delta":{"role":"assistant"}}]})", stream_llama_chunk("Hi"),
                                              stream_llama_chunk(" there"), "[DONE]"},
                                             1ms));
  json::Object a = args("r1", "llama_cpp", {"AAAA", "data:image/jpeg;base64,BBBB"});
  a.set("ocrProfile", "hunyuan_ocr");
  // Accepted for this engine but not passed on: the body expected below has no context size.
  a.set("numCtx", 4096);
  auto c = start(std::move(a));
  EXPECT_EQ(c->wait(), "ok:Hi there");
  EXPECT_EQ(c->events(), (std::vector<std::string>{stream_event("Hi"), stream_event(" there")}));
  EXPECT_EQ(routes(), (std::vector<std::string>{"GET /v1/models", "POST /v1/chat/completions?autoload=false"}));
  // A bare base64 string is labelled as PNG, while one that is already a data URL goes out as it
  // is. The images keep their given order and come before the prompt.
  EXPECT_EQ(server_->requests().back().body,
            R"({"model":"vision","messages":[{"role":"user","content":[)"
            R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}},)"
            R"({"type":"image_url","image_url":{"url":"data:image/jpeg;base64,BBBB"}},)"
            R"({"type":"text","text":"Read"}]}],"stream":true,"temperature":0})");
}

TEST_F(StreamOcrTest, InlineAndStagedImagesTogether) {
  // Starts with the JPEG signature FF D8 FF, so it is labelled `image/jpeg` below; the single byte
  // 0x42 goes out as `image/png`.
  const std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x01};
  const std::vector<std::uint8_t> one = {0x42};
  const std::string s1 = stage_by_command("r1", jpeg);
  const std::string s2 = stage_by_command("r1", one);
  const std::string keep = stage_by_command("r1", one);
  server_->set_answer("GET", "/v1/models", FakeAnswer::json(200, kStreamLlamaLoaded));
  server_->set_answer("POST", "/v1/chat/completions", FakeAnswer::sse_events({stream_llama_chunk("ok"), "[DONE]"}, 0ms));
  json::Object a = args("r1", "llama_cpp", {"AAAA"});
  // The ids are in the reverse of the staging order, and the body has to follow the ids: inline
  // AAAA, then `one`, then `jpeg`.
  a.set("imageIds", json::Array{s2, s1});
  // An empty prompt leaves out the text part, so the expected content holds three images and
  // nothing else.
  a.set("prompt", "");
  EXPECT_EQ(call(std::move(a)), "ok:ok");
  EXPECT_EQ(server_->requests().back().body,
            R"({"model":"vision","messages":[{"role":"user","content":[)"
            R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}},)"
            R"({"type":"image_url","image_url":{"url":"data:image/png;base64,)" + base64::encode(one) + R"("}},)"
            R"({"type":"image_url","image_url":{"url":"data:image/jpeg;base64,)" + base64::encode(jpeg) + R"("}}]}],"stream":true})");
  {
    std::lock_guard lock(images_->mutex);
    // The call removed s1 and s2. `keep` was staged for the same request but not named in it, so
    // it stays.
    EXPECT_EQ(images_->images.size(), 1u);
    EXPECT_EQ(images_->images.count(keep), 1u);
  }

  // Ollama gets the staged bytes as plain base64, after the inline images.
  const std::string s3 = stage_by_command("r2", jpeg);
  serve_ollama_lines({R"({"response":"x","done":true})"});
  json::Object b = args("r2", "ollama", {"AAAA"});
  b.set("imageIds", json::Array{s3});
  EXPECT_EQ(call(std::move(b)), "ok:x");
  EXPECT_EQ(server_->requests().back().body,
            R"({"model":"vision","prompt":"Read","images":["AAAA",")" + base64::encode(jpeg) + R"("],"stream":true,"keep_alive":-1})");
}

TEST_F(StreamOcrTest, StagedImagesAreTakenBeforeTheModelCheck) {
  stage("s1", "r1", {1, 2, 3});
  server_->set_answer("GET", "/api/ps", FakeAnswer::json(200, R"({"models":[{"name":"other"}]})"));
  json::Object a = args("r1", "ollama", {});
  a.set("imageIds", json::Array{"s1"});
  EXPECT_EQ(call(a), "err:MODEL_NOT_LOADED");
  EXPECT_EQ(routes(), (std::vector<std::string>{"GET /api/ps"}));
  // The first call used up s1 although it ended at the model check, so a retry has to stage the
  // image again. This one fails before any request, and the count stays at 1.
  EXPECT_EQ(call(a), "err:staged OCR image not found: s1");
  EXPECT_EQ(routes().size(), 1u);

  // A failed take leaves every image in place.
  stage("s2", "r1", {1});
  stage("theirs", "r9", {1});
  json::Object dup = args("r1", "ollama", {});
  dup.set("imageIds", json::Array{"s2", "s2"});
  EXPECT_EQ(call(dup), "err:duplicate staged OCR image: s2");
  json::Object other = args("r1", "ollama", {});
  other.set("imageIds", json::Array{"s2", "theirs"});
  EXPECT_EQ(call(other), "err:staged OCR image belongs to another request");
  std::lock_guard lock(images_->mutex);
  // No call leaves a partial take: s2 is valid and listed first in the last call, yet it stays
  // when `theirs` is refused.
  EXPECT_EQ(images_->images.size(), 2u);
}

TEST_F(StreamOcrTest, RefusalsBeforeAnyRequest) {
  // An unsupported engine is refused before the request id is registered.
  EXPECT_EQ(call(args("r0", "Ollama", {"AAAA"})), "err:Unsupported remote OCR backend: Ollama");
  {
    std::lock_guard lock(cancellations_->mutex);
    EXPECT_EQ(cancellations_->requests.count("r0"), 0u);
  }
  EXPECT_EQ(call(args("r1", "ollama", {})), "err:OCR request contains no images");
  json::Object empty_ids = args("r1", "ollama", {});
  // An empty id list counts the same as a missing one.
  empty_ids.set("imageIds", json::Array{});
  EXPECT_EQ(call(empty_ids), "err:OCR request contains no images");
  json::Object bad_host = args("r1", "ollama", {"AAAA"});
  bad_host.set("host", "http://localhost:11434/api");
  EXPECT_EQ(call(bad_host), "err:The Ollama host must be an origin without credentials or a path");
  json::Object bad_ctx = args("r1", "ollama", {"AAAA"});
  bad_ctx.set("numCtx", -1);
  EXPECT_TRUE(call(bad_ctx).starts_with("err:invalid args `numCtx` for command `stream_ocr`"));
  // Covers the calls above together: none of them sent even the state query.
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(StreamOcrTest, ModelNotLoadedSendsNoGenerateRequest) {
  server_->set_answer("GET", "/api/ps", FakeAnswer::json(200, R"({"models":[]})"));
  EXPECT_EQ(call(args("r1", "ollama", {"AAAA"})), "err:MODEL_NOT_LOADED");
  server_->set_answer("GET", "/v1/models", FakeAnswer::json(200, R"({"data":[{"id":"vision","status":{"value":"loading"}}]})"));
  EXPECT_EQ(call(args("r2", "llama_cpp", {"AAAA"})), "err:MODEL_NOT_LOADED");
  // Only the two state queries are listed, so neither call went on to its POST.
  EXPECT_EQ(routes(), (std::vector<std::string>{"GET /api/ps", "GET /v1/models"}));
  // A failed state query is passed on unchanged, before any generate request.
  server_->set_answer("GET", "/api/ps", FakeAnswer::json(500, "{}"));
  EXPECT_EQ(call(args("r3", "ollama", {"AAAA"})),
            "err:HTTP status server error (500 Internal Server Error) for url (" + server_->base_url() + "/api/ps)");
  EXPECT_EQ(routes().size(), 3u);
}

TEST_F(StreamOcrTest, ServerNotListeningFailsInTheStateQuery) {
  // The address and the arguments both come from the server object, so they are read before it is
  // reset.
  const std::string base = server_->base_url();
  json::Object a = args("r1", "ollama", {"AAAA"});
  server_.reset();
  const std::string result = call(std::move(a));
  // There is no `Failed to connect to Ollama` prefix, unlike in NoAnswerHeadIsAFailureToConnect:
  // the state query comes first, and its error is passed on as it is.
  EXPECT_TRUE(result.starts_with("err:error sending request for url (" + base + "/api/ps)")) << result;
}

TEST_F(StreamOcrTest, StatusErrorCarriesTheBody) {
  FakeAnswer boom;
  boom.status = 500;
  boom.body = "boom";
  serve_ollama(boom);
  EXPECT_EQ(call(args("r1", "ollama", {"AAAA"})), "err:Ollama error (500 Internal Server Error): boom");
  server_->set_answer("GET", "/v1/models", FakeAnswer::json(200, kStreamLlamaLoaded));
  FakeAnswer teapot;
  teapot.status = 418;
  // The byte FF cannot occur in UTF-8, so it turns into U+FFFD in the message. The two pieces are
  // joined before they go into the error.
  teapot.chunks = {"short ", "and \xFF stout"};
  server_->set_answer("POST", "/v1/chat/completions", teapot);
  EXPECT_EQ(call(args("r2", "llama_cpp", {"AAAA"})), "err:llama.cpp error (418 I'm a teapot): short and \uFFFD stout");
  // A body that cannot be read whole counts as empty text.
  teapot.end = FakeStreamEnd::Close;
  server_->set_answer("POST", "/v1/chat/completions", teapot);
  EXPECT_EQ(call(args("r3", "llama_cpp", {"AAAA"})), "err:llama.cpp error (418 I'm a teapot): ");
}

TEST_F(StreamOcrTest, InterimAnswersAreSkipped) {
  FakeAnswer refused;
  // Informational answers come before the real status, so neither 102 may be taken for the
  // outcome; the 503 and its body are what counts.
  refused.interim = {102, 102};
  refused.status = 503;
  refused.body = "busy";
  serve_ollama(refused);
  EXPECT_EQ(call(args("r1", "ollama", {"AAAA"})), "err:Ollama error (503 Service Unavailable): busy");
  FakeAnswer streamed = FakeAnswer::ndjson_lines({R"({"response":"a","done":true})"}, 0ms);
  streamed.interim = {102};
  serve_ollama(streamed);
  EXPECT_EQ(call(args("r2", "ollama", {"AAAA"})), "ok:a");
}

TEST_F(StreamOcrTest, NoAnswerHeadIsAFailureToConnect) {
  FakeAnswer dropped;
  // Only the POST is left without an answer. The state query has succeeded by then, so the error
  // names the generate address and carries the engine's prefix.
  dropped.drop = true;
  serve_ollama(dropped);
  const std::string result = call(args("r1", "ollama", {"AAAA"}));
  EXPECT_TRUE(result.starts_with("err:Failed to connect to Ollama: error sending request for url (" + server_->base_url() +
                                 "/api/generate?autoload=false): "))
      << result;
}

TEST_F(StreamOcrTest, ConnectionClosedMidStream) {
  // Neither line says `done`, so the break is an error although two complete lines arrived. Their
  // events have gone out by then, so a listener can hold text from a recognition that failed.
  serve_ollama_lines({R"({"response":"a"})", R"({"response":"b"})"}, FakeStreamEnd::Close);
  auto c = start(args("r1", "ollama", {"AAAA"}));
  const std::string result = c->wait();
  EXPECT_TRUE(result.starts_with("err:error reading response body: ")) << result;
  EXPECT_EQ(c->events(), (std::vector<std::string>{stream_event("a"), stream_event("b")}));
}

TEST_F(StreamOcrTest, OutputLimit) {
  // The test registration allows 64 bytes: four lines of 20 bytes of text pass it.
  const std::string line = R"({"response":"01234567890123456789"})";
  // Three lines come to 60 bytes and fit; the fourth makes 80, which is above 64.
  serve_ollama_lines({line, line, line, line, R"({"done":true})"});
  auto c = start(args("r1", "ollama", {"AAAA"}));
  EXPECT_EQ(c->wait(), "err:OCR_OUTPUT_LIMIT_REACHED");
  // Only an upper bound, so the test leaves open whether the piece that goes over the limit is
  // still sent as an event.
  EXPECT_LE(c->events().size(), 4u);
}

TEST_F(StreamOcrTest, CancelBeforeTheCallUntilFinished) {
  serve_ollama_lines({R"({"response":"a","done":true})"});
  EXPECT_EQ(command("cancel_ocr", "r1"), "ok(json):null");
  EXPECT_EQ(call(args("r1", "ollama", {"AAAA"})), "err:cancelled");
  // The cancel mark is not used up by the call it stops: it holds for r1 until
  // `finish_ocr_request`, after which the same id can be used for a new recognition.
  EXPECT_EQ(call(args("r1", "ollama", {"AAAA"})), "err:cancelled");
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_EQ(command("finish_ocr_request", "r1"), "ok(json):null");
  EXPECT_EQ(call(args("r1", "ollama", {"AAAA"})), "ok:a");
}

TEST_F(StreamOcrTest, CancelWhileTheServerIsSilent) {
  FakeAnswer silent;
  silent.hang = true;
  serve_ollama(silent);
  // Two recognitions under one id wait for an answer head that never comes.
  auto first = start(args("r1", "ollama", {"AAAA"}));
  auto second = start(args("r1", "ollama", {"AAAA"}));
  // Each call makes a state query and a generate request, so 2 × 2 = 4 means both have reached the
  // silent endpoint. Cancelling sooner could catch one of them at an earlier step.
  ASSERT_TRUE(server_->wait_for_requests(4, 10s));
  EXPECT_EQ(command("cancel_ocr", "r1"), "ok(json):null");
  // The server gives no answer here, so a reply within 3 s has to come from the cancel. The single
  // cancel above ends both calls.
  EXPECT_EQ(first->wait(3s), "err:cancelled");
  EXPECT_EQ(second->wait(3s), "err:cancelled");
}

TEST_F(StreamOcrTest, CancelWhileTheAnswerStreams) {
  // The head and a first line arrive, then nothing more.
  server_->set_answer("GET", "/v1/models", FakeAnswer::json(200, kStreamLlamaLoaded));
  FakeAnswer stalled = FakeAnswer::sse_events({stream_llama_chunk("a")}, 0ms);
  stalled.end = FakeStreamEnd::Hang;
  server_->set_answer("POST", "/v1/chat/completions", stalled);
  auto c = start(args("r1", "llama_cpp", {"AAAA"}));
  // The event shows that the body is already being read, which is the step this cancel has to
  // interrupt.
  ASSERT_TRUE(c->wait_for_events(1, 10s));
  EXPECT_EQ(command("cancel_ocr", "r1"), "ok(json):null");
  // The reply is the error and not the partial text `a`, even though that piece was already sent
  // as an event.
  EXPECT_EQ(c->wait(3s), "err:cancelled");
  EXPECT_EQ(c->events(), (std::vector<std::string>{stream_event("a")}));
}

}  // namespace
}  // namespace tova::model_ocr
