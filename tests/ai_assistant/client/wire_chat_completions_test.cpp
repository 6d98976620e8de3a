#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai_assistant/client/wire.h"
#include "wire_test_support.h"

namespace tova::ai_assistant::client {
namespace {

using namespace wire_test;

json::Value list_schema() { return parse_or_null(R"({"type":"object","properties":{"limit":{"type":"integer"}}})"); }

ChatRequest chat_conversation() {
  ChatRequest r;
  r.system = "Be brief.";
  ChatMessage look = user_text("Look");
  look.parts.push_back(ImagePart{"image/png", "iVBOR", std::string("shot.png")});
  r.messages.push_back(look);
  ChatMessage call;
  call.role = ChatRole::Assistant;
  call.parts.push_back(ReasoningPart{"think"});
  call.parts.push_back(ToolCallPart{"c1", "list_records", parse_or_null(R"({"limit":2})")});
  r.messages.push_back(call);
  ChatMessage answer;
  answer.role = ChatRole::Tool;
  answer.parts.push_back(ToolResponsePart{"c1", "[]"});
  r.messages.push_back(answer);
  ChatMessage attachment = user_text("![Visual attachment for tool call c1]");
  attachment.parts.push_back(ImagePart{"image/jpeg", "/9j/", std::nullopt});
  r.messages.push_back(attachment);
  ChatMessage done;
  done.role = ChatRole::Assistant;
  done.parts.push_back(TextPart{"Done"});
  r.messages.push_back(done);
  r.messages.push_back(user_text("Thanks"));
  return r;
}

TEST(WireChatCompletionsTest, ConversationBody) {
  const WireRequest w = encode_chat_request(target(AdapterKind::OpenAi, "gpt-x"), chat_conversation(), {}, true);
  EXPECT_EQ(w.url, "https://api.example.test/v1/chat/completions");
  EXPECT_EQ(w.body,
            R"({"model":"gpt-x","messages":[{"role":"system","content":"Be brief."},)"
            R"({"role":"user","content":[{"type":"text","text":"Look"},{"type":"image_url","image_url":{"url":"data:image/png;base64,iVBOR"}}]},)"
            R"({"role":"assistant","content":null,"reasoning_content":"think","tool_calls":[{"id":"c1","type":"function","function":{"name":"list_records","arguments":"{\"limit\":2}"}}]},)"
            R"({"role":"tool","tool_call_id":"c1","content":"[]"},)"
            R"({"role":"user","content":[{"type":"text","text":"![Visual attachment for tool call c1]"},{"type":"image_url","image_url":{"url":"data:image/jpeg;base64,/9j/"}}]},)"
            R"({"role":"assistant","content":"Done"},{"role":"user","content":"Thanks"}],)"
            R"("stream":true,"stream_options":{"include_usage":true}})");
}

TEST(WireChatCompletionsTest, AssistantContentAndReasoningForms) {
  struct Case {
    const char* name;
    std::vector<ChatPart> parts;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"empty text, no calls", {TextPart{""}}, R"({"role":"assistant","content":""})"},
      {"no parts at all", {}, R"({"role":"assistant","content":""})"},
      {"empty reasoning is still sent", {ReasoningPart{""}, ToolCallPart{"k", "f", parse_or_null("{}")}},
       R"({"role":"assistant","content":null,"reasoning_content":"","tool_calls":[{"id":"k","type":"function","function":{"name":"f","arguments":"{}"}}]})"},
      {"text with a call", {TextPart{"Let me look."}, ToolCallPart{"k", "f", parse_or_null(R"({"q":"a b"})")}},
       R"({"role":"assistant","content":"Let me look.","tool_calls":[{"id":"k","type":"function","function":{"name":"f","arguments":"{\"q\":\"a b\"}"}}]})"},
      {"arguments already a text go as they are", {ToolCallPart{"k", "f", json::Value(R"({"x":1})")}},
       R"({"role":"assistant","content":null,"tool_calls":[{"id":"k","type":"function","function":{"name":"f","arguments":"{\"x\":1}"}}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatRequest r;
    ChatMessage m;
    m.role = ChatRole::Assistant;
    m.parts = c.parts;
    r.messages.push_back(m);
    const WireRequest w = encode_chat_request(target(AdapterKind::DeepSeek, "m"), r, {}, false);
    EXPECT_EQ(w.body, std::string(R"({"model":"m","messages":[)") + c.message + R"(],"stream":false})");
  }
}

