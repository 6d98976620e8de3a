// The fake provider itself: what the client tests rely on (chunks written apart, stalls that
// really stall, cut streams, the request log, the script form and the executable).
#include "support/fake_llm/fake_llm.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/json.h"
#include "support/http_probe.h"
#include "support/scratch.h"

namespace tova::testing {
namespace {

using namespace std::chrono_literals;
using automation::probe::HttpRequest;
using automation::probe::RawConnection;

HttpRequest fake_post(std::uint16_t port, std::string target, std::string body) {
  HttpRequest request;
  request.method = "POST";
  request.target = std::move(target);
  request.headers = {{"Host", "127.0.0.1:" + std::to_string(port)},
                     {"Authorization", "Bearer sk-test-123"},
                     {"Content-Type", "application/json"}};
  request.body = std::move(body);
  return request;
}

TEST(FakeLlmTest, StreamChunksAreWrittenApartWithTheirPauses) {
  FakeLlm fake;
  fake.push(FakeReply::openai_stream(
      {FakePiece::text_delta("Hel"), FakePiece::text_delta("lo").after(300ms), FakePiece::usage_chunk({3, 2})}));
  RawConnection connection(fake.port());
  ASSERT_TRUE(connection.send(automation::probe::render_request(fake_post(fake.port(), "/v1/chat/completions", "{}"))));
  auto head = connection.read_head();
  ASSERT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-type"), "text/event-stream");
  EXPECT_TRUE(head.chunked());

  std::vector<json::Value> events;
  auto next_event = [&](std::chrono::milliseconds timeout) -> std::optional<json::Value> {
    auto chunk = connection.read_chunk(timeout);
    if (!chunk) return std::nullopt;
    EXPECT_EQ(chunk->rfind("data: ", 0), 0u) << *chunk;
    EXPECT_TRUE(chunk->ends_with("\n\n")) << *chunk;
    if (*chunk == "data: [DONE]\n\n") return json::Value("[DONE]");
    auto parsed = json::parse(std::string_view(*chunk).substr(6));
    EXPECT_TRUE(parsed.ok()) << *chunk;
    return parsed.ok() ? *parsed : json::Value();
  };
  auto role = next_event(2s);
  ASSERT_TRUE(role);
  auto hel = next_event(2s);
  ASSERT_TRUE(hel);
  EXPECT_EQ(json::to_compact(*hel->get("choices")),
            R"([{"index":0,"delta":{"content":"Hel"},"finish_reason":null}])");
  // The paused piece is not there yet, and comes on its own afterwards.
  EXPECT_FALSE(connection.read_chunk(50ms));
  auto lo = next_event(2s);
  ASSERT_TRUE(lo);
  EXPECT_EQ(json::to_compact(*lo->get("choices")), R"([{"index":0,"delta":{"content":"lo"},"finish_reason":null}])");
  auto finish = next_event(2s);
  ASSERT_TRUE(finish);
  EXPECT_EQ(json::to_compact(*finish->get("choices")), R"([{"index":0,"delta":{},"finish_reason":"stop"}])");
  auto usage = next_event(2s);
  ASSERT_TRUE(usage);
  EXPECT_EQ(json::to_compact(*usage->get("usage")), R"({"prompt_tokens":3,"completion_tokens":2,"total_tokens":5})");
  auto done = next_event(2s);
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, json::Value("[DONE]"));
  EXPECT_EQ(connection.read_chunk(2s), std::string());  // the terminating chunk
  // The pause is the script's, not the fake's own time.
  ASSERT_TRUE(fake.wait_for_replies(1, 2s));
  EXPECT_LT(fake.own_time(), 300ms);
}

TEST(FakeLlmTest, StallsHoldTheClientUntilTheFakeStops) {
  for (auto stall : {FakeReply::Stall::BeforeHeaders, FakeReply::Stall::AfterHeaders}) {
    SCOPED_TRACE(static_cast<int>(stall));
    auto fake = std::make_unique<FakeLlm>();
    fake->push(stall == FakeReply::Stall::BeforeHeaders ? FakeReply::stall_before_headers()
                                                        : FakeReply::stall_after_headers());
    RawConnection connection(fake->port());
    ASSERT_TRUE(connection.send(automation::probe::render_request(fake_post(fake->port(), "/v1/x", "{}"))));
    ASSERT_TRUE(fake->wait_for_requests(1, 2s));
    auto head = connection.read_head(300ms);
    if (stall == FakeReply::Stall::BeforeHeaders) {
      EXPECT_EQ(head.status, 0);
    } else {
      EXPECT_EQ(head.status, 200);
      EXPECT_FALSE(connection.read_chunk(300ms));
    }
    EXPECT_FALSE(connection.wait_closed(100ms));
    fake.reset();
    EXPECT_TRUE(connection.wait_closed(2s));
  }
}

TEST(FakeLlmTest, ACutStreamClosesWithoutItsEnd) {
  FakeLlm fake;
  fake.push(FakeReply::anthropic_stream({FakePiece::text_delta("a"), FakePiece::text_delta("b")}).close_after(2));
  RawConnection connection(fake.port());
  ASSERT_TRUE(connection.send(automation::probe::render_request(fake_post(fake.port(), "/v1/messages", "{}"))));
  ASSERT_EQ(connection.read_head().status, 200);
  auto start = connection.read_chunk();
  ASSERT_TRUE(start);
  EXPECT_EQ(start->rfind("event: message_start\ndata: ", 0), 0u) << *start;
  auto block = connection.read_chunk();
  ASSERT_TRUE(block);
  EXPECT_EQ(block->rfind("event: content_block_start\n", 0), 0u) << *block;
  EXPECT_FALSE(connection.read_chunk(2s));  // no third chunk, no terminating chunk
  EXPECT_TRUE(connection.wait_closed(2s));
}

TEST(FakeLlmTest, RequestsAreLoggedAndRepliesTakenInOrderThenTheDefault) {
  FakeLlm fake;
  fake.push(FakeReply::error_status(401, "Incorrect API key provided: {api_key}."));
  fake.push(FakeReply::gemini_whole("pong"));
  std::vector<automation::probe::HttpReply> replies;
  for (int i = 0; i < 3; ++i)
    replies.push_back(automation::probe::exchange(
        fake.port(), fake_post(fake.port(), "/v1beta/models/m:generateContent?alt=sse&key=k" + std::to_string(i),
                               R"({"n":)" + std::to_string(i) + "}"),
        5s));

  EXPECT_EQ(replies[0].status, 401);
  EXPECT_EQ(replies[0].body,
            R"({"error":{"message":"Incorrect API key provided: sk-test-123.","type":"invalid_request_error","param":null,"code":null}})");
  EXPECT_EQ(replies[1].status, 200);
  EXPECT_NE(replies[1].body.find(R"("parts":[{"text":"pong"}])"), std::string::npos) << replies[1].body;
  EXPECT_EQ(replies[2].status, 500);

  ASSERT_TRUE(fake.wait_for_requests(3, 2s));
  auto log = fake.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1].method, "POST");
  EXPECT_EQ(log[1].target, "/v1beta/models/m:generateContent?alt=sse&key=k1");
  EXPECT_EQ(log[1].path, "/v1beta/models/m:generateContent");
  EXPECT_EQ(log[1].query, "alt=sse&key=k1");
  EXPECT_EQ(log[1].body, R"({"n":1})");
  EXPECT_EQ(log[1].header("AUTHORIZATION"), "Bearer sk-test-123");
  EXPECT_EQ(log[1].api_key(), "sk-test-123");
  EXPECT_LE(log[0].received, log[1].received);
  EXPECT_LE(log[1].received, log[2].received);
}

