// The agent loop against the in-process fake provider and a real conversation store: what each
// step stores, which events it sends in which order, how stops, provider failures, tool errors and
// the step limit end a turn, and what the model is handed from step to step. Tool calls are
// scripted, so that each outcome, error and stop lands exactly where a case needs it.
#include "ai_assistant/conversations/state_access.h"
#include "ai_assistant/agent/loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ai_assistant/agent/outcome.h"
#include "ai_assistant/agent/tool_list.h"
#include "automation/config/all_grants.h"
#include "automation/config/files.h"
#include "automation/config/model.h"
#include "automation/state/automation_state.h"
#include "commands/managed_state.h"
#include "ai_assistant/conversations/conversations.h"
#include "core/events.h"
#include "core/json.h"
#include "core/json_record.h"
#include "storage/config_dir.h"
#include "storage/store.h"
#include "support/fake_llm/fake_llm.h"
#include "support/scratch.h"

namespace tova::ai_assistant {
namespace {

using namespace std::chrono_literals;
using tova::testing::FakeLlm;
using tova::testing::FakePiece;
using tova::testing::FakeReply;
using tova::testing::FakeUsage;

constexpr std::string_view kLoopTestKey = "sk-loop-test-key-7731";
constexpr std::string_view kLoopTest401Text = "API Key 无效或已过期（HTTP 401），请核对 DeepSeek 密钥后重试。";

json::Value loop_test_json(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? *parsed : json::Value();
}

template <typename T>
std::string loop_test_compact(const T& value) {
  return json::to_compact(json::encode(value));
}

StoredNavTarget loop_test_target(std::string kind, std::string label, std::optional<std::string> tab = std::nullopt,
                                 std::optional<std::string> subtab = std::nullopt) {
  return StoredNavTarget{std::move(kind), std::move(tab), std::move(subtab), std::move(label)};
}

// A tool outcome as the tool execution hands it back (its trace without the provider's call id).
ToolOutcome loop_test_outcome(std::string content, std::vector<StoredNavTarget> targets = {},
                              std::optional<std::string> operation_id = std::nullopt,
                              std::vector<ImageAttachment> images = {}) {
  ToolOutcome outcome;
  outcome.content = std::move(content);
  outcome.nav_targets = std::move(targets);
  outcome.trace.tool_name = "scripted";
  outcome.trace.status = "completed";
  outcome.trace.summary = "done";
  outcome.trace.operation_id = operation_id;
  outcome.operation_id = std::move(operation_id);
  outcome.images = std::move(images);
  return outcome;
}

// One streamed answer asking for the given calls (id, name, arguments), after an optional text.
FakeReply loop_test_tool_reply(const std::vector<std::array<std::string, 3>>& calls, std::string text = "") {
  std::vector<FakePiece> pieces;
  if (!text.empty()) pieces.push_back(FakePiece::text_delta(std::move(text)));
  for (std::size_t i = 0; i < calls.size(); ++i)
    pieces.push_back(FakePiece::tool_call(i, calls[i][0], calls[i][1], calls[i][2]));
  return FakeReply::openai_stream(std::move(pieces));
}

FakeReply loop_test_text_reply(std::vector<std::string> texts) {
  std::vector<FakePiece> pieces;
  for (std::string& text : texts) pieces.push_back(FakePiece::text_delta(std::move(text)));
  return FakeReply::openai_stream(std::move(pieces));
}

// What one scripted tool call does: its answer, and anything it does to the turn while it runs.
using LoopTestTool = std::function<Result<ToolOutcome>(const ToolCallInput&)>;

class AgentLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_storage(scratch_.path() / "data");
    ASSERT_TRUE(opened) << opened.error().debug();
    state_.emplace(std::move(opened).value());
    set_config_dir_override(config_dir_.path());
    write_grants(tova::testing::all_ai_grants());
    states_.manage<StorageState>(std::shared_ptr<StorageState>(&*state_, [](StorageState*) {}));
    states_.manage<AutomationState>(automation_);
    listener_ = events().add_listener([this](std::string_view name, const json::Value& payload, std::string_view target) {
      if (name != "ai-assistant-stream") return;
      std::lock_guard lock(mutex_);
      EXPECT_EQ(target, "main");
      events_.push_back(payload);
      changed_.notify_all();
    });
    conversation_id_ = make_conversation("Trip notes");
    AppendMessageInput user;
    user.role = "user";
    user.status = "completed";
    user.content = "Tidy my clips";
    ASSERT_TRUE(append(conversation_id_, std::move(user)));
  }
  void TearDown() override {
    events().remove_listener(listener_);
    set_config_dir_override(std::nullopt);
    state_.reset();
  }