TEST(WireChatCompletionsTest, OptionsPerKind) {
  ToolSpec tool{"list_records", "Lists records.", list_schema()};
  struct Case {
    const char* name;
    AdapterKind kind;
    std::optional<ReasoningLevel> reasoning;
    std::optional<double> temperature;
    std::optional<std::uint32_t> max_tokens;
    bool tools;
    const char* tail;  // after "stream":true,"stream_options":{...}
  };
  const std::vector<Case> cases = {
      {"nothing set", AdapterKind::OpenAi, std::nullopt, std::nullopt, std::nullopt, false, ""},
      {"deepseek thinking off", AdapterKind::DeepSeek, ReasoningLevel::None, 0.3, std::nullopt, false,
       R"(,"temperature":0.3,"thinking":{"type":"disabled"})"},
      {"deepseek low", AdapterKind::DeepSeek, ReasoningLevel::Low, std::nullopt, std::nullopt, false,
       R"(,"thinking":{"type":"enabled"},"reasoning_effort":"low")"},
      {"deepseek medium", AdapterKind::DeepSeek, ReasoningLevel::Medium, std::nullopt, std::nullopt, false,
       R"(,"thinking":{"type":"enabled"},"reasoning_effort":"medium")"},
      {"deepseek high", AdapterKind::DeepSeek, ReasoningLevel::High, std::nullopt, std::nullopt, false,
       R"(,"thinking":{"type":"enabled"},"reasoning_effort":"high")"},
      {"deepseek max", AdapterKind::DeepSeek, ReasoningLevel::Max, std::nullopt, std::nullopt, true,
       R"(,"tools":[{"type":"function","function":{"name":"list_records","description":"Lists records.","parameters":{"type":"object","properties":{"limit":{"type":"integer"}}}}}],"thinking":{"type":"enabled"},"reasoning_effort":"max")"},
      {"openai none sends nothing", AdapterKind::OpenAi, ReasoningLevel::None, 0.3, std::nullopt, false,
       R"(,"temperature":0.3)"},
      {"openai max is high", AdapterKind::OpenAi, ReasoningLevel::Max, std::nullopt, std::nullopt, false,
       R"(,"reasoning_effort":"high")"},
      {"groq low", AdapterKind::Groq, ReasoningLevel::Low, std::nullopt, std::nullopt, false,
       R"(,"reasoning_effort":"low")"},
      {"ollama medium with tools", AdapterKind::Ollama, ReasoningLevel::Medium, std::nullopt, 64, true,
       R"(,"max_tokens":64,"tools":[{"type":"function","function":{"name":"list_records","description":"Lists records.","parameters":{"type":"object","properties":{"limit":{"type":"integer"}}}}}],"reasoning_effort":"medium")"},
      {"temperature zero is sent", AdapterKind::Mistral, std::nullopt, 0.0, std::nullopt, false,
       R"(,"temperature":0.0)"},
      {"openrouter high with temperature", AdapterKind::OpenRouter, ReasoningLevel::High, 1.0, 10, false,
       R"(,"max_tokens":10,"temperature":1.0,"reasoning_effort":"high")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatRequest r;
    r.messages.push_back(user_text("hi"));
    if (c.tools) r.tools.push_back(tool);
    ChatOptions o;
    o.reasoning = c.reasoning;
    o.temperature = c.temperature;
    o.max_tokens = c.max_tokens;
    const WireRequest w = encode_chat_request(target(c.kind, "m"), r, o, true);
    EXPECT_EQ(w.body, std::string(R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true,)") +
                          R"("stream_options":{"include_usage":true})" + c.tail + "}");
  }
}

TEST(WireChatCompletionsTest, ProbeFormAndHeaders) {
  const WireRequest deepseek =
      encode_chat_request(target(AdapterKind::DeepSeek, "deepseek-chat"), probe_request(), probe_options(), false);
  EXPECT_EQ(deepseek.body,
            R"({"model":"deepseek-chat","messages":[{"role":"user","content":"ping"}],"stream":false,"max_tokens":1,"thinking":{"type":"disabled"}})");
  using Headers = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(deepseek.headers, (Headers{{"Content-Type", "application/json"}, {"Authorization", "Bearer sk-test-key"}}));

  const WireRequest ollama = encode_chat_request(
      target(AdapterKind::Ollama, "llama3", std::nullopt, "http://127.0.0.1:11434/v1/"), probe_request(),
      probe_options(), false);
  EXPECT_EQ(ollama.url, "http://127.0.0.1:11434/v1/chat/completions");
  EXPECT_EQ(ollama.body, R"({"model":"llama3","messages":[{"role":"user","content":"ping"}],"stream":false,"max_tokens":1})");
  EXPECT_EQ(ollama.headers, (Headers{{"Content-Type", "application/json"}}));
  const WireRequest empty_key = encode_chat_request(target(AdapterKind::Ollama, "llama3", std::string()),
                                                    probe_request(), probe_options(), false);
  EXPECT_EQ(empty_key.headers, (Headers{{"Content-Type", "application/json"}}));
}

TEST(WireChatCompletionsTest, ToolAnswersComeBeforeTheirAttachments) {
  // Two calls whose answers both carry images: both tool messages must follow the assistant
  // message at once; the two attachment messages come after them, in their order.
  ChatRequest r;
  ChatMessage call;
  call.role = ChatRole::Assistant;
  call.parts.push_back(ToolCallPart{"a", "f", parse_or_null("{}")});
  call.parts.push_back(ToolCallPart{"b", "f", parse_or_null("{}")});
  r.messages.push_back(call);
  for (const char* id : {"a", "b"}) {
    ChatMessage answer;
    answer.role = ChatRole::Tool;
    answer.parts.push_back(ToolResponsePart{id, std::string("ok ") + id});
    r.messages.push_back(answer);
    ChatMessage attachment = user_text(std::string("![Visual attachment for tool call ") + id + "]");
    attachment.parts.push_back(ImagePart{"image/png", id, std::nullopt});
    r.messages.push_back(attachment);
  }
  const json::Value body = parse_or_null(encode_chat_request(target(AdapterKind::OpenAi, "m"), r, {}, true).body);
  std::vector<std::string> order;
  for (const json::Value& m : body.get("messages")->as_array()) {
    std::string role = m.get("role")->as_string();
    if (role == "tool") role += ":" + m.get("tool_call_id")->as_string();
    if (role == "user") role += ":" + m.get("content")->as_array()[1].get("image_url")->get("url")->as_string();
    order.push_back(role);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"assistant", "tool:a", "tool:b", "user:data:image/png;base64,a",
                                             "user:data:image/png;base64,b"}));
}