TEST(FakeLlmTest, ScriptRepliesAndMalformedScripts) {
  {
    FakeLlm fake;
    std::string error;
    ASSERT_TRUE(load_fake_llm_script(fake, R"([
      {"status": 429, "body": {"error": {"message": "slow down"}}},
      {"stream": {"family": "openai", "pieces": [{"text": "hi"}, {"tool_call": {"index": 0, "id": "c1", "name": "f", "arguments": "{\"a\""}},
                                                  {"tool_call": {"arguments": ":1}"}}]}},
      {"default": true, "whole": {"family": "anthropic", "text": "fallback"}}
    ])", error)) << error;
    EXPECT_EQ(fake.queued(), 2u);
    auto first = automation::probe::exchange(fake.port(), fake_post(fake.port(), "/v1/a", "{}"), 5s);
    EXPECT_EQ(first.status, 429);
    EXPECT_EQ(first.body, R"({"error":{"message":"slow down"}})");
    auto second = automation::probe::exchange(fake.port(), fake_post(fake.port(), "/v1/a", "{}"), 5s);
    EXPECT_EQ(second.status, 200);
    EXPECT_NE(second.body.find(R"("tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"f","arguments":"{\"a\""}}])"),
              std::string::npos)
        << second.body;
    EXPECT_NE(second.body.find(R"("finish_reason":"tool_calls")"), std::string::npos);
    auto third = automation::probe::exchange(fake.port(), fake_post(fake.port(), "/v1/a", "{}"), 5s);
    EXPECT_EQ(third.status, 200);
    EXPECT_NE(third.body.find(R"("content":[{"type":"text","text":"fallback"}])"), std::string::npos) << third.body;
  }
  struct Case {
    const char* script;
    const char* error;
  };
  for (const Case& c : {
           Case{R"({"status": 200})", "script: invalid type: map, expected a sequence"},
           Case{R"([{"status": 200}, {"stall": "later"}])",
                "script: reply 1: unknown stall `later`, expected `before_headers` or `after_headers`"},
           Case{R"([{"stream": {"family": "openai", "pieces": [{"text": "a", "reasoning": "b"}]}}])",
                "script: reply 0: a piece needs exactly one of text, reasoning, tool_call, usage, empty, ping, error, raw"},
           Case{R"([{"stauts": 200}])", nullptr},
       }) {
    SCOPED_TRACE(c.script);
    FakeLlm fake;
    std::string error;
    EXPECT_FALSE(load_fake_llm_script(fake, c.script, error));
    if (c.error) EXPECT_EQ(error, c.error);
    EXPECT_NE(error.find("script: "), std::string::npos);
    EXPECT_EQ(fake.queued(), 0u);
  }
}

