// One provider call of an assistant step: the request it builds (messages, tools, options), the
// deltas it streams to the main window, the reply it gives back, its stops and its errors, against
// the in-process fake provider on loopback.
#include "ai_assistant/agent/provider_call.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ai_assistant/codes.h"
#include "core/events.h"
#include "core/json.h"
#include "support/fake_llm/fake_llm.h"

namespace tova::ai_assistant {
namespace {

using namespace std::chrono_literals;
using testing::FakeLlm;
using testing::FakePiece;
using testing::FakeReply;
using testing::FakeUsage;

// Compared for exact equality with the error of a 401 reply, so rewording that message in the
// program means changing this constant too.
constexpr std::string_view kProviderCallTest401Text = "API Key 无效或已过期（HTTP 401），请核对 DeepSeek 密钥后重试。";
// Used both as the provider's key and as the needle searched for in error texts, so it has to be
// distinctive enough not to turn up there by chance.
constexpr std::string_view kProviderCallTestKey = "sk-call-test-key-0042";

// A text that does not parse is recorded as a non-fatal failure and yields a null value, so the
// test goes on and its failure output shows the bad literal.
json::Value provider_call_test_json(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? *parsed : json::Value();
}

// A chat message as one line: the role, then each part.
std::string provider_call_test_line(const client::ChatMessage& message) {
  // Any role other than User and Assistant is rendered as "tool:".
  std::string out = message.role == client::ChatRole::User        ? "user:"
                    : message.role == client::ChatRole::Assistant ? "assistant:"
                                                                  : "tool:";
  // Parts are written in the order they are stored, so comparing the line also checks their order.
  // A part with no branch below would add just its leading space.
  for (const client::ChatPart& part : message.parts) {
    out += " ";
    if (const auto* t = std::get_if<client::TextPart>(&part)) {
      out += "text(" + t->text + ")";
    } else if (const auto* r = std::get_if<client::ReasoningPart>(&part)) {
      out += "reasoning(" + r->text + ")";
    } else if (const auto* i = std::get_if<client::ImagePart>(&part)) {
      // A missing name is shown as "-", which keeps it apart from an empty one.
      out += "image(" + i->mime_type + "," + i->base64 + "," + i->name.value_or("-") + ")";
    } else if (const auto* c = std::get_if<client::ToolCallPart>(&part)) {
      out += "call(" + c->call_id + "," + c->fn_name + "," + json::to_compact(c->arguments) + ")";
    } else if (const auto* p = std::get_if<client::ToolResponsePart>(&part)) {
      out += "response(" + p->call_id + "," + p->text + ")";
    }
  }
  return out;
}

// Gives one line per message, so comparing the whole list also checks the number of messages. The
// system text is a separate member of the request and does not appear here.
std::vector<std::string> provider_call_test_lines(const client::ChatRequest& request) {
  std::vector<std::string> lines;
  for (const auto& message : request.messages) lines.push_back(provider_call_test_line(message));
  return lines;
}

// The arguments are given as JSON text and stored parsed; leaving them out means an empty object,
// rendered as {}.
StoredToolCall provider_call_test_call(std::string id, std::string name, std::string_view arguments = "{}") {
  return StoredToolCall{std::move(id), std::move(name), provider_call_test_json(arguments)};
}

// Puts id, name and compact arguments in one string, so a single comparison covers the whole call.
std::string provider_call_test_text(const StoredToolCall& call) {
  return call.call_id + " " + call.fn_name + " " + json::to_compact(call.fn_arguments);
}

// The list is a function-local static, built at the first call. The checks inside
// provider_call_test_json therefore run while a test is running, not during static initialisation.
// Tests rely on the order: list_records first, search_app_guide second.
const std::vector<client::ToolSpec>& provider_call_test_tools() {
  static const std::vector<client::ToolSpec> tools = {
      {"list_records", "Lists records", provider_call_test_json(R"({"type":"object","properties":{}})")},
      {"search_app_guide", "Searches the guide", provider_call_test_json(R"({"type":"object","required":["query"]})")},
  };
  return tools;
}

// ---- The request ---------------------------------------------------------------------------------

TEST(ProviderCallRequestTest, AssistantEntriesGetAnEmptyReasoningPartOnlyForToolCallsOfAThinkingStepWithTools) {
  // One assistant step with a call, no text and no stored reasoning. The first three cases share
  // it and differ just in their two flags, so "reasoning()" showing up in the first case alone
  // must come from thinking and tools being on together.
  const std::vector<ProviderMessage> without_reasoning = {
      ProviderAssistantEntry{std::nullopt, "", {provider_call_test_call("c1", "list_records", R"({"limit":2})")}}};
  struct Case {
    const char* what;
    std::vector<ProviderMessage> messages;
    bool thinking;
    bool tools;
    std::string expected;
  };
  // Absent and empty reasoning are different inputs here. std::nullopt can gain an empty part
  // through the flags, while a stored empty string is sent even with both flags off. Text follows
  // a similar rule: empty text is left out when there are calls, but becomes "text()" when the
  // message would otherwise have no part at all.
  const std::vector<Case> cases = {
      {"thinking, tools offered", without_reasoning, true, true, R"(assistant: reasoning() call(c1,list_records,{"limit":2}))"},
      {"thinking, no tools offered", without_reasoning, true, false, R"(assistant: call(c1,list_records,{"limit":2}))"},
      {"no thinking, tools offered", without_reasoning, false, true, R"(assistant: call(c1,list_records,{"limit":2}))"},
      {"thinking, tools, but no tool call", {ProviderAssistantEntry{std::nullopt, "done", {}}}, true, true,
       "assistant: text(done)"},
      {"a stored empty reasoning is always sent", {ProviderAssistantEntry{std::string(), "done", {}}}, false, false,
       "assistant: reasoning() text(done)"},
      {"stored reasoning comes first",
       {ProviderAssistantEntry{"let me look", "Looking", {provider_call_test_call("c2", "search_app_guide")}}}, false,
       true, "assistant: reasoning(let me look) text(Looking) call(c2,search_app_guide,{})"},
      {"empty text with a tool call: no text part", {ProviderAssistantEntry{std::nullopt, "", {provider_call_test_call("c3", "x")}}},
       false, true, "assistant: call(c3,x,{})"},
      {"empty text without tool calls: an empty text part", {ProviderAssistantEntry{std::nullopt, "", {}}}, true, true,
       "assistant: text()"},
      {"two calls in order",
       {ProviderAssistantEntry{std::nullopt, "", {provider_call_test_call("a", "f"), provider_call_test_call("b", "g")}}},
       false, false, "assistant: call(a,f,{}) call(b,g,{})"},
  };
  for (const Case& c : cases) {
    // A named empty vector gives the conditional below two const lvalues of the same type, so it
    // picks a reference and copies neither list.
    const std::vector<client::ToolSpec> none;
    const auto request = provider_chat_request("sys", c.messages, c.tools ? provider_call_test_tools() : none, c.thinking);
    EXPECT_EQ(provider_call_test_lines(request), std::vector<std::string>{c.expected}) << c.what;
  }
}

// Images are carried inside a user message, but a tool answer cannot hold them in its own message.
// It becomes two messages: the tool response, then a user message whose text names the call id and
// whose remaining parts are the images.
TEST(ProviderCallRequestTest, UserAndToolEntriesCarryTheirImages) {
  const ImageAttachment png{"image/png", "iVBORw0KGgo=", "shot.png"};
  // Has no name, so it renders with "-" at the end, while the png shows shot.png.
  const ImageAttachment jpeg{"image/jpeg", "/9j/4AAQ", std::nullopt};
  struct Case {
    const char* what;
    ProviderMessage message;
    std::vector<std::string> expected;
  };
  // Empty user text is dropped when an image is present and kept as an empty part when there is
  // none, so the message has a part in both cases.
  const std::vector<Case> cases = {
      {"user text", ProviderUserEntry{"hello", {}}, {"user: text(hello)"}},
      {"user empty text", ProviderUserEntry{"", {}}, {"user: text()"}},
      {"user text and images", ProviderUserEntry{"look", {png, jpeg}},
       {"user: text(look) image(image/png,iVBORw0KGgo=,shot.png) image(image/jpeg,/9j/4AAQ,-)"}},
      {"user images only", ProviderUserEntry{"", {jpeg}}, {"user: image(image/jpeg,/9j/4AAQ,-)"}},
      {"tool answer", ProviderToolEntry{"call_7", R"({"ok":true})", {}}, {R"(tool: response(call_7,{"ok":true}))"}},
      {"tool answer with two images",
       ProviderToolEntry{"call_7", "two images", {png, jpeg}},
       {"tool: response(call_7,two images)",
        "user: text(![Visual attachment for tool call call_7]) image(image/png,iVBORw0KGgo=,shot.png) "
        "image(image/jpeg,/9j/4AAQ,-)"}},
  };
  for (const Case& c : cases) {
    // Each message is sent alone and with thinking on, which shows that the flag adds no reasoning
    // part to user or tool entries.
    const auto request = provider_chat_request("sys", {c.message}, {}, true);
    EXPECT_EQ(provider_call_test_lines(request), c.expected) << c.what;
  }
}

TEST(ProviderCallRequestTest, SystemTextAlwaysSetAndToolsInOrderOnlyWhenOffered) {
  const std::vector<ProviderMessage> messages = {ProviderUserEntry{"a", {}}, ProviderAssistantEntry{std::nullopt, "b", {}},
                                                 ProviderUserEntry{"c", {}}};
  const auto bare = provider_chat_request("", messages, {}, false);
  // The system text must be present even when it is empty; the two checks tell an empty text from
  // an absent one.
  ASSERT_TRUE(bare.system.has_value());
  EXPECT_EQ(*bare.system, "");
  EXPECT_TRUE(bare.tools.empty());
  EXPECT_EQ(provider_call_test_lines(bare), (std::vector<std::string>{"user: text(a)", "assistant: text(b)", "user: text(c)"}));

  const auto offered = provider_chat_request("You are the assistant.", messages, provider_call_test_tools(), false);
  EXPECT_EQ(offered.system, "You are the assistant.");
  // Checked with ASSERT because the lines below index both entries.
  ASSERT_EQ(offered.tools.size(), 2u);
  EXPECT_EQ(offered.tools[0].name, "list_records");
  EXPECT_EQ(offered.tools[0].description, "Lists records");
  EXPECT_EQ(offered.tools[1].name, "search_app_guide");
  EXPECT_EQ(json::to_compact(offered.tools[1].parameters), R"({"type":"object","required":["query"]})");
}

// With thinking off the effort has no influence: Max and Low both give temperature 0.3 and level
// None. With thinking on the temperature is left unset and the effort maps to the level of the
// same name.
TEST(ProviderCallRequestTest, OptionsFollowThinking) {
  struct Case {
    bool thinking;
    ReasoningEffort effort;
    std::optional<double> temperature;
    client::ReasoningLevel level;
  };
  const std::vector<Case> cases = {
      {false, ReasoningEffort::Max, 0.3, client::ReasoningLevel::None},
      {false, ReasoningEffort::Low, 0.3, client::ReasoningLevel::None},
      {true, ReasoningEffort::Low, std::nullopt, client::ReasoningLevel::Low},
      {true, ReasoningEffort::Medium, std::nullopt, client::ReasoningLevel::Medium},
      {true, ReasoningEffort::High, std::nullopt, client::ReasoningLevel::High},
      {true, ReasoningEffort::Max, std::nullopt, client::ReasoningLevel::Max},
  };
  for (const Case& c : cases) {
    // Apart from the two fields set below the provider keeps its defaults, so the expected options
    // cannot depend on its id, key or model.
    ResolvedProvider provider;
    provider.thinking_enabled = c.thinking;
    provider.reasoning_effort = c.effort;
    const client::ChatOptions options = provider_chat_options(provider);
    const std::string what = std::string(c.thinking ? "thinking " : "no thinking ") + std::string(reasoning_effort_name(c.effort));
    EXPECT_EQ(options.temperature, c.temperature) << what;
    EXPECT_EQ(options.reasoning, c.level) << what;
    EXPECT_FALSE(options.max_tokens.has_value()) << what;
    EXPECT_TRUE(options.capture_usage && options.capture_content && options.capture_reasoning && options.capture_tool_calls)
        << what;
    // The limits apply to the wait for the headers (45 s) and to silence in the body (90 s). With
    // total_timeout unset, a long answer that keeps arriving is not ended for its length.
    EXPECT_EQ(options.headers_timeout, std::chrono::milliseconds(45'000)) << what;
    EXPECT_EQ(options.body_idle_timeout, std::chrono::milliseconds(90'000)) << what;
    EXPECT_FALSE(options.total_timeout.has_value()) << what;
  }
}

TEST(ProviderCallRequestTest, ToolCallArgumentsBecomeAnObjectUnlessTheyAreJsonText) {
  struct Case {
    json::Value reported;
    std::string expected;
  };
  // The same array gives two results depending on how it is reported: as an array value it is
  // replaced by {}, as the text "[1,2]" it is parsed and kept. Text that does not parse, the empty
  // text, numbers, booleans and null all end as {}.
  const std::vector<Case> cases = {
      {provider_call_test_json(R"({"q":"x","n":[1,2]})"), R"({"q":"x","n":[1,2]})"},
      {json::Value(R"({"q":"x"})"), R"({"q":"x"})"},
      {json::Value("not json {"), "{}"},
      {json::Value(""), "{}"},
      {json::Value(42), "{}"},
      {json::Value(true), "{}"},
      {json::Value(), "{}"},
      {provider_call_test_json("[1,2]"), "{}"},
      // A text is taken for the value it holds, whatever that is.
      {json::Value("[1,2]"), "[1,2]"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(json::to_compact(tool_call_arguments(c.reported)), c.expected) << json::to_compact(c.reported);
}

// ---- The call --------------------------------------------------------------------------------------

struct ProviderCallTestEvent {
  // The window the event was addressed to; payloads() expects "main" for it.
  std::string target;
  // Compact JSON text, so it can be compared directly with the string that delta() builds.
  std::string payload;
};

// Fixture for calls that go over loopback to fake_, or straight into a ProviderStreamReader, while
// a listener records the stream events. An event may be emitted on another thread than the one
// running the test, so seen_ is read and written under mutex_.
class ProviderCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = events().add_listener([this](std::string_view name, const json::Value& payload, std::string_view target) {
      // Other events are ignored because the tests compare exact lists and counts of what was
      // recorded.
      if (name != "ai-assistant-stream") return;
      std::lock_guard lock(mutex_);
      // The target arrives as a view and the payload as a reference, so both are turned into owned
      // strings before the callback returns.
      seen_.push_back({std::string(target), json::to_compact(payload)});
      changed_.notify_all();
    });
  }
  // The listener captured this, so it has to be gone before the fixture is destroyed; a later
  // event would otherwise write into a dead object.
  void TearDown() override { events().remove_listener(listener_); }

  // A complete provider whose base URL points at the fake server. Tests that need a broken one
  // start from it and overwrite single fields.
  ResolvedProvider deepseek(bool thinking = true, ReasoningEffort effort = ReasoningEffort::High) const {
    ResolvedProvider p;
    p.provider_id = "deepseek";
    p.api_key = std::string(kProviderCallTestKey);
    p.model = "deepseek-flash";
    p.base_url = fake_.base_url();
    p.thinking_enabled = thinking;
    p.reasoning_effort = effort;
    return p;
  }

  // Blocks until the call has ended, since the result is returned directly. A test that wants to
  // stop a call under way must therefore run this on another thread. The conversation is one fixed
  // user message.
  Result<ProviderReply> call(const ResolvedProvider& provider, TurnStopReceiver stop,
                             const std::vector<client::ToolSpec>& tools = {}) {
    const std::vector<ProviderMessage> messages = {ProviderUserEntry{"What is in my library?", {}}};
    return run_provider_call(context_, "You are the assistant.", messages, tools, provider, std::move(stop));
  }

  // Returns a copy made under the lock, so callers can walk it while events may still arrive.
  std::vector<ProviderCallTestEvent> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  bool wait_for_events(std::size_t count) {
    std::unique_lock lock(mutex_);
    // The condition is tested before the first wait, so events that came in earlier count as well.
    // More events than asked for also satisfy it, so a test that needs an exact number checks
    // seen().size() afterwards.
    return changed_.wait_for(lock, 10s, [&] { return seen_.size() >= count; });
  }
  // The payload of a delta of this step, as the main window gets it.
  static std::string delta(std::string_view kind, std::string_view text) {
    // The comparison is on text, so the members are set in the same order as in the emitted
    // payload.
    json::Object o;
    // The three ids repeat those of context_; a change to one place needs the same change in the
    // other.
    o.set("conversationId", json::Value("conv-9"));
    o.set("turnId", json::Value("turn-00000000000000aa"));
    o.set("messageId", json::Value("msg-3"));
    o.set("kind", json::Value(kind));
    o.set("delta", json::Value(text));
    return json::to_compact(json::Value(std::move(o)));
  }
  std::vector<std::string> payloads() {
    std::vector<std::string> out;
    for (const auto& event : seen()) {
      // Checked here so that a test comparing payloads also verifies where the events went.
      EXPECT_EQ(event.target, "main");
      out.push_back(event.payload);
    }
    return out;
  }

  // GoogleTest builds a new fixture for each test, so scripted replies and request counts start
  // afresh there, but they carry over between the rounds of a loop inside one test.
  FakeLlm fake_;
  const StreamEventContext context_{"conv-9", "turn-00000000000000aa", "msg-3"};

 private:
  int listener_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ProviderCallTestEvent> seen_;
};

// Both kinds of stop are covered: a reason set on the sender, and a sender that is gone. Either
// must be noticed before anything is sent.
TEST_F(ProviderCallTest, AStopBeforeTheCallSendsNoRequest) {
  for (const bool closed : {false, true}) {
    TurnStopSignal signal = make_turn_stop_signal();
    if (closed) {
      // Moving the sender into a local destroys it at the closing brace, which closes the signal
      // without giving a reason.
      TurnStopSender dropped = std::move(signal.sender);
    } else {
      ASSERT_TRUE(signal.sender.set(TurnStopReason::AccessChanged));
    }
    // A reply is ready in case a request does go out, so such a mistake shows up in the checks
    // below and not as a missing answer.
    fake_.push(FakeReply::openai_stream({FakePiece::text_delta("never")}));

    auto reply = call(deepseek(), signal.receiver);
    // A stop is a successful result with interrupted set, not an error.
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_TRUE(reply->interrupted);
    EXPECT_EQ(reply->text, "");
    EXPECT_FALSE(reply->reasoning.has_value());
    EXPECT_TRUE(reply->tool_calls.empty());
    EXPECT_FALSE(reply->usage.has_value());
  }
  // Counted after the loop, so it covers both rounds.
  EXPECT_EQ(fake_.request_count(), 0u);
  EXPECT_TRUE(seen().empty());
}

TEST_F(ProviderCallTest, StreamsOneDeltaPerNonEmptyPieceAndJoinsThem) {
  FakeUsage usage;
  usage.prompt_tokens = 11;
  usage.completion_tokens = 7;
  usage.reasoning_tokens = 3;
  usage.cached_tokens = 2;
  // Seven pieces give three events. The empty reasoning, the empty text, the empty piece and the
  // usage chunk are silent, and "Hel" and "lo" join to "Hello".
  fake_.push(FakeReply::openai_stream({FakePiece::reasoning("Thinking"), FakePiece::reasoning(""),
                                       FakePiece::text_delta("Hel"), FakePiece::text_delta(""), FakePiece::empty(),
                                       FakePiece::text_delta("lo"), FakePiece::usage_chunk(usage)}));
  TurnStopSignal signal = make_turn_stop_signal();

  auto reply = call(deepseek(), signal.receiver);
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_FALSE(reply->interrupted);
  EXPECT_EQ(reply->text, "Hello");
  EXPECT_EQ(reply->reasoning, "Thinking");
  EXPECT_TRUE(reply->tool_calls.empty());
  ASSERT_TRUE(reply->usage.has_value());
  // The total is 11 + 7 = 18. The 2 cached and 3 reasoning tokens are details of those two counts
  // and are not added again.
  EXPECT_EQ(json::to_compact(*reply->usage),
            R"({"prompt_tokens":11,"prompt_tokens_details":{"cached_tokens":2},"completion_tokens":7,)"
            R"("completion_tokens_details":{"reasoning_tokens":3},"total_tokens":18})");
  EXPECT_EQ(payloads(), (std::vector<std::string>{delta("reasoning_delta", "Thinking"), delta("text_delta", "Hel"),
                                                  delta("text_delta", "lo")}));
}

TEST_F(ProviderCallTest, SendsTheMappedRequestWithTheOptionsOfThinking) {
  // Thinking off: temperature 0.3, reasoning switched off. Thinking on at max: no temperature.
  fake_.push(FakeReply::openai_stream({FakePiece::text_delta("a")}));
  // Replies are used in the order they were pushed, so "b" answers the second call.
  fake_.push(FakeReply::openai_stream({FakePiece::text_delta("b")}));
  TurnStopSignal signal = make_turn_stop_signal();
  // This call offers tools and the next one does not, so the two recorded bodies also show when
  // the tools member is sent.
  ASSERT_TRUE(call(deepseek(false), signal.receiver, provider_call_test_tools()).ok());
  ASSERT_TRUE(call(deepseek(true, ReasoningEffort::Max), signal.receiver).ok());

  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer " + std::string(kProviderCallTestKey));
  const json::Value off = provider_call_test_json(requests[0].body);
  const json::Value on = provider_call_test_json(requests[1].body);

  EXPECT_EQ(*off.get("stream"), json::Value(true));
  // get() gives a null pointer for an absent member, so presence is asserted before the value is
  // read. The comparisons with nullptr below use the same fact to show that a member was left out.
  ASSERT_NE(off.get("temperature"), nullptr) << requests[0].body;
  EXPECT_EQ(off.get("temperature")->as_float(), 0.3);
  EXPECT_EQ(json::to_compact(*off.get("thinking")), R"({"type":"disabled"})");
  EXPECT_EQ(off.get("reasoning_effort"), nullptr);
  ASSERT_NE(off.get("tools"), nullptr);
  EXPECT_EQ(off.get("tools")->as_array().size(), 2u);
  const json::Value& messages = *off.get("messages");
  // The system text, kept apart in the ChatRequest, travels as the first message of the body; with
  // the one user message that makes two.
  ASSERT_EQ(messages.as_array().size(), 2u) << requests[0].body;
  EXPECT_EQ(json::to_compact(messages.as_array()[0]), R"({"role":"system","content":"You are the assistant."})");

  EXPECT_EQ(on.get("temperature"), nullptr) << requests[1].body;
  EXPECT_EQ(json::to_compact(*on.get("thinking")), R"({"type":"enabled"})");
  EXPECT_EQ(*on.get("reasoning_effort"), json::Value("max"));
  EXPECT_EQ(on.get("tools"), nullptr);
}

// Pieces with the same index belong to one call: {"kind": and "text"} join to {"kind":"text"} for
// call_a. The arguments of call_b are not JSON and become an empty object, yet the call itself
// stays in the reply.
TEST_F(ProviderCallTest, ToolCallsComeFromTheEndOfTheStream) {
  for (const bool thinking : {true, false}) {
    fake_.push(FakeReply::openai_stream({
        FakePiece::tool_call(0, "call_a", "list_records", R"({"kind":)"),
        FakePiece::arguments(0, R"("text"})"),
        FakePiece::tool_call(1, "call_b", "search_app_guide", "not json"),
    }));
    TurnStopSignal signal = make_turn_stop_signal();
    auto reply = call(deepseek(thinking), signal.receiver, provider_call_test_tools());
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_FALSE(reply->interrupted);
    EXPECT_EQ(reply->text, "");
    ASSERT_EQ(reply->tool_calls.size(), 2u);
    EXPECT_EQ(provider_call_test_text(reply->tool_calls[0]), R"(call_a list_records {"kind":"text"})");
    EXPECT_EQ(provider_call_test_text(reply->tool_calls[1]), "call_b search_app_guide {}");
    // With thinking on, tool calls without reasoning carry an empty one back to the next step.
    if (thinking)
      EXPECT_EQ(reply->reasoning, std::string());
    else
      EXPECT_FALSE(reply->reasoning.has_value());
  }
  // Tool calls produce no stream events, in either round.
  EXPECT_TRUE(seen().empty());
}

TEST_F(ProviderCallTest, AStopWhileWaitingOrStreamingKeepsWhatArrived) {
  struct Case {
    const char* what;
    FakeReply reply;
    // How many events must have been recorded before the stop is given. It is relative to the
    // case, since seen_ keeps growing through the loop.
    std::size_t deltas_before_stop;
    // Selects the kind of stop: true destroys the sender, false sets UserStopped.
    bool close_signal;
    std::string text;
    std::optional<std::string> reasoning;
  };
  std::vector<Case> cases;
  // The number given to stall_after is one more than the pieces that get through. Here 4 lets
  // "hmm", "Part" and "ial" pass, three deltas, and holds back " never"; in the next case 2 lets
  // just "Half" pass.
  cases.push_back({"stopped mid-answer",
                   FakeReply::openai_stream({FakePiece::reasoning("hmm"), FakePiece::text_delta("Part"),
                                             FakePiece::text_delta("ial"), FakePiece::text_delta(" never")})
                       .stall_after(4),
                   3, false, "Partial", "hmm"});
  cases.push_back({"signal closed mid-answer",
                   FakeReply::openai_stream({FakePiece::text_delta("Half"), FakePiece::text_delta(" never")}).stall_after(2),
                   1, true, "Half", std::nullopt});
  // With no deltas to wait for, wait_for_events returns at once and the arrival of the request is
  // the sole sign that the call is under way.
  cases.push_back({"stopped before the headers", FakeReply::stall_before_headers(), 0, false, "", std::nullopt});
  cases.push_back({"stopped after the headers", FakeReply::stall_after_headers(), 0, false, "", std::nullopt});

  // Running totals, because neither the fake provider nor the recorded events are reset between
  // cases.
  std::size_t events_so_far = 0;
  std::size_t requests_so_far = 0;
  for (Case& c : cases) {
    fake_.push(std::move(c.reply));
    TurnStopSignal signal = make_turn_stop_signal();
    // The call blocks, so it runs on its own thread with its own copy of the receiver, while this
    // thread keeps the sender.
    auto running = std::async(std::launch::async, [&, receiver = signal.receiver] {
      return call(deepseek(), receiver, provider_call_test_tools());
    });
    // The stop has to wait for the request. Given too early it would be seen before the call
    // starts, and that path sends nothing, as AStopBeforeTheCallSendsNoRequest shows.
    ASSERT_TRUE(fake_.wait_for_requests(++requests_so_far, 10s)) << c.what;
    ASSERT_TRUE(wait_for_events(events_so_far + c.deltas_before_stop)) << c.what;
    // The call waits on the stalled provider now, with nothing to stop it but the signal.
    if (c.close_signal) {
      TurnStopSender dropped = std::move(signal.sender);
    } else {
      signal.sender.set(TurnStopReason::UserStopped);
    }
    // 10 s is well under the 45 s and 90 s limits of the chat options, so a call that ended
    // through one of those and not through the signal fails here.
    ASSERT_EQ(running.wait_for(10s), std::future_status::ready) << c.what;
    auto reply = running.get();
    ASSERT_TRUE(reply.ok()) << c.what << ": " << reply.error();
    EXPECT_TRUE(reply->interrupted) << c.what;
    EXPECT_EQ(reply->text, c.text) << c.what;
    EXPECT_EQ(reply->reasoning, c.reasoning) << c.what;
    EXPECT_TRUE(reply->tool_calls.empty()) << c.what;
    EXPECT_FALSE(reply->usage.has_value()) << c.what;
    // The deltas already sent stay sent, and no more follow.
    events_so_far += c.deltas_before_stop;
    // An exact count, which catches an extra delta that the "at least" of wait_for_events would
    // let through.
    EXPECT_EQ(seen().size(), events_so_far) << c.what;
  }
}

TEST_F(ProviderCallTest, ProviderErrorsComeBackAsTheirUserTexts) {
  TurnStopSignal signal = make_turn_stop_signal();

  // For a 401 the whole error is the fixed user text; nothing of the provider's own message is
  // passed on.
  fake_.push(FakeReply::error_status(401, "Authentication Fails, your api key: {api_key} is invalid"));
  auto unauthorised = call(deepseek(), signal.receiver);
  ASSERT_FALSE(unauthorised.ok());
  EXPECT_EQ(unauthorised.error(), kProviderCallTest401Text);

  FakeReply echoing = FakeReply::error_status(500, "upstream broke for {api_key}");
  echoing.echo_key = true;
  fake_.push(std::move(echoing));
  auto masked = call(deepseek(), signal.receiver);
  ASSERT_FALSE(masked.ok());
  // Both checks are needed. Finding the placeholder shows that the provider's message was kept and
  // masked; the absence of the key alone would also hold for a message that was dropped.
  EXPECT_NE(masked.error().find("[REDACTED_KEY]"), std::string::npos) << masked.error();
  EXPECT_EQ(masked.error().find(kProviderCallTestKey), std::string::npos) << masked.error();
  // Neither failed call had streamed any text, so no event was sent.
  EXPECT_TRUE(seen().empty());
}

TEST_F(ProviderCallTest, AStreamFailingAfterTextDropsThePartialAnswer) {
  TurnStopSignal signal = make_turn_stop_signal();
  // The error event quotes the key: the text comes back masked.
  FakeReply failing = FakeReply::openai_stream({FakePiece::text_delta("Half an "), FakePiece::error("overloaded for {api_key}")});
  failing.echo_key = true;
  fake_.push(std::move(failing));
  auto failed = call(deepseek(), signal.receiver);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().find("overloaded for [REDACTED_KEY]"), std::string::npos) << failed.error();
  EXPECT_EQ(failed.error().find(kProviderCallTestKey), std::string::npos) << failed.error();
  // The text that had arrived is not mixed into the error either.
  EXPECT_EQ(failed.error().find("Half an"), std::string::npos) << failed.error();

  // A dropped connection: the client's own text, never a success with half an answer.
  fake_.push(FakeReply::openai_stream({FakePiece::text_delta("Cut "), FakePiece::text_delta("off")}).close_after(2));
  auto cut = call(deepseek(), signal.receiver);
  ASSERT_FALSE(cut.ok());
  EXPECT_FALSE(cut.error().empty());

  // Deltas sent before a failure are not taken back: the window has already received the beginning
  // of both answers although both calls return errors.
  EXPECT_EQ(payloads(), (std::vector<std::string>{delta("text_delta", "Half an "), delta("text_delta", "Cut ")}));
}

TEST_F(ProviderCallTest, ClientSetupErrorsComeBackAsTheirCodes) {
  struct Case {
    std::string provider_id;
    std::string key;
    std::string model;
    std::string_view expected;
  };
  // The first case has an empty key and model as well and still reports the unsupported provider,
  // so the id is checked ahead of them. A key or model made of blanks counts as missing or
  // invalid, as the spaces and the tab show.
  const std::vector<Case> cases = {
      {"openai-ish", "", "", kUnsupportedProvider},
      {"deepseek", "   ", "deepseek-flash", kApiKeyMissing},
      {"deepseek", "sk-x-1234", " \t", kModelInvalid},
  };
  TurnStopSignal signal = make_turn_stop_signal();
  for (const Case& c : cases) {
    // Starts from the working provider, so a failure comes from the three fields replaced below.
    ResolvedProvider provider = deepseek();
    provider.provider_id = c.provider_id;
    provider.api_key = c.key;
    provider.model = c.model;
    auto reply = call(provider, signal.receiver);
    ASSERT_FALSE(reply.ok()) << c.provider_id;
    EXPECT_EQ(reply.error(), c.expected);
  }
  // All three cases fail before any request is made.
  EXPECT_EQ(fake_.request_count(), 0u);
}

// ---- Reading the stream ----------------------------------------------------------------------------

client::StreamEvent provider_call_test_end() {
  // A bare end event; the tests add the usage, reasoning or calls they want it to report.
  client::StreamEvent end;
  end.kind = client::StreamEvent::Kind::End;
  return end;
}

TEST_F(ProviderCallTest, TheEndEventGivesUsageReasoningFallbackAndToolCalls) {
  // A provider that streams no reasoning but reports one at the end: no delta for it.
  ProviderStreamReader reader(context_);
  client::StreamEvent text;
  text.kind = client::StreamEvent::Kind::Text;
  text.text = "Answer";
  reader.handle(text);
  client::StreamEvent chunk;
  chunk.kind = client::StreamEvent::Kind::ToolCallChunk;
  // Its id and name occur nowhere else, so the call would be easy to spot if the reader took it
  // from the chunk.
  chunk.tool_call = client::ToolCallPart{"streamed", "only_in_chunks", json::Value("{}")};
  reader.handle(chunk);

  // Two end events carry different usage fields. The later one replaces the earlier as a whole:
  // prompt_tokens 5 is gone from the result, and just completion_tokens 9 remains.
  client::Usage first;
  first.prompt_tokens = 5;
  client::StreamEvent early = provider_call_test_end();
  early.usage = first;
  reader.handle(early);

  client::Usage last;
  last.completion_tokens = 9;
  client::StreamEvent end = provider_call_test_end();
  end.usage = last;
  end.captured_reasoning = "reported at the end";
  // The arguments of c1 are a text holding an object and come out parsed; those of c2 are the
  // number 3 and come out as {}.
  end.captured_tool_calls = {client::ToolCallPart{"c1", "list_records", json::Value(R"({"limit":1})")},
                             client::ToolCallPart{"c2", "list_tags", json::Value(3)}};
  reader.handle(end);

  // finished() is called on an rvalue, so the reader is used up here and must not be given further
  // events.
  const ProviderReply reply = std::move(reader).finished(false);
  EXPECT_EQ(reply.text, "Answer");
  EXPECT_EQ(reply.reasoning, "reported at the end");
  ASSERT_TRUE(reply.usage.has_value());
  EXPECT_EQ(json::to_compact(*reply.usage), R"({"completion_tokens":9})");
  // The streamed chunk's call is not listed by the end event, so it is not part of the reply.
  ASSERT_EQ(reply.tool_calls.size(), 2u);
  EXPECT_EQ(provider_call_test_text(reply.tool_calls[0]), R"(c1 list_records {"limit":1})");
  EXPECT_EQ(provider_call_test_text(reply.tool_calls[1]), "c2 list_tags {}");
  EXPECT_FALSE(reply.interrupted);
  // The reasoning reported at the end is in the reply but was not sent as a delta; the one event
  // is the text.
  EXPECT_EQ(payloads(), std::vector<std::string>{delta("text_delta", "Answer")});
}

TEST_F(ProviderCallTest, StreamedReasoningWinsOverTheReportedOne) {
  ProviderStreamReader reader(context_);
  client::StreamEvent reasoning;
  reasoning.kind = client::StreamEvent::Kind::Reasoning;
  reasoning.text = "streamed";
  reader.handle(reasoning);
  client::StreamEvent end = provider_call_test_end();
  end.captured_reasoning = "reported";
  end.captured_tool_calls = {client::ToolCallPart{"c1", "list_records", json::Value(json::Object{})}};
  reader.handle(end);
  const ProviderReply reply = std::move(reader).finished(true);
  // The two reasonings are not joined: once some was streamed, the one reported by the end event
  // is ignored.
  EXPECT_EQ(reply.reasoning, "streamed");
  EXPECT_FALSE(reply.usage.has_value());

  // Chunks alone, with an end that lists no calls: none in the reply, and no reasoning invented.
  ProviderStreamReader chunks_only(context_);
  client::StreamEvent chunk;
  chunk.kind = client::StreamEvent::Kind::ToolCallChunk;
  chunk.tool_call = client::ToolCallPart{"c9", "list_records", json::Value("{}")};
  chunks_only.handle(chunk);
  chunks_only.handle(provider_call_test_end());
  const ProviderReply bare = std::move(chunks_only).finished(true);
  EXPECT_TRUE(bare.tool_calls.empty());
  // The reasoning stays absent and does not become an empty string, unlike a thinking reply that
  // does contain tool calls.
  EXPECT_FALSE(bare.reasoning.has_value());
}

}  // namespace
}  // namespace tova::ai_assistant
