/*
 * Drives the provider client against a scripted fake provider and checks what callers get back:
 * streamed events, whole answers, typed errors and the recorded requests. A test queues a reply,
 * builds a client aimed at the fake through build_provider_client, makes the call and then
 * inspects the result. The replies must be queued before the call that uses them. The time limits
 * are state of the whole process, so the fixture saves and restores them. The last test builds its
 * clients directly, to show which rules hold without the setup's checks.
 */
#include "ai_assistant/client/provider_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ai_assistant/client/setup.h"
#include "support/fake_llm/fake_llm.h"

namespace tova::ai_assistant::client {
namespace {

using namespace std::chrono_literals;
using tova::testing::FakeChunk;
using tova::testing::FakeLlm;
using tova::testing::FakePiece;
using tova::testing::FakeReply;
using tova::testing::FakeUsage;

constexpr const char* kKey = "sk-test-0123456789";

ChatRequest ping_request() {
  ChatRequest request;
  request.system = "be brief";
  request.messages.push_back(ChatMessage{ChatRole::User, {TextPart{"ping"}}});
  return request;
}

// Turns on every capture flag the tests rely on. The whole-answer tests pass plain options
// instead, so a new flag needed by a streaming check belongs here.
ChatOptions streaming_options() {
  ChatOptions options;
  options.capture_usage = options.capture_content = options.capture_reasoning = options.capture_tool_calls = true;
  return options;
}

// Saves the process-wide time limits before each test and puts them back afterwards, even when an
// ASSERT leaves the test early, so a shortened limit cannot reach the next test.
class ProviderClientTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_limits_ = client_time_limits(); }
  void TearDown() override { set_client_time_limits(saved_limits_); }

  // Throws when the build is refused, because GoogleTest's ASSERT macros work only in functions
  // that return void. GoogleTest reports the exception as a failure of the running test.
  PreparedProviderClient client_for(const char* provider_id, std::string key = kKey) {
    ResolvedProvider provider;
    provider.provider_id = provider_id;
    provider.api_key = std::move(key);
    provider.model = "fake-model";
    provider.base_url = fake_.base_url();
    auto built = build_provider_client(provider);
    if (!built.ok()) throw std::runtime_error(built.error());
    return std::move(built).value();
  }

  struct Streamed {
    // Only a starting value, since a Result has to hold something; stream() overwrites it with the
    // outcome of the call.
    Result<StreamEnd, ProviderError> end = StreamEnd::Finished;
    std::vector<StreamEvent> events;
    std::string text() const {
      std::string out;
      for (const auto& e : events)
        if (e.kind == StreamEvent::Kind::Text) out += e.text;
      return out;
    }
  };
  // Runs one streaming call to its end and returns the outcome together with the events seen. The
  // optional interrupt and the extra handler let a test stop the call from inside an event.
  Streamed stream(const PreparedProviderClient& prepared, const ChatOptions& options = streaming_options(),
                  CallInterrupt* interrupt = nullptr, std::function<void(const StreamEvent&)> also = {}) {
    Streamed out;
    out.end = prepared.client.stream_chat(
        prepared.model, ping_request(), options,
        [&](const StreamEvent& e) {
          // The event is stored before the extra handler runs, so a handler that stops the call
          // still finds its event in the result.
          out.events.push_back(e);
          if (also) also(e);
        },
        interrupt);
    return out;
  }

  FakeLlm fake_;
  ClientTimeLimits saved_limits_;
};