// ---- Streams ---------------------------------------------------------------------------------

void expect_same_in_pieces(const std::string& body, const ChatOptions& options, const Decoded& whole) {
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}}) {
    SCOPED_TRACE(piece);
    const Decoded split = decode_stream(WireFamily::ChatCompletions, options, body, piece);
    EXPECT_EQ(split.events, whole.events);
    EXPECT_EQ(split.error.has_value(), whole.error.has_value());
    if (split.error && whole.error) EXPECT_EQ(split.error->message, whole.error->message);
  }
}

TEST(WireChatCompletionsTest, StreamOfTextReasoningAndUsage) {
  const std::string body =
      ": OPENROUTER PROCESSING\r\n\r\n" +
      sse({R"({"choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}],"usage":null})",
           R"({"choices":[{"index":0,"delta":{"reasoning_content":"Let me "}}],"usage":null})",
           R"({"choices":[{"index":0,"delta":{"reasoning_content":"think.","content":null}}]})",
           R"({"choices":[{"index":0,"delta":{"content":"Hel"}}]})",
           R"({"choices":[{"index":0,"delta":{"content":""}}]})",
           R"({"choices":[{"index":0,"delta":{"content":"lo \u4f60"}}]})",
           R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})",
           R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":5,"total_tokens":17,"prompt_tokens_details":{"cached_tokens":4},"completion_tokens_details":{"reasoning_tokens":3}}})",
           "[DONE]"});
  const Decoded whole = decode_stream(WireFamily::ChatCompletions, capture_all(), body);
  ASSERT_FALSE(whole.error) << whole.error->message;
  EXPECT_EQ(whole.events,
            (std::vector<std::string>{
                "start", "reasoning:Let me ", "reasoning:think.", "text:Hel", "text:lo \xE4\xBD\xA0",
                R"(end text=Hello )" "\xE4\xBD\xA0" R"( reasoning=Let me think. usage={"prompt_tokens":12,"prompt_tokens_details":{"cached_tokens":4},"completion_tokens":5,"completion_tokens_details":{"reasoning_tokens":3},"total_tokens":17})"}));
  expect_same_in_pieces(body, capture_all(), whole);
}