TEST(FakeLlmTest, TheExecutableServesItsScriptLogsAndEndsWithItsInput) {
  ScratchDir dir;
  write_file(dir.path() / "script.json", R"([{"whole": {"family": "openai", "text": "pong"}}])");
  const auto port_file = dir.path() / "port";
  const auto log_file = dir.path() / "log.jsonl";
  int to_child[2];
  ASSERT_EQ(pipe2(to_child, O_CLOEXEC), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(to_child[0], 0);
    std::string script = (dir.path() / "script.json").string(), port = port_file.string(), log = log_file.string();
    execl(FAKE_LLM_EXE, FAKE_LLM_EXE, "--script", script.c_str(), "--port-file", port.c_str(), "--log", log.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(to_child[0]);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!std::filesystem::exists(port_file) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(port_file));
  const auto port = static_cast<std::uint16_t>(std::stoi(read_file(port_file)));

  auto reply = automation::probe::exchange(port, fake_post(port, "/v1/chat/completions", R"({"model":"m"})"), 5s);
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find(R"("content":"pong")"), std::string::npos) << reply.body;

  close(to_child[1]);  // the fake ends with its input
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::string log = read_file(log_file);
  ASSERT_TRUE(log.ends_with("\n"));
  EXPECT_EQ(log.find('\n'), log.size() - 1) << log;  // one line for the one request
  auto line = json::parse(log);
  ASSERT_TRUE(line.ok()) << log;
  EXPECT_EQ(*line->get("method"), json::Value("POST"));
  EXPECT_EQ(*line->get("target"), json::Value("/v1/chat/completions"));
  EXPECT_EQ(*line->get("body"), json::Value(R"({"model":"m"})"));
  EXPECT_NE(json::to_compact(*line->get("headers")).find(R"(["Authorization","Bearer sk-test-123"])"), std::string::npos);
}

}  // namespace
}  // namespace tova::testing
