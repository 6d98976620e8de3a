#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai_assistant/client/wire.h"
#include "wire_test_support.h"

namespace tova::ai_assistant::client {
namespace {

using namespace wire_test;

ChatRequest anthropic_conversation() {
  ChatRequest r;
  r.system = "Be brief.";
  ChatMessage look = user_text("Look");
  look.parts.push_back(ImagePart{"image/png", "iVBOR", std::nullopt});
  r.messages.push_back(look);
  ChatMessage call;
  call.role = ChatRole::Assistant;
  call.parts.push_back(ReasoningPart{"hidden"});
  call.parts.push_back(TextPart{"Checking."});
  call.parts.push_back(ToolCallPart{"toolu_1", "list_records", parse_or_null(R"({"limit":2})")});
  call.parts.push_back(ToolCallPart{"toolu_2", "list_tags", json::Value("not json")});
  r.messages.push_back(call);
  for (const char* id : {"toolu_1", "toolu_2"}) {
    ChatMessage answer;
    answer.role = ChatRole::Tool;
    answer.parts.push_back(ToolResponsePart{id, std::string("answer ") + id});
    r.messages.push_back(answer);
    ChatMessage attachment = user_text(std::string("![Visual attachment for tool call ") + id + "]");
    attachment.parts.push_back(ImagePart{"image/jpeg", id, std::nullopt});
    r.messages.push_back(attachment);
  }
  ChatMessage done;
  done.role = ChatRole::Assistant;
  done.parts.push_back(TextPart{"Done"});
  r.messages.push_back(done);
  r.messages.push_back(user_text("Thanks"));
  return r;
}

TEST(WireAnthropicTest, ConversationBodyAndHeaders) {
  const WireRequest w = encode_chat_request(target(AdapterKind::Anthropic, "claude-x", "sk-ant-key",
                                                   "https://api.anthropic.com/v1/"),
                                            anthropic_conversation(), {}, true);
  EXPECT_EQ(w.url, "https://api.anthropic.com/v1/messages");
  using Headers = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(w.headers, (Headers{{"Content-Type", "application/json"},
                                {"x-api-key", "sk-ant-key"},
                                {"anthropic-version", "2023-06-01"}}));
  // Reasoning stays out (Anthropic takes thinking back only signed); the answers to both calls
  // share one user message, tool results first, then the attachments in order.
  EXPECT_EQ(w.body,
            R"({"model":"claude-x","system":"Be brief.","messages":[)"
            R"({"role":"user","content":[{"type":"text","text":"Look"},{"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBOR"}}]},)"
            R"({"role":"assistant","content":[{"type":"text","text":"Checking."},)"
            R"({"type":"tool_use","id":"toolu_1","name":"list_records","input":{"limit":2}},)"
            R"({"type":"tool_use","id":"toolu_2","name":"list_tags","input":{}}]},)"
            R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"answer toolu_1"},)"
            R"({"type":"tool_result","tool_use_id":"toolu_2","content":"answer toolu_2"},)"
            R"({"type":"text","text":"![Visual attachment for tool call toolu_1]"},)"
            R"({"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"toolu_1"}},)"
            R"({"type":"text","text":"![Visual attachment for tool call toolu_2]"},)"
            R"({"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"toolu_2"}}]},)"
            R"({"role":"assistant","content":[{"type":"text","text":"Done"}]},)"
            R"({"role":"user","content":[{"type":"text","text":"Thanks"}]}],)"
            R"("max_tokens":8192,"stream":true})");
}

TEST(WireAnthropicTest, OptionsAndThinking) {
  ToolSpec tool{"list_tags", "Lists tags.", parse_or_null(R"({"type":"object"})")};
  struct Case {
    const char* name;
    std::optional<ReasoningLevel> reasoning;
    std::optional<double> temperature;
    std::optional<std::uint32_t> max_tokens;
    bool tools;
    bool system;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"thinking off", ReasoningLevel::None, 0.3, std::nullopt, false, true,
       R"({"model":"m","system":"S","messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}],"max_tokens":8192,"temperature":0.3,"stream":true})"},
      {"low", ReasoningLevel::Low, std::nullopt, std::nullopt, false, false,
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}],"max_tokens":9216,"thinking":{"type":"enabled","budget_tokens":1024},"stream":true})"},
      {"medium", ReasoningLevel::Medium, std::nullopt, std::nullopt, false, false,
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}],"max_tokens":12288,"thinking":{"type":"enabled","budget_tokens":4096},"stream":true})"},
      {"high with tools", ReasoningLevel::High, std::nullopt, std::nullopt, true, true,
       R"({"model":"m","system":"S","messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}],"max_tokens":24576,"thinking":{"type":"enabled","budget_tokens":16384},"tools":[{"name":"list_tags","description":"Lists tags.","input_schema":{"type":"object"}}],"stream":true})"},
      {"max over a set budget", ReasoningLevel::Max, std::nullopt, 1000, false, false,
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}],"max_tokens":33000,"thinking":{"type":"enabled","budget_tokens":32000},"stream":true})"},
      {"nothing set", std::nullopt, std::nullopt, std::nullopt, false, false,
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}],"max_tokens":8192,"stream":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatRequest r;
    if (c.system) r.system = "S";
    r.messages.push_back(user_text("hi"));
    if (c.tools) r.tools.push_back(tool);
    ChatOptions o;
    o.reasoning = c.reasoning;
    o.temperature = c.temperature;
    o.max_tokens = c.max_tokens;
    EXPECT_EQ(encode_chat_request(target(AdapterKind::Anthropic, "m"), r, o, true).body, c.expected);
  }
}