TEST(WireChatCompletionsTest, ReasoningMemberOfOtherServers) {
  const std::string body = sse({R"({"choices":[{"delta":{"reasoning":"hmm"}}]})",
                                R"({"choices":[{"delta":{"reasoning":{"effort":"low"},"content":"ok"}}]})", "[DONE]"});
  const Decoded d = decode_stream(WireFamily::ChatCompletions, capture_all(), body);
  ASSERT_FALSE(d.error);
  EXPECT_EQ(d.events, (std::vector<std::string>{"start", "reasoning:hmm", "text:ok", "end text=ok reasoning=hmm"}));
}

TEST(WireChatCompletionsTest, ToolCallFragmentsAreJoinedPerIndex) {
  const std::string body = sse({
      R"({"choices":[{"delta":{"content":"Looking.","tool_calls":[{"index":0,"id":"call_a","type":"function","function":{"name":"list_records","arguments":""}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"lim"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"call_b","function":{"name":"list_tags","arguments":"{}"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"it\":2}"}}]}}]})",
      R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})",
      "[DONE]",
  });
  const Decoded whole = decode_stream(WireFamily::ChatCompletions, capture_all(), body);
  ASSERT_FALSE(whole.error);
  EXPECT_EQ(whole.events,
            (std::vector<std::string>{
                "start", "text:Looking.", R"(tool[0]:call_a|list_records|"")", R"(tool[0]:||"{\"lim")",
                R"(tool[1]:call_b|list_tags|"{}")", R"(tool[0]:||"it\":2}")",
                R"(end text=Looking. call=call_a|list_records|"{\"limit\":2}" call=call_b|list_tags|"{}")"}));
  expect_same_in_pieces(body, capture_all(), whole);
}

TEST(WireChatCompletionsTest, ToolCallsWithoutIndexFollowTheirIds) {
  const std::string body = sse({
      R"({"choices":[{"delta":{"tool_calls":[{"id":"x","function":{"name":"f","arguments":"{\"a\":"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"function":{"arguments":"1}"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"id":"y","function":{"name":"g","arguments":{"b":2}}}]}}]})",
  });
  const Decoded d = decode_stream(WireFamily::ChatCompletions, capture_all(), body);
  ASSERT_FALSE(d.error);
  EXPECT_EQ(d.events.back(), R"(end text= call=x|f|"{\"a\":1}" call=y|g|{"b":2})");
}