  // The store as a turn reaches it: a read guard per use, none held between.
  template <typename F>
  auto with_storage(F&& use) {
    return state_access::with_storage(*state_, std::forward<F>(use));
  }
  std::string make_conversation(std::string title) { return state_access::make_conversation(*state_, std::move(title)); }
  db::StorageResult<std::string> append(const std::string& conversation_id, AppendMessageInput input) {
    return state_access::append(*state_, conversation_id, std::move(input));
  }
  void exec(const std::string& sql, const std::vector<db::SqlValue>& params) { state_access::exec(*state_, sql, params); }
  ConversationDetail load(const std::string& id) { return state_access::load(*state_, id); }

  void write_grants(const automation::Permissions& permissions) {
    automation::Config access;
    access.token = std::string(64, 'c');
    access.permissions = permissions;
    ASSERT_TRUE(automation::write_automation_config(access, config_dir_.path()).ok());
  }

  // A turn of the conversation as it is stored now; tool calls go to the script in order.
  TurnContext turn() {
    TurnContext t;
    t.app = automation::AppHandle{&states_, nullptr};
    t.conversation_id = conversation_id_;
    t.turn_id = "turn-00000000000000b1";
    t.conversation = load(conversation_id_);
    t.provider.provider_id = "deepseek";
    t.provider.api_key = std::string(kLoopTestKey);
    t.provider.model = "deepseek-flash";
    t.provider.base_url = fake_.base_url();
    t.provider.thinking_enabled = false;
    t.language = "en";
    t.stop = signal_.receiver;
    t.allow_settings_diagnosis = true;
    t.run_tool = [this](const ToolCallInput& input) -> Result<ToolOutcome> {
      LoopTestTool next;
      {
        std::lock_guard lock(mutex_);
        tool_inputs_.push_back(input);
        if (!script_.empty()) {
          next = std::move(script_.front());
          script_.pop_front();
        }
      }
      if (!next) return loop_test_outcome(R"({"ok":true})");
      return next(input);
    };
    return t;
  }
  Result<std::string> run(TurnContext t) { return run_agent_loop(t); }
  Result<std::string> run() { return run(turn()); }

  void script(LoopTestTool tool) { script_.push_back(std::move(tool)); }
  void script_outcome(ToolOutcome outcome) {
    script([outcome](const ToolCallInput&) -> Result<ToolOutcome> { return outcome; });
  }
  void script_error(std::string text) {
    script([text](const ToolCallInput&) -> Result<ToolOutcome> { return err(text); });
  }

  // Each stored message of the conversation as one line.
  std::vector<std::string> stored() {
    std::vector<std::string> lines;
    for (const StoredMessage& m : load(conversation_id_).messages) {
      std::string line = m.role + "|" + m.status + "|" + m.content;
      if (m.error_message) line += "|error=" + *m.error_message;
      if (m.reasoning_content) line += "|reasoning=" + *m.reasoning_content;
      for (const StoredToolCall& call : m.tool_calls) line += "|call=" + call.call_id + ":" + call.fn_name;
      for (const StoredToolTrace& trace : m.tool_traces) line += "|trace=" + loop_test_compact(trace);
      for (const StoredNavTarget& target : m.nav_targets) line += "|nav=" + loop_test_compact(target);
      for (const std::string& id : m.operation_ids) line += "|op=" + id;
      if (m.tool_call_id) line += "|for=" + *m.tool_call_id + ":" + m.tool_name.value_or("-");
      if (m.usage) line += "|usage=" + json::to_compact(*m.usage);
      lines.push_back(std::move(line));
    }
    return lines;
  }
  std::vector<StoredMessage> messages() { return load(conversation_id_).messages; }