TEST_F(ProviderClientTest, StreamsEachFamilyToItsEndEvent) {
  struct Case {
    const char* provider;
    FakeReply reply;
  };
  // The same pieces are encoded in each family's wire format, so each case must give the same
  // result: "Hel" and "lo" join to "Hello", and the usage reports 5 prompt tokens.
  const std::vector<FakePiece> pieces{FakePiece::text_delta("Hel"), FakePiece::text_delta("lo"),
                                      FakePiece::usage_chunk(FakeUsage{5, 2})};
  Case cases[] = {{"deepseek", FakeReply::openai_stream(pieces)},
                  {"anthropic", FakeReply::anthropic_stream(pieces)},
                  {"gemini", FakeReply::gemini_stream(pieces)}};
  // The loop takes the cases by non-const reference because each reply is moved into the fake.
  for (Case& c : cases) {
    SCOPED_TRACE(c.provider);
    const std::size_t before = fake_.request_count();
    fake_.push(std::move(c.reply));
    auto out = stream(client_for(c.provider));
    ASSERT_TRUE(out.end.ok()) << out.end.error().display_text();
    EXPECT_EQ(*out.end, StreamEnd::Finished);
    EXPECT_EQ(out.text(), "Hello");
    ASSERT_FALSE(out.events.empty());
    // The End event comes last and carries the usage, so a consumer can treat it as the close of
    // the answer.
    EXPECT_EQ(out.events.back().kind, StreamEvent::Kind::End);
    ASSERT_TRUE(out.events.back().usage);
    EXPECT_EQ(out.events.back().usage->prompt_tokens, 5);
    const auto requests = fake_.requests();
    ASSERT_EQ(requests.size(), before + 1);
    // api_key() finds the key for each of the three families, so one check serves them all
    // although they send it in different headers.
    EXPECT_EQ(requests.back().api_key(), kKey);
  }
}

TEST_F(ProviderClientTest, ChatAnswersWhole) {
  fake_.push(FakeReply::openai_whole("pong", FakeUsage{3, 1}));
  auto prepared = client_for("openai");
  ChatOptions options;
  options.max_tokens = 1;
  options.reasoning = ReasoningLevel::None;
  auto answer = prepared.client.chat(prepared.model, ping_request(), options);
  ASSERT_TRUE(answer.ok()) << answer.error().display_text();
  EXPECT_EQ(answer->text, "pong");
  ASSERT_EQ(fake_.request_count(), 1u);
  EXPECT_EQ(fake_.requests()[0].path, "/v1/chat/completions");
}

TEST_F(ProviderClientTest, ErrorStatusCarriesTheProviderMessageAndUserTextHidesTheKey) {
  // A 401 whose body echoes the key: the fixed text, no key.
  fake_.push(FakeReply::error_status(401, "Incorrect API key provided: {api_key}"));
  auto prepared = client_for("deepseek");
  auto out = stream(prepared);
  ASSERT_FALSE(out.end.ok());
  const ProviderError& e401 = out.end.error();
  EXPECT_EQ(e401.kind, ProviderError::Kind::Status);
  EXPECT_EQ(e401.http_status, 401);
  // display_text() keeps the provider's message as it came, here with the key in it. Text for the
  // user must therefore go through provider_error_text, which is given the key to hide.
  EXPECT_EQ(e401.display_text(), std::string("HTTP 401: Incorrect API key provided: ") + kKey);
  const std::string text401 = provider_error_text(e401, kKey);
  EXPECT_EQ(text401, "API Key 无效或已过期（HTTP 401），请核对 DeepSeek 密钥后重试。");
  // An error status ends the call before any event, so the handler never sees part of an error
  // body as answer text.
  EXPECT_TRUE(out.events.empty());

  // Any other status echoing the key: masked.
  fake_.push(FakeReply::anthropic_error_status(400, "invalid_request_error", "bad request for key {api_key}"));
  auto anthropic = client_for("anthropic");
  auto answer = anthropic.client.chat(anthropic.model, ping_request(), ChatOptions{});
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().http_status, 400);
  EXPECT_EQ(provider_error_text(answer.error(), kKey), "HTTP 400: bad request for key [REDACTED_KEY]");
}