TEST(WireChatCompletionsTest, EndCarriesOnlyWhatTheOptionsAsk) {
  const std::string body =
      sse({R"({"choices":[{"delta":{"reasoning_content":"r","content":"t","tool_calls":[{"index":0,"id":"i","function":{"name":"f","arguments":"{}"}}]}}],"usage":{"prompt_tokens":1}})",
           "[DONE]"});
  struct Case {
    const char* name;
    bool usage, content, reasoning, tool_calls;
    const char* end;
  };
  const std::vector<Case> cases = {
      {"nothing", false, false, false, false, "end"},
      {"usage", true, false, false, false, R"(end usage={"prompt_tokens":1})"},
      {"content holds the calls", false, true, false, false, R"(end text=t call=i|f|"{}")"},
      {"reasoning", false, false, true, false, "end reasoning=r"},
      {"tool calls alone", false, false, false, true, R"(end call=i|f|"{}")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatOptions o;
    o.capture_usage = c.usage;
    o.capture_content = c.content;
    o.capture_reasoning = c.reasoning;
    o.capture_tool_calls = c.tool_calls;
    const Decoded d = decode_stream(WireFamily::ChatCompletions, o, body);
    ASSERT_FALSE(d.error);
    EXPECT_EQ(d.events.back(), c.end);
  }
}

TEST(WireChatCompletionsTest, UsageWhereverItComes) {
  // DeepSeek names its cached prompt tokens apart; a usage null in later chunks keeps the count.
  const std::string body = sse({
      R"({"choices":[{"delta":{"content":"a"}}],"usage":{"prompt_tokens":9,"prompt_cache_hit_tokens":6,"prompt_cache_miss_tokens":3,"completion_tokens":1,"total_tokens":10}})",
      R"({"choices":[{"delta":{"content":"b"}}],"usage":null})",
      "[DONE]",
  });
  const Decoded d = decode_stream(WireFamily::ChatCompletions, capture_all(), body);
  ASSERT_FALSE(d.error);
  EXPECT_EQ(d.events.back(),
            R"(end text=ab usage={"prompt_tokens":9,"prompt_tokens_details":{"cached_tokens":6},"completion_tokens":1,"total_tokens":10})");

  const std::string every_count = sse({
      R"({"choices":[],"usage":{"prompt_tokens":20,"prompt_tokens_details":{"cached_tokens":2,"audio_tokens":3},"completion_tokens":8,"completion_tokens_details":{"accepted_prediction_tokens":1,"rejected_prediction_tokens":2,"reasoning_tokens":4,"audio_tokens":5},"total_tokens":28}})",
  });
  const Decoded all = decode_stream(WireFamily::ChatCompletions, capture_all(), every_count);
  EXPECT_EQ(all.events.back(),
            R"(end text= usage={"prompt_tokens":20,"prompt_tokens_details":{"cached_tokens":2,"audio_tokens":3},"completion_tokens":8,"completion_tokens_details":{"accepted_prediction_tokens":1,"rejected_prediction_tokens":2,"reasoning_tokens":4,"audio_tokens":5},"total_tokens":28})");
}

TEST(WireChatCompletionsTest, EndsAndErrors) {
  // No [DONE]: the body's end finishes the answer all the same.
  const Decoded no_done = decode_stream(WireFamily::ChatCompletions, capture_all(),
                                        "data: {\"choices\":[{\"delta\":{\"content\":\"cut\"}}]}\n\n");
  ASSERT_FALSE(no_done.error);
  EXPECT_EQ(no_done.events, (std::vector<std::string>{"start", "text:cut", "end text=cut"}));

  // Nothing after [DONE] is read.
  const Decoded after_done = decode_stream(WireFamily::ChatCompletions, capture_all(),
                                           sse({R"({"choices":[{"delta":{"content":"a"}}]})", "[DONE]",
                                                R"({"choices":[{"delta":{"content":"late"}}]})", "not json"}));
  ASSERT_FALSE(after_done.error);
  EXPECT_EQ(after_done.events, (std::vector<std::string>{"start", "text:a", "end text=a"}));

  // An empty body still starts and ends.
  const Decoded empty = decode_stream(WireFamily::ChatCompletions, {}, "");
  ASSERT_FALSE(empty.error);
  EXPECT_EQ(empty.events, (std::vector<std::string>{"start", "end"}));

  // An error chunk: the stream fails with the provider's message; what came before was sent.
  const std::string failing = sse({R"({"choices":[{"delta":{"content":"part"}}]})",
                                   R"({"error":{"message":"Rate limit reached","type":"rate_limit","code":429}})",
                                   R"({"choices":[{"delta":{"content":"never"}}]})"});
  for (std::size_t piece : {std::size_t{0}, std::size_t{1}}) {
    const Decoded d = decode_stream(WireFamily::ChatCompletions, capture_all(), failing, piece);
    ASSERT_TRUE(d.error);
    EXPECT_EQ(d.error->kind, ProviderError::Kind::Stream);
    EXPECT_EQ(d.error->message, "Rate limit reached");
    EXPECT_FALSE(d.error->http_status);
    EXPECT_EQ(d.events, (std::vector<std::string>{"start", "text:part"}));
  }
  const Decoded text_error = decode_stream(WireFamily::ChatCompletions, {}, sse({R"({"error":"model is loading"})"}));
  ASSERT_TRUE(text_error.error);
  EXPECT_EQ(text_error.error->message, "model is loading");

  // A chunk that is not JSON is a protocol failure, not a silent gap in the answer.
  const Decoded garbage = decode_stream(WireFamily::ChatCompletions, {}, sse({"{\"choices\":[{"}));
  ASSERT_TRUE(garbage.error);
  EXPECT_EQ(garbage.error->kind, ProviderError::Kind::Protocol);
}

TEST(WireChatCompletionsTest, AFailedDecoderKeepsItsError) {
  auto decoder = make_stream_decoder(WireFamily::ChatCompletions, capture_all());
  std::vector<std::string> events;
  auto emit = [&](const StreamEvent& e) { events.push_back(event_text(e)); };
  ASSERT_FALSE(decoder->feed("data: {\"error\":{\"message\":\"boom\"}}\n\n", emit));
  auto again = decoder->feed("data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n", emit);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "boom");
  auto finished = decoder->finish(emit);
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().message, "boom");
  EXPECT_EQ(events, std::vector<std::string>{"start"});
}