  std::vector<json::Value> seen() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Each event as "kind", "kind callId status" for tool events, plus its navigation labels.
  std::vector<std::string> event_lines() {
    std::vector<std::string> lines;
    for (const json::Value& e : seen()) {
      std::string line = e.get("kind")->as_string();
      if (const json::Value* trace = e.get("toolTrace"))
        line += " " + trace->get("callId")->as_string() + " " + trace->get("status")->as_string();
      if (const json::Value* delta = e.get("delta")) line += " " + delta->as_string();
      if (const json::Value* targets = e.get("navTargets")) {
        line += " [";
        for (const json::Value& target : targets->as_array()) line += target.get("label")->as_string() + ";";
        line += "]";
      }
      lines.push_back(std::move(line));
    }
    return lines;
  }
  bool wait_for_events(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return events_.size() >= count; });
  }
  std::vector<ToolCallInput> tool_inputs() {
    std::lock_guard lock(mutex_);
    return tool_inputs_;
  }

  // The fingerprint of the grants now saved, as the loop's steps compute it.
  std::string current_fingerprint() {
    auto view = agent::read_ai_access_snapshot(*automation_);
    EXPECT_TRUE(view.ok());
    auto access = agent::build_step_access(*view, false, true, true);
    EXPECT_TRUE(access.ok());
    return access.ok() ? access->fingerprint : std::string();
  }

  // The messages of one provider request, each as its role and what it carries.
  std::vector<std::string> request_messages(std::size_t index) {
    const auto requests = fake_.requests();
    EXPECT_GT(requests.size(), index);
    if (requests.size() <= index) return {};
    std::vector<std::string> lines;
    const json::Value body = loop_test_json(requests[index].body);
    for (const json::Value& m : body.get("messages")->as_array()) {
      std::string line = m.get("role")->as_string();
      if (line == "system") {
        lines.push_back(line);
        continue;
      }
      if (const json::Value* content = m.get("content"); content && content->is_string())
        line += " " + content->as_string();
      if (const json::Value* calls = m.get("tool_calls"))
        for (const json::Value& call : calls->as_array()) line += " call=" + call.get("id")->as_string();
      if (const json::Value* id = m.get("tool_call_id")) line += " for=" + id->as_string();
      lines.push_back(std::move(line));
    }
    return lines;
  }
  std::vector<std::string> request_tool_names(std::size_t index) {
    const auto requests = fake_.requests();
    std::vector<std::string> names;
    if (requests.size() <= index) return names;
    const json::Value body = loop_test_json(requests[index].body);
    if (const json::Value* tools = body.get("tools"))
      for (const json::Value& tool : tools->as_array()) names.push_back(tool.get("function")->get("name")->as_string());
    return names;
  }

  FakeLlm fake_;
  tova::testing::ScratchDir config_dir_;
  StateRegistry states_;
  std::shared_ptr<AutomationState> automation_ = std::make_shared<AutomationState>();
  TurnStopSignal signal_ = make_turn_stop_signal();
  tova::testing::ScratchDir scratch_;
  std::optional<StorageState> state_;
  std::string conversation_id_;

 private:
  int listener_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<json::Value> events_;
  std::deque<LoopTestTool> script_;
  std::vector<ToolCallInput> tool_inputs_;
};

std::string loop_test_trace(std::string call_id, std::optional<std::string> operation_id = std::nullopt) {
  return loop_test_compact(StoredToolTrace{std::move(call_id), "scripted", "completed", "done", std::move(operation_id)});
}

// ---- Whole turns -----------------------------------------------------------------------------------