TEST(WireAnthropicTest, ThinkingWaitsWhileTheLastAssistantMessageCalledTools) {
  // Anthropic refuses thinking when the last assistant message's tool calls come without their
  // signed thinking block, which is not kept; once a plain answer closes the loop it is back.
  ChatRequest r;
  r.messages.push_back(user_text("go"));
  ChatMessage call;
  call.role = ChatRole::Assistant;
  call.parts.push_back(ReasoningPart{""});
  call.parts.push_back(ToolCallPart{"t", "f", parse_or_null("{}")});
  r.messages.push_back(call);
  ChatMessage answer;
  answer.role = ChatRole::Tool;
  answer.parts.push_back(ToolResponsePart{"t", "ok"});
  r.messages.push_back(answer);
  ChatOptions o;
  o.reasoning = ReasoningLevel::High;
  const json::Value in_loop = parse_or_null(encode_chat_request(target(AdapterKind::Anthropic, "m"), r, o, true).body);
  EXPECT_EQ(in_loop.get("thinking"), nullptr);
  EXPECT_EQ(json::to_compact(*in_loop.get("max_tokens")), "8192");

  ChatMessage done;
  done.role = ChatRole::Assistant;
  done.parts.push_back(TextPart{"Done"});
  r.messages.push_back(done);
  r.messages.push_back(user_text("next"));
  const json::Value after = parse_or_null(encode_chat_request(target(AdapterKind::Anthropic, "m"), r, o, true).body);
  ASSERT_NE(after.get("thinking"), nullptr);
  EXPECT_EQ(json::to_compact(*after.get("thinking")), R"({"type":"enabled","budget_tokens":16384})");
}

TEST(WireAnthropicTest, EmptyTextsAndTheProbe) {
  ChatRequest r;
  r.messages.push_back(user_text(""));
  ChatMessage call;
  call.role = ChatRole::Assistant;
  call.parts.push_back(TextPart{""});
  call.parts.push_back(ToolCallPart{"t", "f", parse_or_null("{}")});
  r.messages.push_back(call);
  EXPECT_EQ(encode_chat_request(target(AdapterKind::Anthropic, "m"), r, {}, false).body,
            R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":""}]},)"
            R"({"role":"assistant","content":[{"type":"tool_use","id":"t","name":"f","input":{}}]}],"max_tokens":8192,"stream":false})");

  const WireRequest probe = encode_chat_request(target(AdapterKind::Anthropic, "claude-x", std::nullopt),
                                                probe_request(), probe_options(), false);
  EXPECT_EQ(probe.body,
            R"({"model":"claude-x","messages":[{"role":"user","content":[{"type":"text","text":"ping"}]}],"max_tokens":1,"stream":false})");
  using Headers = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(probe.headers, (Headers{{"Content-Type", "application/json"}, {"anthropic-version", "2023-06-01"}}));
}

// ---- Streams ---------------------------------------------------------------------------------

std::string anthropic_event(const char* name, const std::string& data) {
  return std::string("event: ") + name + "\ndata: " + data + "\n\n";
}

std::string anthropic_stream() {
  return anthropic_event("message_start",
               R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","content":[],"usage":{"input_tokens":10,"cache_creation_input_tokens":20,"cache_read_input_tokens":30,"cache_creation":{"ephemeral_5m_input_tokens":15,"ephemeral_1h_input_tokens":5},"output_tokens":1}}})") +
         anthropic_event("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"","signature":""}})") +
         anthropic_event("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"Plan"}})") +
         anthropic_event("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"EqQB"}})") +
         anthropic_event("content_block_stop", R"({"type":"content_block_stop","index":0})") +
         anthropic_event("ping", R"({"type":"ping"})") +
         anthropic_event("content_block_start", R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})") +
         anthropic_event("content_block_delta", R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"On it"}})") +
         anthropic_event("content_block_delta", R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":""}})") +
         anthropic_event("content_block_start", R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"toolu_a","name":"list_records","input":{}}})") +
         anthropic_event("content_block_delta", R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":""}})") +
         anthropic_event("content_block_delta", R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"limit\""}})") +
         anthropic_event("content_block_delta", R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":": 3}"}})") +
         anthropic_event("content_block_start", R"({"type":"content_block_start","index":3,"content_block":{"type":"tool_use","id":"toolu_b","name":"list_tags","input":{}}})") +
         anthropic_event("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":42}})") +
         anthropic_event("message_stop", R"({"type":"message_stop"})");
}