TEST_F(ProviderClientTest, RedirectIsAnErrorStatusAndNotFollowed) {
  FakeReply moved = FakeReply::json(302, "");
  // The redirect points back at the fake, and the default reply below would answer it with a
  // normal stream. A client that followed it would therefore succeed and leave two requests
  // instead of one.
  moved.headers.emplace_back("Location", fake_.origin() + "/elsewhere/");
  fake_.push(std::move(moved));
  fake_.set_default(FakeReply::openai_stream({FakePiece::text_delta("followed")}));
  auto out = stream(client_for("openai"));
  ASSERT_FALSE(out.end.ok());
  EXPECT_EQ(out.end.error().kind, ProviderError::Kind::Status);
  EXPECT_EQ(out.end.error().http_status, 302);
  // rfind with position 0 tests only the start of the text, because the reply has no body whose
  // wording could be expected after the prefix.
  EXPECT_EQ(out.end.error().display_text().rfind("HTTP 302: ", 0), 0u);
  EXPECT_EQ(fake_.request_count(), 1u);
}

TEST_F(ProviderClientTest, TimeLimitsFromTheProcessAndFromTheCall) {
  // The process-wide default applies when the call sets none.
  set_client_time_limits(ClientTimeLimits{300ms, 300ms});
  fake_.push(FakeReply::stall_before_headers());
  auto out = stream(client_for("openai"));
  ASSERT_FALSE(out.end.ok());
  EXPECT_EQ(out.end.error().kind, ProviderError::Kind::HeadersTimeout);

  // Here the headers do arrive, so the same 300 ms must be reported as a body timeout and not as a
  // headers timeout.
  fake_.push(FakeReply::stall_after_headers());
  out = stream(client_for("openai"));
  ASSERT_FALSE(out.end.ok());
  EXPECT_EQ(out.end.error().kind, ProviderError::Kind::BodyTimeout);

  // A call's own limits win over the process's.
  set_client_time_limits(ClientTimeLimits{60s, 60s});
  fake_.push(FakeReply::stall_before_headers());
  ChatOptions options = streaming_options();
  options.headers_timeout = 300ms;
  out = stream(client_for("openai"), options);
  ASSERT_FALSE(out.end.ok());
  EXPECT_EQ(out.end.error().kind, ProviderError::Kind::HeadersTimeout);

  // The stall comes after the headers, yet the kind is TotalTimeout: the 300 ms total runs out
  // long before the process's 60 s limit for the body.
  fake_.push(FakeReply::stall_after_headers());
  ChatOptions probe_like;
  probe_like.total_timeout = 300ms;
  auto prepared = client_for("openai");
  auto answer = prepared.client.chat(prepared.model, ping_request(), probe_like);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().kind, ProviderError::Kind::TotalTimeout);
}

TEST_F(ProviderClientTest, InterruptEndsTheCallWithWhatArrived) {
  // Stopped from the event handler after the first piece.
  fake_.push(FakeReply::openai_stream({FakePiece::text_delta("one"), FakePiece::text_delta("two").after(2000ms)}));
  std::atomic<bool> stop{false};
  CallInterrupt interrupt([&] { return stop.load(); });
  const auto start = std::chrono::steady_clock::now();
  auto out = stream(client_for("openai"), streaming_options(), &interrupt, [&](const StreamEvent& e) {
    if (e.kind == StreamEvent::Kind::Text) {
      // The flag is set before wake(), because the call learns from the predicate whether to stop;
      // woken first, it could still read false.
      stop = true;
      interrupt.wake();
    }
  });
  // An interrupted stream is a success that ends in Interrupted, since the pieces already passed
  // on remain useful. The whole-answer call below has nothing to hand over and returns an error
  // instead.
  ASSERT_TRUE(out.end.ok()) << out.end.error().display_text();
  EXPECT_EQ(*out.end, StreamEnd::Interrupted);
  EXPECT_EQ(out.text(), "one");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);

  // Stopped from another thread while the provider is silent: the whole answer fails as interrupted.
  fake_.push(FakeReply::stall_before_headers());
  std::atomic<bool> stop_chat{false};
  CallInterrupt chat_interrupt([&] { return stop_chat.load(); });
  std::thread stopper([&] {
    // The fake has already counted the streaming request above, so waiting for two means the chat
    // request has arrived before the stop is set. If it never arrives, the stop still comes after
    // 10 s.
    EXPECT_TRUE(fake_.wait_for_requests(2, 10s));
    stop_chat = true;
    chat_interrupt.wake();
  });
  auto prepared = client_for("openai");
  auto answer = prepared.client.chat(prepared.model, ping_request(), ChatOptions{}, &chat_interrupt);
  // Joined before the assertions: an ASSERT that fails returns from the test, and destroying a
  // thread that is still joinable terminates the process.
  stopper.join();
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().kind, ProviderError::Kind::Connection);
  EXPECT_EQ(answer.error().message, "interrupted");
}