TEST_F(AgentLoopTest, AToolStepIsStoredWithItsResultsThenTheFinalAnswer) {
  const StoredNavTarget guide = loop_test_target("settings", "Guide", "ocr");
  const StoredNavTarget access = loop_test_target("settings", "AI access", "ai", "permissions");
  fake_.push(loop_test_tool_reply({{"c1", "list_records", R"({"kind":"text"})"}, {"c2", "search_app_guide", "{}"}},
                                  "Looking"));
  fake_.push(loop_test_text_reply({"All ", "tidy."}));
  // Both calls offer the guide page and name one write: the step keeps each once.
  script_outcome(loop_test_outcome(R"({"records":[]})", {guide}, "op-1"));
  script_outcome(loop_test_outcome(R"({"hits":2})", {guide, access}, "op-1",
                                   {ImageAttachment{"image/png", "iVBORw0KGgo=", "shot.png"}}));

  auto result = run();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, "completed");

  const std::string fp = current_fingerprint();
  ASSERT_EQ(fp.size(), 64u);
  const std::string usage = R"(|usage={"accessScope":")" + fp + R"("})";
  EXPECT_EQ(stored(), (std::vector<std::string>{
                          "user|completed|Tidy my clips",
                          "assistant|completed|Looking|call=c1:list_records|call=c2:search_app_guide|trace=" +
                              loop_test_trace("c1", "op-1") + "|trace=" + loop_test_trace("c2", "op-1") +
                              "|nav=" + loop_test_compact(guide) + "|nav=" + loop_test_compact(access) + "|op=op-1",
                          R"(tool|completed|{"records":[]}|for=c1:list_records)" + usage,
                          R"(tool|completed|{"hits":2}|for=c2:search_app_guide)" + usage,
                          "assistant|completed|All tidy.",
                      }));
  const auto stored_messages = messages();
  for (std::size_t i : {1u, 4u}) EXPECT_EQ(stored_messages[i].model, "deepseek-flash") << i;

  // Every step event names its own step message; "tool_finished" carries the step's targets so far.
  EXPECT_EQ(event_lines(), (std::vector<std::string>{
                               "text_delta Looking",
                               "tool_started c1 running",
                               "tool_finished c1 completed [Guide;]",
                               "tool_started c2 running",
                               "tool_finished c2 completed [Guide;AI access;]",
                               "step_persisted [Guide;AI access;]",
                               "text_delta All ",
                               "text_delta tidy.",
                           }));
  const auto events = seen();
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(*events[i].get("conversationId"), json::Value(conversation_id_));
    EXPECT_EQ(*events[i].get("turnId"), json::Value("turn-00000000000000b1"));
    EXPECT_EQ(*events[i].get("messageId"), json::Value(stored_messages[i < 6 ? 1 : 4].id)) << i;
  }
  EXPECT_EQ(json::to_compact(*events[1].get("toolTrace")), R"({"callId":"c1","toolName":"list_records","status":"running"})");

  // The second request carries the answer with its calls and both results, images after theirs.
  EXPECT_EQ(request_messages(0), (std::vector<std::string>{"system", "user Tidy my clips"}));
  const auto second = request_messages(1);
  ASSERT_EQ(second.size(), 6u) << ::testing::PrintToString(second);
  EXPECT_EQ(second[0], "system");
  EXPECT_EQ(second[1], "user Tidy my clips");
  EXPECT_EQ(second[2], "assistant Looking call=c1 call=c2");
  EXPECT_EQ(second[3], R"(tool {"records":[]} for=c1)");
  EXPECT_EQ(second[4], R"(tool {"hits":2} for=c2)");
  EXPECT_EQ(second[5].rfind("user", 0), 0u) << second[5];

  // What each call was handed.
  const auto inputs = tool_inputs();
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[0].function_name, "list_records");
  EXPECT_EQ(json::to_compact(inputs[0].arguments), R"({"kind":"text"})");
  EXPECT_EQ(inputs[1].function_name, "search_app_guide");
  for (const ToolCallInput& input : inputs) {
    EXPECT_EQ(input.conversation_id, conversation_id_);
    EXPECT_EQ(input.conversation_title, "Trip notes");
    EXPECT_TRUE(input.offered);
    EXPECT_TRUE(input.vision);
    EXPECT_FALSE(input.guide_only);
    EXPECT_TRUE(input.allow_settings_diagnosis);
    EXPECT_EQ(input.app.states, &states_);
  }
}

TEST_F(AgentLoopTest, AModelThatKeepsAskingForToolsEndsAtTheStepLimit) {
  fake_.set_default(loop_test_tool_reply({{"again", "list_records", "{}"}}));
  auto result = run();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, "error");
  EXPECT_EQ(fake_.request_count(), 8u);

  const auto lines = stored();
  ASSERT_EQ(lines.size(), 1u + 8u * 2u + 1u);
  for (std::size_t step = 0; step < 8; ++step) {
    EXPECT_EQ(lines[1 + 2 * step], "assistant|completed||call=again:list_records|trace=" + loop_test_trace("again"))
        << step;
    EXPECT_EQ(lines[2 + 2 * step].rfind(R"(tool|completed|{"ok":true}|for=again:list_records)", 0), 0u) << step;
  }
  EXPECT_EQ(lines.back(), "assistant|error||error=AI_ASSISTANT_STEP_LIMIT");
  EXPECT_EQ(tool_inputs().size(), 8u);
}

TEST_F(AgentLoopTest, AFinalAnswerIsStoredWithItsStatus) {
  struct Case {
    const char* what;
    std::vector<FakePiece> pieces;
    std::string status;
    std::string line;
  };
  FakeUsage usage;
  usage.prompt_tokens = 5;
  usage.completion_tokens = 2;
  const std::vector<Case> cases = {
      {"an answer", {FakePiece::reasoning("hm"), FakePiece::text_delta("Hello"), FakePiece::usage_chunk(usage)},
       "completed",
       R"(assistant|completed|Hello|reasoning=hm|usage={"prompt_tokens":5,"completion_tokens":2,"total_tokens":7})"},
      {"spaces and line breaks only", {FakePiece::text_delta(" \n\t "), FakePiece::text_delta("\r\n ")}, "error",
       "assistant|error| \n\t \r\n |error=AI_ASSISTANT_EMPTY_REPLY"},
      {"no text at all", {FakePiece::empty()}, "error", "assistant|error||error=AI_ASSISTANT_EMPTY_REPLY"},
      // A Unicode space is white space too.
      {"an ideographic space", {FakePiece::text_delta("\xE3\x80\x80")}, "error",
       "assistant|error|\xE3\x80\x80|error=AI_ASSISTANT_EMPTY_REPLY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_.push(FakeReply::openai_stream(c.pieces));
    const std::size_t before = stored().size();
    auto result = run();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, c.status);
    const auto lines = stored();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back(), c.line);
  }
  for (const json::Value& e : seen()) EXPECT_NE(e.get("kind")->as_string(), "step_persisted");
}