TEST(WireAnthropicTest, StreamInAnyPieces) {
  const std::string body = anthropic_stream();
  const Decoded whole = decode_stream(WireFamily::AnthropicMessages, capture_all(), body);
  ASSERT_FALSE(whole.error) << whole.error->message;
  EXPECT_EQ(whole.events,
            (std::vector<std::string>{
                "start", "reasoning:Plan", "signature:EqQB", "text:On it", R"(tool[0]:toolu_a|list_records|{})",
                R"(tool[0]:||"")", R"(tool[0]:||"{\"limit\"")", R"(tool[0]:||": 3}")",
                R"(tool[1]:toolu_b|list_tags|{})",
                R"(end text=On it reasoning=Plan call=toolu_a|list_records|"{\"limit\": 3}" call=toolu_b|list_tags|{} )"
                R"(usage={"prompt_tokens":60,"prompt_tokens_details":{"cache_creation_tokens":20,"cache_creation_details":{"ephemeral_5m_tokens":15,"ephemeral_1h_tokens":5},"cached_tokens":30},"completion_tokens":42,"total_tokens":102})"}));
  for (std::size_t piece : {std::size_t{1}, std::size_t{13}}) {
    SCOPED_TRACE(piece);
    const Decoded split = decode_stream(WireFamily::AnthropicMessages, capture_all(), body, piece);
    EXPECT_FALSE(split.error);
    EXPECT_EQ(split.events, whole.events);
  }
}

TEST(WireAnthropicTest, StreamErrorsAndEnds) {
  const std::string failing =
      anthropic_event("message_start", R"({"type":"message_start","message":{"usage":{"input_tokens":1}}})") +
      anthropic_event("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}})") +
      anthropic_event("error", R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})");
  for (std::size_t piece : {std::size_t{0}, std::size_t{1}}) {
    const Decoded d = decode_stream(WireFamily::AnthropicMessages, capture_all(), failing, piece);
    ASSERT_TRUE(d.error);
    EXPECT_EQ(d.error->kind, ProviderError::Kind::Stream);
    EXPECT_EQ(d.error->message, "Overloaded");
    EXPECT_EQ(d.events, (std::vector<std::string>{"start", "text:x"}));
  }
  // The event name alone is enough to know an event.
  const Decoded by_name = decode_stream(WireFamily::AnthropicMessages, {}, anthropic_event("error", R"({"error":{"message":"bad"}})"));
  ASSERT_TRUE(by_name.error);
  EXPECT_EQ(by_name.error->message, "bad");

  // Without message_stop the body's end finishes; after it nothing more is read.
  const Decoded cut = decode_stream(WireFamily::AnthropicMessages, capture_all(),
                                    anthropic_event("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"}})"));
  ASSERT_FALSE(cut.error);
  EXPECT_EQ(cut.events, (std::vector<std::string>{"start", "text:a", "end text=a"}));
  const Decoded stopped =
      decode_stream(WireFamily::AnthropicMessages, capture_all(),
                    anthropic_event("message_stop", R"({"type":"message_stop"})") + "data: not json\n\n");
  ASSERT_FALSE(stopped.error);
  EXPECT_EQ(stopped.events, (std::vector<std::string>{"start", "end text="}));

  const Decoded garbage = decode_stream(WireFamily::AnthropicMessages, {}, "event: message_start\ndata: {oops\n\n");
  ASSERT_TRUE(garbage.error);
  EXPECT_EQ(garbage.error->kind, ProviderError::Kind::Protocol);
}

TEST(WireAnthropicTest, WholeAnswers) {
  auto full = decode_chat_response(WireFamily::AnthropicMessages, R"({
    "id":"msg_1","type":"message","role":"assistant","content":[
      {"type":"thinking","thinking":"Why","signature":"sig"},
      {"type":"text","text":"Hi "},{"type":"text","text":"there"},
      {"type":"tool_use","id":"toolu_1","name":"f","input":{"a":1}}],
    "stop_reason":"tool_use","usage":{"input_tokens":7,"output_tokens":3}})");
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->text, "Hi there");
  EXPECT_EQ(full->reasoning, std::optional<std::string>("Why"));
  ASSERT_EQ(full->tool_calls.size(), 1u);
  EXPECT_EQ(full->tool_calls[0].call_id, "toolu_1");
  EXPECT_EQ(full->tool_calls[0].arguments, parse_or_null(R"({"a":1})"));
  ASSERT_TRUE(full->usage);
  EXPECT_EQ(json::to_compact(usage_json(*full->usage)), R"({"prompt_tokens":7,"completion_tokens":3,"total_tokens":10})");

  auto probe = decode_chat_response(WireFamily::AnthropicMessages,
                                    R"({"type":"message","content":[],"stop_reason":"max_tokens"})");
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->text, "");

  auto error = decode_chat_response(WireFamily::AnthropicMessages,
                                    R"({"type":"error","error":{"type":"invalid_request_error","message":"max_tokens: too big"}})");
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().message, "max_tokens: too big");
  auto bad = decode_chat_response(WireFamily::AnthropicMessages, "oops");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ProviderError::Kind::Protocol);
}

}  // namespace
}  // namespace tova::ai_assistant::client