TEST(WireChatCompletionsTest, ContentListsOfReasoningModels) {
  const std::string body = sse({
      R"({"choices":[{"delta":{"content":[{"type":"thinking","thinking":[{"type":"text","text":"deep"}]}]}}]})",
      R"({"choices":[{"delta":{"content":[{"type":"text","text":"answer"}]}}]})",
  });
  const Decoded d = decode_stream(WireFamily::ChatCompletions, capture_all(), body);
  ASSERT_FALSE(d.error);
  EXPECT_EQ(d.events, (std::vector<std::string>{"start", "reasoning:deep", "text:answer", "end text=answer reasoning=deep"}));
}

// ---- Whole answers ---------------------------------------------------------------------------

TEST(WireChatCompletionsTest, WholeAnswers) {
  auto full = decode_chat_response(WireFamily::ChatCompletions, R"({
    "id":"x","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"Hi",
    "reasoning_content":"why","tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}},
    {"id":"c2","type":"function","function":{"name":"g","arguments":"{}"}}]},"finish_reason":"tool_calls"}],
    "usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}})");
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->text, "Hi");
  EXPECT_EQ(full->reasoning, std::optional<std::string>("why"));
  ASSERT_EQ(full->tool_calls.size(), 2u);
  EXPECT_EQ(full->tool_calls[0].call_id, "c1");
  EXPECT_EQ(full->tool_calls[0].fn_name, "f");
  EXPECT_EQ(full->tool_calls[0].arguments, json::Value(R"({"a":1})"));
  EXPECT_EQ(full->tool_calls[1].call_id, "c2");
  ASSERT_TRUE(full->usage);
  EXPECT_EQ(json::to_compact(usage_json(*full->usage)), R"({"prompt_tokens":3,"completion_tokens":1,"total_tokens":4})");

  // The probe's answer: one token or none at all is a success.
  auto tiny = decode_chat_response(WireFamily::ChatCompletions,
                                   R"({"choices":[{"message":{"role":"assistant","content":null}}]})");
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->text, "");
  EXPECT_FALSE(tiny->reasoning);
  EXPECT_TRUE(tiny->tool_calls.empty());
  EXPECT_FALSE(tiny->usage);

  auto error = decode_chat_response(WireFamily::ChatCompletions, R"({"error":{"message":"Model not found"}})");
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().kind, ProviderError::Kind::Stream);
  EXPECT_EQ(error.error().message, "Model not found");

  for (const char* bad : {"", "<html>", R"({"choices":"nope"})", "[1]"}) {
    SCOPED_TRACE(bad);
    auto r = decode_chat_response(WireFamily::ChatCompletions, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ProviderError::Kind::Protocol);
  }
}

}  // namespace
}  // namespace tova::ai_assistant::client
