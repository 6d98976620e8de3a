// The provider probe against the fake provider: the one minimal exchange it sends, its latency,
// and each failure's text (build errors unchanged, the time limit, key-masked provider errors).
#include "ai_assistant/client/probe.h"

#include <gtest/gtest.h>

#include <set>

#include "ai_assistant/codes.h"
#include "core/json.h"
#include "support/fake_llm/fake_llm.h"

namespace tova::ai_assistant {
namespace {

using namespace std::chrono_literals;
using testing::FakeLlm;
using testing::FakeReply;

// Compared for equality with the whole error text, so the wording and punctuation must match the
// shown message exactly; a change on either side has to be made on both.
constexpr std::string_view kProbe401Text = "API Key 无效或已过期（HTTP 401），请核对 DeepSeek 密钥后重试。";

// GoogleTest builds a new fixture for each test, so the fake provider starts with no recorded
// requests and the absolute counts below hold in any test order.
class ProbeTest : public ::testing::Test {
 protected:
  // The limit is set through a free function and outlives the fixture. Without this reset, the 300
  // ms of the time limit test would carry over to later tests in the same process.
  void TearDown() override { set_probe_time_limit(20s); }

  // Starting point for the tests: a DeepSeek provider aimed at the fake. Tests for other providers
  // change fields of the returned copy.
  ResolvedProvider deepseek(std::string key = "sk-probe-key-0001") const {
    ResolvedProvider p;
    p.provider_id = "deepseek";
    p.api_key = std::move(key);
    p.model = "deepseek-flash";
    p.base_url = fake_.base_url();
    return p;
  }

  // Collects the member names into a set, so a comparison ignores their order but fails on one
  // name too many as well as one too few.
  std::set<std::string> keys_of(const json::Value& object) {
    std::set<std::string> keys;
    for (const auto& [key, value] : object.as_object()) keys.insert(key);
    return keys;
  }

  FakeLlm fake_;
};

// The text of the one user message, whichever content form the wire uses.
std::string only_user_text(const json::Value& messages) {
  // Wrong shapes come back as text in angle brackets instead of failing here, so the caller's
  // EXPECT_EQ against "ping" fails and prints which shape was found.
  if (!messages.is_array() || messages.as_array().size() != 1) return "<not one message>";
  const json::Value& message = messages.as_array()[0];
  if (*message.get("role") != json::Value("user")) return "<not a user message>";
  const json::Value* content = message.get("content");
  if (content->is_string()) return content->as_string();
  // The array form is accepted only with exactly one part that has a text; anything else falls
  // through to the dump below.
  if (content->is_array() && content->as_array().size() == 1 && content->as_array()[0].get("text"))
    return content->as_array()[0].get("text")->as_string();
  return "<content " + json::to_compact(*content) + ">";
}

TEST_F(ProbeTest, SendsTheMinimalExchangeAndAnswersTheLatency) {
  // The answer's body comes after a pause: the latency covers the whole call.
  FakeReply slow = FakeReply::openai_whole("pong");
  slow.streamed = true;
  // The whole body is one chunk held back 150 ms. A latency that stopped counting before the body
  // arrived would miss the 150 checked below.
  slow.chunks = {{slow.body, 150ms}};
  fake_.push(slow);

  auto latency = probe_provider(deepseek());
  ASSERT_TRUE(latency.ok()) << latency.error();
  EXPECT_GE(*latency, 150u);

  auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/chat/completions");
  EXPECT_EQ(request.header("authorization"), "Bearer sk-probe-key-0001");
  auto body = json::parse(request.body);
  ASSERT_TRUE(body.ok()) << request.body;
  // Nothing but the model, the message, the answer's form, one token and reasoning off.
  EXPECT_EQ(keys_of(*body), (std::set<std::string>{"model", "messages", "stream", "max_tokens", "thinking"}))
      << request.body;
  EXPECT_EQ(*body->get("model"), json::Value("deepseek-flash"));
  EXPECT_EQ(only_user_text(*body->get("messages")), "ping");
  EXPECT_EQ(*body->get("stream"), json::Value(false));
  EXPECT_EQ(*body->get("max_tokens"), json::Value(1));
  // The object is compared as compact text, so an extra member next to the type would fail too.
  EXPECT_EQ(json::to_compact(*body->get("thinking")), R"({"type":"disabled"})");
}

TEST_F(ProbeTest, EveryFamilySendsOnePingWithOneTokenAndTheKey) {
  struct Case {
    const char* provider;
    FakeReply reply;
    const char* path;
    const char* key_header;
    const char* key_value;
  };
  // The mixed-case OpenRouter id must be accepted as it stands. The Gemini path contains the model
  // name, which is why each case is given the model gemini-x below.
  const std::vector<Case> cases = {
      {"anthropic", FakeReply::anthropic_whole(""), "/v1/messages", "x-api-key", "sk-probe-key-0001"},
      {"gemini", FakeReply::gemini_whole("p"), "/v1/models/gemini-x:generateContent", "x-goog-api-key",
       "sk-probe-key-0001"},
      {"OpenRouter", FakeReply::openai_whole(""), "/v1/chat/completions", "authorization", "Bearer sk-probe-key-0001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    fake_.push(c.reply);
    ResolvedProvider p = deepseek();
    p.provider_id = c.provider;
    p.model = "gemini-x";
    // One fake serves all the cases and keeps its requests, so each case checks for growth by one
    // and reads the last entry.
    const std::size_t before = fake_.request_count();
    auto latency = probe_provider(p);
    ASSERT_TRUE(latency.ok()) << latency.error();  // an empty answer is a success too
    auto requests = fake_.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const auto& request = requests.back();
    EXPECT_EQ(request.target, c.path);
    EXPECT_EQ(request.header(c.key_header), c.key_value);
    auto body = json::parse(request.body);
    ASSERT_TRUE(body.ok()) << request.body;
    EXPECT_FALSE(body->get("system") || body->get("systemInstruction")) << request.body;
    EXPECT_FALSE(body->get("tools")) << request.body;
    EXPECT_FALSE(body->get("temperature")) << request.body;
    // Gemini nests the token limit in generationConfig and the message in contents and parts, so
    // the checks of the other branch do not fit its body.
    if (std::string_view(c.provider) == "gemini") {
      EXPECT_EQ(*body->get("generationConfig")->get("maxOutputTokens"), json::Value(1)) << request.body;
      ASSERT_EQ(body->get("contents")->as_array().size(), 1u);
      EXPECT_EQ(json::to_compact(*body->get("contents")->as_array()[0].get("parts")), R"([{"text":"ping"}])");
    } else {
      EXPECT_EQ(*body->get("max_tokens"), json::Value(1)) << request.body;
      // Unlike the DeepSeek request above, these two bodies must not contain the member that turns
      // reasoning off.
      EXPECT_FALSE(body->get("thinking")) << request.body;
      EXPECT_EQ(only_user_text(*body->get("messages")), "ping");
    }
  }
}

TEST_F(ProbeTest, ARejectedKeyEchoedByTheProviderNeverReachesTheText) {
  // The fake replaces {api_key} with the key it received, which imitates a provider that quotes
  // the key in its error.
  fake_.push(FakeReply::error_status(401, "Incorrect API key provided: {api_key}. You can find your API key in the console."));
  // The spaces around the key matter: the provider echoes the trimmed form, so masking has to look
  // for that form and not for the configured string.
  auto result = probe_provider(deepseek("  sk-rejected-key-42  "));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), kProbe401Text);
  // The trimmed key went out, and a key echoed in any other error is masked.
  EXPECT_EQ(fake_.requests().at(0).header("authorization"), "Bearer sk-rejected-key-42");
  fake_.push(FakeReply::error_status(500, "upstream failed for key {api_key}"));
  result = probe_provider(deepseek("  sk-rejected-key-42  "));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().find("sk-rejected-key-42"), std::string::npos) << result.error();
  // Only the key is replaced. The rest of the provider's message and the status stay readable for
  // the user.
  EXPECT_NE(result.error().find("upstream failed for key [REDACTED_KEY]"), std::string::npos) << result.error();
  EXPECT_NE(result.error().find("500"), std::string::npos) << result.error();
}