// ---- Stops ------------------------------------------------------------------------------------------

struct LoopTestReason {
  TurnStopReason reason;
  std::string code;
};
const std::vector<LoopTestReason>& loop_test_reasons() {
  static const std::vector<LoopTestReason> reasons = {
      {TurnStopReason::UserStopped, "AI_ASSISTANT_USER_STOPPED"},
      {TurnStopReason::AccessChanged, "AI_ASSISTANT_ACCESS_CHANGED"},
      {TurnStopReason::AssistantDisabled, "AI_ASSISTANT_STOP_DISABLED"},
      {TurnStopReason::Interrupted, "AI_STREAM_INTERRUPTED"},
  };
  return reasons;
}

TEST_F(AgentLoopTest, AStopAtTheStepStartAddsOneCancelledMessageAndCallsNothing) {
  for (const LoopTestReason& r : loop_test_reasons()) {
    SCOPED_TRACE(r.code);
    TurnStopSignal signal = make_turn_stop_signal();
    ASSERT_TRUE(signal.sender.set(r.reason));
    TurnContext t = turn();
    t.stop = signal.receiver;
    const std::size_t before = stored().size();
    auto result = run(std::move(t));
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, "cancelled");
    const auto lines = stored();
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back(), "assistant|cancelled||error=" + r.code);
  }
  EXPECT_EQ(fake_.request_count(), 0u);
  EXPECT_TRUE(seen().empty());
}

TEST_F(AgentLoopTest, AStopDuringAToolCallLetsItFinishAndStartsNoFurtherCall) {
  // The access case is the settings save stopping the turn while the call runs.
  for (const LoopTestReason& r : loop_test_reasons()) {
    SCOPED_TRACE(r.code);
    TurnStopSignal signal = make_turn_stop_signal();
    TurnContext t = turn();
    t.stop = signal.receiver;
    fake_.push(loop_test_tool_reply({{"s1", "list_records", "{}"}, {"s2", "list_records", "{}"}, {"s3", "list_records", "{}"}}));
    script_outcome(loop_test_outcome("first", {loop_test_target("records", "Clips")}));
    script([&](const ToolCallInput& input) -> Result<ToolOutcome> {
      EXPECT_TRUE(signal.sender.set(r.reason));
      EXPECT_TRUE(input.stop.reason().has_value());  // the call holds the turn's own signal
      return loop_test_outcome("second");
    });
    const std::size_t messages_before = stored().size();
    const std::size_t events_before = seen().size();
    const std::size_t calls_before = tool_inputs().size();
    const std::size_t requests_before = fake_.request_count();

    auto result = run(std::move(t));
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, "cancelled");
    EXPECT_EQ(tool_inputs().size(), calls_before + 2);
    EXPECT_EQ(fake_.request_count(), requests_before + 1);

    const auto lines = stored();
    ASSERT_EQ(lines.size(), messages_before + 4);
    EXPECT_EQ(lines[messages_before], "assistant|completed||call=s1:list_records|call=s2:list_records|trace=" +
                                          loop_test_trace("s1") + "|trace=" + loop_test_trace("s2") +
                                          R"(|nav={"kind":"records","label":"Clips"})");
    EXPECT_EQ(lines[messages_before + 1].rfind("tool|completed|first|for=s1", 0), 0u);
    EXPECT_EQ(lines[messages_before + 2].rfind("tool|completed|second|for=s2", 0), 0u);
    EXPECT_EQ(lines[messages_before + 3], "assistant|cancelled||error=" + r.code);

    const auto all = event_lines();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(events_before), all.end()),
              (std::vector<std::string>{"tool_started s1 running", "tool_finished s1 completed [Clips;]",
                                        "tool_started s2 running", "tool_finished s2 completed [Clips;]",
                                        "step_persisted [Clips;]"}));
  }
}

