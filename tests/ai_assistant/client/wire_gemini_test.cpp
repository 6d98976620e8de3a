/*
 * Checks the Gemini format in both directions: a ChatRequest encoded into URL, headers and JSON
 * body, and answers decoded from an event stream or from one JSON document. Requests tie a tool
 * answer to its call by id, while the expected Gemini body names the function instead, so encoding
 * has to look the name up, and decoding makes up an id where the answer has none. Bodies are
 * compared as whole strings and stream events as an ordered list of text lines, so order counts in
 * both.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai_assistant/client/wire.h"
#include "wire_test_support.h"

namespace tova::ai_assistant::client {
namespace {

using namespace wire_test;

// Ends in a slash because the expected URLs continue directly with "models/".
const char* const kGeminiEndpoint = "https://generativelanguage.googleapis.com/v1beta/";

// Messages and contents entries don't match one to one. Assistant becomes "model", Tool becomes
// "user", and neighbours with the same resulting role share an entry: the two last tool answers
// and the attachment message form a single user entry, so seven messages give five entries.
TEST(WireGeminiTest, ConversationBodyUrlAndHeaders) {
  ChatRequest r;
  // The system text is expected in systemInstruction, outside contents, so it takes no part in the
  // order of turns.
  r.system = "Be brief.";
  ChatMessage look = user_text("Look");
  look.parts.push_back(ImagePart{"image/png", "iVBOR", std::nullopt});
  r.messages.push_back(look);
  // An earlier step used the same call id: the name comes from the latest call before the answer.
  ChatMessage old_call;
  old_call.role = ChatRole::Assistant;
  old_call.parts.push_back(ToolCallPart{"call_0", "list_tags", parse_or_null("{}")});
  r.messages.push_back(old_call);
  ChatMessage old_answer;
  old_answer.role = ChatRole::Tool;
  old_answer.parts.push_back(ToolResponsePart{"call_0", "tags"});
  r.messages.push_back(old_answer);
  ChatMessage call;
  call.role = ChatRole::Assistant;
  // Leaves no trace in the body, not even an empty part: the model entry starts with its first
  // functionCall.
  call.parts.push_back(ReasoningPart{"thoughts stay out"});
  call.parts.push_back(ToolCallPart{"call_0", "list_records", parse_or_null(R"({"limit":2})")});
  // These arguments are a JSON string that holds JSON text, unlike the parsed object of call_0.
  // Both must come out as an object in args.
  call.parts.push_back(ToolCallPart{"call_1", "read_record_text", json::Value(R"({"id":"r1"})")});
  r.messages.push_back(call);
  for (const char* id : {"call_0", "call_1"}) {
    ChatMessage answer;
    answer.role = ChatRole::Tool;
    // An answer carries an id and a text but no function name. The earlier answer to call_0
    // resolves to list_tags, this one to list_records, and call_1 to read_record_text.
    answer.parts.push_back(ToolResponsePart{id, std::string("answer ") + id});
    r.messages.push_back(answer);
  }
  ChatMessage attachment = user_text("![Visual attachment for tool call call_1]");
  attachment.parts.push_back(ImagePart{"image/jpeg", "/9j/", std::nullopt});
  r.messages.push_back(attachment);
  r.tools.push_back(ToolSpec{"list_records", "Lists records.", parse_or_null(R"({"type":"object"})")});
  ChatOptions o;
  o.temperature = 0.3;
  o.reasoning = ReasoningLevel::None;

  // The last argument chooses streaming: true gives streamGenerateContent with alt=sse, false
  // gives plain generateContent, as the probe below shows.
  const WireRequest w = encode_chat_request(target(AdapterKind::Gemini, "gemini-2.5-flash", "AIza-key", kGeminiEndpoint), r, o, true);
  EXPECT_EQ(w.url, "https://generativelanguage.googleapis.com/v1beta/models/gemini-2.5-flash:streamGenerateContent?alt=sse");
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // The key travels in a header and stays out of the URL. Without a key the header is left out
  // altogether, not sent empty.
  EXPECT_EQ(w.headers, (Headers{{"Content-Type", "application/json"}, {"x-goog-api-key", "AIza-key"}}));
  EXPECT_EQ(w.body,
            R"({"contents":[)"
            R"({"role":"user","parts":[{"text":"Look"},{"inlineData":{"mimeType":"image/png","data":"iVBOR"}}]},)"
            R"({"role":"model","parts":[{"functionCall":{"name":"list_tags","args":{}}}]},)"
            R"({"role":"user","parts":[{"functionResponse":{"name":"list_tags","response":{"content":"tags"}}}]},)"
            R"({"role":"model","parts":[{"functionCall":{"name":"list_records","args":{"limit":2}}},{"functionCall":{"name":"read_record_text","args":{"id":"r1"}}}]},)"
            R"({"role":"user","parts":[{"functionResponse":{"name":"list_records","response":{"content":"answer call_0"}}},)"
            R"({"functionResponse":{"name":"read_record_text","response":{"content":"answer call_1"}}},)"
            R"({"text":"![Visual attachment for tool call call_1]"},{"inlineData":{"mimeType":"image/jpeg","data":"/9j/"}}]}],)"
            R"("systemInstruction":{"parts":[{"text":"Be brief."}]},)"
            R"("tools":[{"functionDeclarations":[{"name":"list_records","description":"Lists records.","parameters":{"type":"object"}}]}],)"
            R"("generationConfig":{"temperature":0.3,"thinkingConfig":{"thinkingBudget":0}}})");
}

TEST(WireGeminiTest, ThinkingLevelsAndTheProbe) {
  struct Case {
    const char* name;
    std::optional<ReasoningLevel> reasoning;
    std::optional<std::uint32_t> max_tokens;
    const char* config;  // the generationConfig member, or "" for none
  };
  // Unset and None differ: unset writes no thinkingConfig, while None writes a budget of 0 without
  // includeThoughts. The other levels write their budget and ask for the thoughts. The token limit
  // and the budget don't adjust each other: 500 and 24576 stand side by side in the last row.
  const std::vector<Case> cases = {
      {"nothing set", std::nullopt, std::nullopt, ""},
      {"none", ReasoningLevel::None, std::nullopt, R"(,"generationConfig":{"thinkingConfig":{"thinkingBudget":0}})"},
      {"low", ReasoningLevel::Low, std::nullopt,
       R"(,"generationConfig":{"thinkingConfig":{"thinkingBudget":1024,"includeThoughts":true}})"},
      {"medium", ReasoningLevel::Medium, std::nullopt,
       R"(,"generationConfig":{"thinkingConfig":{"thinkingBudget":4096,"includeThoughts":true}})"},
      {"high", ReasoningLevel::High, std::nullopt,
       R"(,"generationConfig":{"thinkingConfig":{"thinkingBudget":16384,"includeThoughts":true}})"},
      {"max with a limit", ReasoningLevel::Max, 500,
       R"(,"generationConfig":{"maxOutputTokens":500,"thinkingConfig":{"thinkingBudget":24576,"includeThoughts":true}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChatOptions o;
    o.reasoning = c.reasoning;
    o.max_tokens = c.max_tokens;
    // The row's text is spliced in between the contents array and the closing brace, which is why
    // it brings its own leading comma and why "" means no generationConfig at all.
    EXPECT_EQ(encode_chat_request(target(AdapterKind::Gemini, "g"), probe_request(), o, true).body,
              std::string(R"({"contents":[{"role":"user","parts":[{"text":"ping"}]}])") + c.config + "}");
  }
  // The probe options ask for one output token with thinking off, and the target has no key.
  const WireRequest probe =
      encode_chat_request(target(AdapterKind::Gemini, "gemini-2.5-flash", std::nullopt, kGeminiEndpoint),
                          probe_request(), probe_options(), false);
  EXPECT_EQ(probe.url, "https://generativelanguage.googleapis.com/v1beta/models/gemini-2.5-flash:generateContent");
  EXPECT_EQ(probe.body,
            R"({"contents":[{"role":"user","parts":[{"text":"ping"}]}],"generationConfig":{"maxOutputTokens":1,"thinkingConfig":{"thinkingBudget":0}}})");
  using Headers = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(probe.headers, (Headers{{"Content-Type", "application/json"}}));
}

TEST(WireGeminiTest, TheModelStaysOnePathSegment) {
  // Unescaped, the colon, question mark, hash and slashes in this name would start another method,
  // a query, a fragment or new path segments. The dots stay as they are: with both slashes written
  // as %2F, they don't form a segment of their own.
  const WireRequest w = encode_chat_request(target(AdapterKind::Gemini, "x:generateContent?key=1#/../y", "k", kGeminiEndpoint),
                                            probe_request(), {}, true);
  EXPECT_EQ(w.url,
            "https://generativelanguage.googleapis.com/v1beta/models/"
            "x%3AgenerateContent%3Fkey%3D1%23%2F..%2Fy:streamGenerateContent?alt=sse");
}

TEST(WireGeminiTest, EmptyTextsAreLeftOut) {
  ChatRequest r;
  // This text is the message's only part, so it is kept as an empty text and the entry doesn't end
  // up without parts. The empty text in the assistant message below is dropped, since a call
  // remains there.
  r.messages.push_back(user_text(""));
  ChatMessage call;
  call.role = ChatRole::Assistant;
  call.parts.push_back(TextPart{""});
  // Arguments that are not an object, here the number 42, become an empty args object.
  call.parts.push_back(ToolCallPart{"c", "f", json::Value(42)});
  r.messages.push_back(call);
  EXPECT_EQ(encode_chat_request(target(AdapterKind::Gemini, "g"), r, {}, true).body,
            R"({"contents":[{"role":"user","parts":[{"text":""}]},{"role":"model","parts":[{"functionCall":{"name":"f","args":{}}}]}]})");
}

// ---- Streams ---------------------------------------------------------------------------------

TEST(WireGeminiTest, StreamInAnyPieces) {
  // Three chunks: a thought, a text with a signature, then an empty text and two calls. The
  // thought goes to reasoning, the signature follows its text, and the empty text gives no event.
  // The first call has no id and gets call_0; the second keeps "own", and its missing args become
  // {}.
  const std::string body =
      sse({R"({"candidates":[{"content":{"role":"model","parts":[{"text":"Considering","thought":true}]}}],"usageMetadata":{"promptTokenCount":10,"totalTokenCount":10}})",
           R"({"candidates":[{"content":{"role":"model","parts":[{"text":"Hello","thoughtSignature":"c2ln"}]}}]})",
           R"({"candidates":[{"content":{"role":"model","parts":[{"text":""},{"functionCall":{"name":"list_records","args":{"limit":2}}},{"functionCall":{"id":"own","name":"list_tags"}}]},"finishReason":"STOP"}],)"
           R"("usageMetadata":{"promptTokenCount":10,"candidatesTokenCount":5,"thoughtsTokenCount":7,"cachedContentTokenCount":4,"totalTokenCount":22}})"});
  const Decoded whole = decode_stream(WireFamily::Gemini, capture_all(), body);
  ASSERT_FALSE(whole.error) << whole.error->message;
  // Thinking counts as completion: 5 candidate tokens + 7 thought tokens = 12, and with 10 prompt
  // tokens that meets the reported total of 22. The last chunk's counts win over the first chunk's
  // total of 10.
  EXPECT_EQ(whole.events,
            (std::vector<std::string>{
                "start", "reasoning:Considering", "text:Hello", "signature:c2ln",
                R"(tool[0]:call_0|list_records|{"limit":2})", "tool[1]:own|list_tags|{}",
                R"(end text=Hello reasoning=Considering call=call_0|list_records|{"limit":2} call=own|list_tags|{} )"
                R"(usage={"prompt_tokens":10,"prompt_tokens_details":{"cached_tokens":4},"completion_tokens":12,"completion_tokens_details":{"reasoning_tokens":7},"total_tokens":22})"}));
  // Network reads can end anywhere, so the events must not depend on where the body is split. A
  // piece size of 1 breaks inside every line and escape; 9 puts the breaks at shifting places.
  for (std::size_t piece : {std::size_t{1}, std::size_t{9}}) {
    SCOPED_TRACE(piece);
    const Decoded split = decode_stream(WireFamily::Gemini, capture_all(), body, piece);
    EXPECT_FALSE(split.error);
    EXPECT_EQ(split.events, whole.events);
  }
  // Windows line ends from a proxy read the same.
  std::string crlf;
  // With one-byte pieces below, each carriage return arrives apart from its newline, so a line end
  // has to be recognised across two pieces.
  for (char c : body) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  EXPECT_EQ(decode_stream(WireFamily::Gemini, capture_all(), crlf, 1).events, whole.events);
}

TEST(WireGeminiTest, StreamErrors) {
  const std::string failing =
      sse({R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}]})",
           R"({"error":{"code":503,"message":"The model is overloaded.","status":"UNAVAILABLE"}})"});
  // The text before the error is still delivered, but no end event follows it. A failure the
  // provider reports inside the stream has kind Stream.
  for (std::size_t piece : {std::size_t{0}, std::size_t{1}}) {
    const Decoded d = decode_stream(WireFamily::Gemini, capture_all(), failing, piece);
    ASSERT_TRUE(d.error);
    EXPECT_EQ(d.error->kind, ProviderError::Kind::Stream);
    EXPECT_EQ(d.error->message, "The model is overloaded.");
    EXPECT_EQ(d.events, (std::vector<std::string>{"start", "text:a"}));
  }
  // Valid JSON of the wrong shape, an object where candidates should be an array, has kind
  // Protocol instead.
  const Decoded garbage = decode_stream(WireFamily::Gemini, {}, sse({R"({"candidates":{}})"}));
  ASSERT_TRUE(garbage.error);
  EXPECT_EQ(garbage.error->kind, ProviderError::Kind::Protocol);
  // Chunks without candidates (usage only) and empty parts give no events.
  const Decoded quiet = decode_stream(WireFamily::Gemini, capture_all(),
                                      sse({R"({"usageMetadata":{"promptTokenCount":2}})",
                                           R"({"candidates":[{"content":{"parts":[]}}]})", R"({"candidates":[{}]})"}));
  ASSERT_FALSE(quiet.error);
  // Start and end come even when there is no content, and the usage from the first chunk survives
  // the later chunks that carry none.
  EXPECT_EQ(quiet.events, (std::vector<std::string>{"start", R"(end text= usage={"prompt_tokens":2})"}));
}

TEST(WireGeminiTest, WholeAnswers) {
  // The same rules as in a stream: the thought is kept out of text, and made-up ids count the
  // calls, not the parts, so the third and fourth parts become call_0 and call_1.
  auto full = decode_chat_response(WireFamily::Gemini, R"({"candidates":[{"content":{"role":"model","parts":[
      {"text":"why","thought":true},{"text":"Hi"},{"functionCall":{"name":"f","args":{"a":1}}},{"functionCall":{"name":"g","args":{}}}]}}],
      "usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":1,"totalTokenCount":4}})");
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->text, "Hi");
  EXPECT_EQ(full->reasoning, std::optional<std::string>("why"));
  // An ASSERT, because the lines below index both elements and would read past the end of a
  // shorter list.
  ASSERT_EQ(full->tool_calls.size(), 2u);
  EXPECT_EQ(full->tool_calls[0].call_id, "call_0");
  EXPECT_EQ(full->tool_calls[0].arguments, parse_or_null(R"({"a":1})"));
  EXPECT_EQ(full->tool_calls[1].call_id, "call_1");
  EXPECT_EQ(full->tool_calls[1].fn_name, "g");
  ASSERT_TRUE(full->usage);
  EXPECT_EQ(json::to_compact(usage_json(*full->usage)), R"({"prompt_tokens":3,"completion_tokens":1,"total_tokens":4})");

  // A candidate without content is a valid answer with empty text. A request limited to one token,
  // like the probe, can end with MAX_TOKENS before any text appears.
  auto probe = decode_chat_response(WireFamily::Gemini, R"({"candidates":[{"finishReason":"MAX_TOKENS"}]})");
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->text, "");

  auto error = decode_chat_response(WireFamily::Gemini, R"({"error":{"code":400,"message":"API key not valid."}})");
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().message, "API key not valid.");
  // An empty body is not JSON, so it fails as Protocol and does not count as an empty answer.
  auto bad = decode_chat_response(WireFamily::Gemini, "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ProviderError::Kind::Protocol);
}

}  // namespace
}  // namespace tova::ai_assistant::client