TEST_F(ProbeTest, AProviderThatNeverAnswersEndsAtTheTimeLimit) {
  set_probe_time_limit(300ms);
  // One reply stalls before the headers and the other after them. Both must end in the same text,
  // so the limit has to cover both phases of the call.
  for (auto stall : {FakeReply::stall_before_headers(), FakeReply::stall_after_headers()}) {
    fake_.push(stall);
    auto result = probe_provider(deepseek());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), kProbeTimeoutText);
  }
  // Two probes, two requests: a timed-out probe is not sent again.
  EXPECT_EQ(fake_.request_count(), 2u);
}

TEST_F(ProbeTest, OllamaNeedsNoKeyAndSendsNone) {
  fake_.push(FakeReply::openai_whole("pong"));
  ResolvedProvider p = deepseek("");
  p.provider_id = "ollama";
  p.model = "llama3";
  auto result = probe_provider(p);
  ASSERT_TRUE(result.ok()) << result.error();
  auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].header("authorization"));
  EXPECT_FALSE(requests[0].api_key());
}

TEST_F(ProbeTest, BuildErrorsComeBackUnchangedWithoutARequest) {
  struct Case {
    const char* provider;
    const char* key;
    const char* model;
    std::string base_url;
    std::string error;
  };
  // 0.0.0.0 is not one of the addresses a key may go to over plain http.
  const std::string unsafe = "http://0.0.0.0:" + std::to_string(fake_.port()) + "/v1/";
  // The first case also has an empty key, which shows that the unknown provider is reported before
  // the missing key. The braced list lives until the loop ends, so the reference to each case
  // stays valid.
  for (const Case& c : {
           Case{"nope", "", "m", fake_.base_url(), "AI_ASSISTANT_UNSUPPORTED_PROVIDER"},
           Case{"deepseek", "   ", "m", fake_.base_url(), "AI_ASSISTANT_API_KEY_MISSING"},
           Case{"deepseek", "sk-probe-key-0001", " \t", fake_.base_url(), "AI_ASSISTANT_MODEL_INVALID"},
           Case{"deepseek", "sk-probe-key-0001", "m", unsafe, "Base URL must use https unless it points to this computer"},
       }) {
    SCOPED_TRACE(c.error);
    ResolvedProvider p = deepseek(c.key);
    p.provider_id = c.provider;
    p.model = c.model;
    p.base_url = c.base_url;
    auto result = probe_provider(p);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
  }
  // Checked once after the loop: the count covers all four cases, so a single request from any of
  // them fails the test.
  EXPECT_EQ(fake_.request_count(), 0u);
}

}  // namespace
}  // namespace tova::ai_assistant