TEST_F(ProviderClientTest, BrokenStreams) {
  // An error event in the stream: the pieces before it were passed on, then the error.
  fake_.push(FakeReply::openai_stream({FakePiece::text_delta("partial"), FakePiece::error("model overloaded")}));
  auto out = stream(client_for("deepseek"));
  ASSERT_FALSE(out.end.ok());
  EXPECT_EQ(out.end.error().kind, ProviderError::Kind::Stream);
  EXPECT_EQ(out.text(), "partial");

  // The connection dropped in the middle: a connection error, no End event.
  fake_.push(FakeReply::openai_stream({FakePiece::text_delta("a"), FakePiece::text_delta("b")}).close_after(1));
  out = stream(client_for("deepseek"));
  ASSERT_FALSE(out.end.ok());
  EXPECT_EQ(out.end.error().kind, ProviderError::Kind::Connection);
  // An End event would tell the consumer that the answer is complete, so a dropped connection must
  // not produce one.
  for (const auto& e : out.events) EXPECT_NE(e.kind, StreamEvent::Kind::End);
}

TEST_F(ProviderClientTest, KeylessOllamaSendsNoAuthentication) {
  fake_.push(FakeReply::openai_whole("hi"));
  auto prepared = client_for("ollama", "");
  auto answer = prepared.client.chat(prepared.model, ping_request(), ChatOptions{});
  ASSERT_TRUE(answer.ok()) << answer.error().display_text();
  ASSERT_EQ(fake_.request_count(), 1u);
  EXPECT_EQ(fake_.requests()[0].api_key(), std::nullopt);
}

TEST(ProviderClientRuleTest, AClientOfAnyOriginNeverSendsAKeyInTheClear) {
  // Made without the setup's checks: the request is refused before anything is sent.
  ProviderClient client([](ProviderTarget t) {
    t.endpoint = "http://192.0.2.1/v1/";
    t.api_key = "sk-1234";
    return t;
  });
  auto answer = client.chat(ModelIdentity{AdapterKind::OpenAi, "m"}, ping_request(), ChatOptions{});
  ASSERT_FALSE(answer.ok());
  // The Build kind marks a request refused while it was being put together, as opposed to a
  // failure of the connection.
  EXPECT_EQ(answer.error().kind, ProviderError::Kind::Build);
  EXPECT_EQ(answer.error().message, "Base URL must use https unless it points to this computer");

  // The endpoint stays at its default, so only the key is wrong. Its line break would end the
  // authentication header and begin another one, which is why control characters are refused.
  ProviderClient header_breaker([](ProviderTarget t) {
    t.api_key = "sk-12\r\nX-Evil: 1";
    return t;
  });
  auto refused = header_breaker.stream_chat(ModelIdentity{AdapterKind::OpenAi, "m"}, ping_request(), ChatOptions{},
                                            [](const StreamEvent&) {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "AI_ASSISTANT_API_KEY_INVALID");
}

}  // namespace
}  // namespace tova::ai_assistant::client