TEST_F(AgentLoopTest, AStopDuringTheProviderCallKeepsWhatArrived) {
  struct Case {
    const char* what;
    bool close_signal;
    std::string code;
  };
  // Dropping the sending end without a reason is an interruption of the stream.
  const std::vector<Case> cases = {{"user stop", false, "AI_ASSISTANT_USER_STOPPED"},
                                   {"signal closed", true, "AI_STREAM_INTERRUPTED"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TurnStopSignal signal = make_turn_stop_signal();
    TurnContext t = turn();
    t.stop = signal.receiver;
    fake_.push(FakeReply::openai_stream({FakePiece::reasoning("so"), FakePiece::text_delta("Part"),
                                         FakePiece::text_delta("ial"),
                                         FakePiece::tool_call(0, "never", "list_records", "{}")})
                   .stall_after(4));
    const std::size_t events_before = seen().size();
    std::thread stopper([&] {
      // Three deltas have arrived; the stream then stalls until the stop ends the call.
      EXPECT_TRUE(wait_for_events(events_before + 3));
      if (c.close_signal) {
        TurnStopSender dropped = std::move(signal.sender);
      } else {
        signal.sender.set(TurnStopReason::UserStopped);
      }
    });
    auto result = run(std::move(t));
    stopper.join();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, "cancelled");
    EXPECT_EQ(stored().back(), "assistant|cancelled|Partial|error=" + c.code + "|reasoning=so");
  }
  EXPECT_TRUE(tool_inputs().empty());
}

// ---- Failures ---------------------------------------------------------------------------------------

TEST_F(AgentLoopTest, AProviderErrorFailsTheStepMessageWithEmptyContent) {
  struct Case {
    const char* what;
    FakeReply reply;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"refused key", FakeReply::error_status(401, "bad key {api_key}"), std::string(kLoopTest401Text)});
  cases.push_back({"error after some text",
                   FakeReply::openai_stream({FakePiece::text_delta("Half an "), FakePiece::error("overloaded")}), ""});
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_.push(std::move(c.reply));
    auto result = run();
    ASSERT_FALSE(result.ok());
    if (!c.error.empty()) EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(result.error().find(kLoopTestKey), std::string::npos) << result.error();
    EXPECT_EQ(stored().back(), "assistant|error||error=" + result.error());
  }
  EXPECT_TRUE(tool_inputs().empty());
}

TEST_F(AgentLoopTest, AToolErrorStoresTheCallsThatRanAndEndsTheTurn) {
  struct Case {
    const char* what;
    LoopTestTool failing;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"an error text", [](const ToolCallInput&) -> Result<ToolOutcome> { return err(std::string("AI_ACTIVITY_UNAVAILABLE")); },
       "AI_ACTIVITY_UNAVAILABLE"},
      {"a failed task", [](const ToolCallInput&) -> Result<ToolOutcome> { throw std::runtime_error("disk gone"); },
       "assistant tool task failed: disk gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_.push(loop_test_tool_reply({{"e1", "list_records", "{}"}, {"e2", "add_tag", "{}"}, {"e3", "list_records", "{}"}}));
    script_outcome(loop_test_outcome("fine", {loop_test_target("records", "Clips")}, "op-9"));
    script(c.failing);
    const std::size_t messages_before = stored().size();
    const std::size_t events_before = seen().size();
    const std::size_t calls_before = tool_inputs().size();

    auto result = run();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(tool_inputs().size(), calls_before + 2);

    const auto lines = stored();
    ASSERT_EQ(lines.size(), messages_before + 3);
    EXPECT_EQ(lines[messages_before], "assistant|completed||call=e1:list_records|trace=" + loop_test_trace("e1", "op-9") +
                                          R"(|nav={"kind":"records","label":"Clips"}|op=op-9)");
    EXPECT_EQ(lines[messages_before + 1].rfind("tool|completed|fine|for=e1", 0), 0u);
    EXPECT_EQ(lines[messages_before + 2], "assistant|error||error=" + c.error);

    const auto all = event_lines();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(events_before), all.end()),
              (std::vector<std::string>{"tool_started e1 running", "tool_finished e1 completed [Clips;]",
                                        "tool_started e2 running", "step_persisted [Clips;]"}));
  }
}

TEST_F(AgentLoopTest, AToolErrorOfAStoppedTurnIsDropped) {
  fake_.push(loop_test_tool_reply({{"d1", "list_records", "{}"}, {"d2", "list_records", "{}"}}));
  script([&](const ToolCallInput&) -> Result<ToolOutcome> {
    signal_.sender.set(TurnStopReason::AssistantDisabled);
    return err(std::string("AI_ASSISTANT_DISABLED"));
  });
  auto result = run();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, "cancelled");
  EXPECT_EQ(tool_inputs().size(), 1u);
  EXPECT_EQ(stored(), (std::vector<std::string>{"user|completed|Tidy my clips", "assistant|completed|",
                                                "assistant|cancelled||error=AI_ASSISTANT_STOP_DISABLED"}));
  EXPECT_EQ(event_lines(), (std::vector<std::string>{"tool_started d1 running", "step_persisted"}));
}

TEST_F(AgentLoopTest, AccessSettingsThatCannotBeReadEndTheTurnBeforeAnythingIsStored) {
  struct Case {
    const char* what;
    std::function<void()> spoil;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"poisoned lock", [&] { automation_->mutex.mark_poisoned(); }, "TRANSFER_STATE_UNAVAILABLE"},
      {"unreadable file",
       [&] {
         std::ofstream(config_dir_.path() / std::string(automation::kMainSettingsFileName), std::ios::binary)
             << "{not json";
       },
       "TRANSFER_SETTINGS_READ_FAILED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    automation_ = std::make_shared<AutomationState>();
    StateRegistry states;
    states.manage<StorageState>(std::shared_ptr<StorageState>(&*state_, [](StorageState*) {}));
    states.manage<AutomationState>(automation_);
    write_grants(tova::testing::all_ai_grants());
    c.spoil();
    TurnContext t = turn();
    t.app.states = &states;
    auto result = run(std::move(t));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
    EXPECT_EQ(stored(), std::vector<std::string>{"user|completed|Tidy my clips"});
  }
  EXPECT_EQ(fake_.request_count(), 0u);
  EXPECT_TRUE(seen().empty());
}

TEST_F(AgentLoopTest, AnApplicationWithoutItsStatesEndsTheTurnWithoutACrash) {
  StateRegistry storage_only;
  storage_only.manage<StorageState>(std::shared_ptr<StorageState>(&*state_, [](StorageState*) {}));
  StateRegistry access_only;
  access_only.manage<AutomationState>(automation_);
  StateRegistry none;
  struct Case {
    const char* what;
    StateRegistry* states;
    std::string error;
  };
  const std::vector<Case> cases = {{"no access state", &storage_only, "TRANSFER_STATE_UNAVAILABLE"},
                                   {"no store", &access_only, "AI_ASSISTANT_STATE_UNAVAILABLE"},
                                   {"no states at all", &none, "AI_ASSISTANT_STATE_UNAVAILABLE"},
                                   {"no registry", nullptr, "AI_ASSISTANT_STATE_UNAVAILABLE"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TurnContext t = turn();
    t.app.states = c.states;
    auto result = run(std::move(t));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
  }
  EXPECT_EQ(stored(), std::vector<std::string>{"user|completed|Tidy my clips"});
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(AgentLoopTest, AStoreThatClosesEndsTheTurnWithItsTextAndNoFurtherEvent) {
  fake_.push(loop_test_tool_reply({{"x1", "list_records", "{}"}, {"x2", "list_records", "{}"}}));
  script([&](const ToolCallInput&) -> Result<ToolOutcome> {
    try {
      auto writer = write_storage_state(*state_);
      EXPECT_TRUE(writer.ok());
      throw std::runtime_error("maintenance failed");
    } catch (const std::runtime_error&) {
    }
    return loop_test_outcome("ran");
  });
  auto result = run();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "存储状态读锁已损坏");
  EXPECT_EQ(tool_inputs().size(), 2u);
  EXPECT_EQ(event_lines(), (std::vector<std::string>{"tool_started x1 running", "tool_finished x1 completed",
                                                     "tool_started x2 running", "tool_finished x2 completed"}));
}

// ---- What the model is handed -------------------------------------------------------------------------

TEST_F(AgentLoopTest, AToolNotOfferedThisStepIsPassedOnAsNotOfferedAndTheTurnGoesOn) {
  fake_.push(loop_test_tool_reply({{"g1", "list_records", "{}"}, {"g2", "search_app_guide", R"({"query":"ocr"})"}}));
  fake_.push(loop_test_text_reply({"Use the OCR page."}));
  for (int i = 0; i < 2; ++i)
    script([](const ToolCallInput& input) -> Result<ToolOutcome> {
      if (!input.offered) return refusal_outcome(input.function_name);
      return loop_test_outcome(R"({"results":[]})");
    });
  TurnContext t = turn();
  t.guide_only = true;
  t.allow_settings_diagnosis = false;
  auto result = run(std::move(t));
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, "completed");

  EXPECT_EQ(request_tool_names(0), std::vector<std::string>{"search_app_guide"});
  const auto inputs = tool_inputs();
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_FALSE(inputs[0].offered);
  EXPECT_TRUE(inputs[1].offered);
  for (const ToolCallInput& input : inputs) {
    EXPECT_TRUE(input.guide_only);
    EXPECT_FALSE(input.allow_settings_diagnosis);
  }
  const auto second = request_messages(1);
  ASSERT_EQ(second.size(), 5u) << ::testing::PrintToString(second);
  EXPECT_NE(second[3].find(kToolUnavailableError), std::string::npos) << second[3];
  EXPECT_EQ(stored().back(), "assistant|completed|Use the OCR page.");
  // The system prompt follows the turn's language and mode.
  const json::Value body = loop_test_json(fake_.requests()[0].body);
  const std::string system = body.get("messages")->as_array()[0].get("content")->as_string();
  EXPECT_EQ(system.rfind("You are Tovaline's built-in AI Assistant.\n", 0), 0u);
  EXPECT_NE(system.find("'Usage Guide Only' mode"), std::string::npos);
  EXPECT_NE(system.find(R"({"guideOnly":true,"allowSettingsDiagnosis":false,)"), std::string::npos);
}

TEST_F(AgentLoopTest, TheFirstStepReplaysTheHistoryUnderTheTurnsRetryFlagAndScope) {
  // An earlier step whose result was stored under some access scope, then a retried user message.
  AppendMessageInput step;
  step.role = "assistant";
  step.status = "completed";
  step.tool_calls = {StoredToolCall{"old", "list_records", json::Value(json::Object{})}};
  ASSERT_TRUE(append(conversation_id_, step));
  struct Case {
    const char* what;
    bool retry;
    bool stored_under_current_scope;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"no retry", false, false, {"system", "user Tidy my clips", "assistant call=old", "tool stale for=old"}},
      {"retry, same scope", true, true, {"system", "user Tidy my clips", "assistant call=old", "tool stale for=old"}},
      {"retry, other scope", true, false, {"system", "user Tidy my clips"}},
  };
  std::string tool_id;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!tool_id.empty()) exec("DELETE FROM ai_assistant_messages WHERE id = ?", {db::SqlValue(tool_id)});
    AppendMessageInput result;
    result.role = "tool";
    result.status = "completed";
    result.content = "stale";
    result.tool_call_id = "old";
    result.tool_name = "list_records";
    json::Object usage;
    usage.set("accessScope", json::Value(c.stored_under_current_scope ? current_fingerprint() : "another-scope"));
    result.usage = json::Value(std::move(usage));
    auto id = append(conversation_id_, result);
    ASSERT_TRUE(id);
    tool_id = *id;

    const std::size_t before = fake_.request_count();
    fake_.push(loop_test_text_reply({"ok"}));
    TurnContext t = turn();
    t.retry = c.retry;
    // Only the history as it was when the turn began is replayed.
    t.conversation.messages.erase(std::remove_if(t.conversation.messages.begin(), t.conversation.messages.end(),
                                                 [](const StoredMessage& m) { return m.content == "ok"; }),
                                  t.conversation.messages.end());
    ASSERT_TRUE(run(std::move(t)).ok());
    EXPECT_EQ(request_messages(before), c.expected);
  }
}

TEST_F(AgentLoopTest, EachStepOffersToolsAndShowsTheSnapshotOfTheAccessSavedByThen) {
  const std::string first_scope = current_fingerprint();
  fake_.push(loop_test_tool_reply({{"a1", "list_records", "{}"}}));
  fake_.push(loop_test_text_reply({"Nothing more is granted."}));
  // While the call runs the grants are taken back (saved in another folder, which the next read
  // of the AI-access settings picks up).
  tova::testing::ScratchDir narrowed;
  script([&](const ToolCallInput&) -> Result<ToolOutcome> {
    automation::Config access;
    access.token = std::string(64, 'd');
    access.permissions = automation::Permissions{};
    EXPECT_TRUE(automation::write_automation_config(access, narrowed.path()).ok());
    set_config_dir_override(narrowed.path());
    return loop_test_outcome("listed");
  });
  auto result = run();
  ASSERT_TRUE(result.ok()) << result.error();

  auto view = agent::read_ai_access_snapshot(*automation_);
  ASSERT_TRUE(view.ok());
  auto now = agent::build_step_access(*view, false, true, true);
  ASSERT_TRUE(now.ok());
  ASSERT_NE(now->fingerprint, first_scope);
  std::vector<std::string> now_names;
  for (const agent::StepTool& tool : now->tools) now_names.push_back(tool.name);
  EXPECT_GT(request_tool_names(0).size(), now_names.size());
  EXPECT_EQ(request_tool_names(1), now_names);

  const json::Value body = loop_test_json(fake_.requests()[1].body);
  const std::string system = body.get("messages")->as_array()[0].get("content")->as_string();
  const std::string snapshot = json::to_compact(now->snapshot);
  ASSERT_GE(system.size(), snapshot.size());
  EXPECT_EQ(system.substr(system.size() - snapshot.size()), snapshot);
  // The result belongs to the access it was obtained under.
  EXPECT_EQ(messages()[2].usage, loop_test_json(R"({"accessScope":")" + first_scope + R"("})"));
}

}  // namespace
}  // namespace tova::ai_assistant
