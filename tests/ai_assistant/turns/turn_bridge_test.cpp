// Assistant turns through `tovaline bridge`, as the main window drives them: the fake provider on
// loopback (served from this process), the key in a throw-away Secret Service, tools run in the
// application under the grants set with configure_device_transfer_ai. Runs only inside
// tests/support/keyring_session.sh (its CTest entry), never against the user's own keyring. Every
// wait polls the bridge's output up to a deadline; the fake answers at once unless told to stall.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ai_assistant/conversations/conversations.h"
#include "ai_assistant/conversations/messages.h"
#include "core/json.h"
#include "platform/credential_store.h"
#include "storage/db.h"
#include "support/app_home.h"
#include "support/bridge_session.h"
#include "support/fake_llm/fake_llm.h"
#include "support/scratch.h"

namespace tova::ai_assistant {
namespace {

using namespace std::chrono_literals;
using ::tova::testing::BridgeSession;
using ::tova::testing::FakeLlm;
using ::tova::testing::FakePiece;
using ::tova::testing::FakeReply;
using ::tova::testing::FakeStreamOptions;

constexpr const char* kKey = "sk-turn-bridge-4242";
// A record's text that only a tool result can bring into a request.
constexpr const char* kMarker = "marmalade ledger 4711";
constexpr auto kTurnDeadline = 15s;

// The grants of the turns: OCR records listed with their text. The endpoint stays off.
constexpr const char* kImageGrants =
    R"({"enabled":false,"allowedFolders":[],"permissions":{"images":true,"readText":{"images":true}}})";
// Another scope: the text workspace instead.
constexpr const char* kPasteGrants =
    R"({"enabled":false,"allowedFolders":[],"permissions":{"paste":true,"readText":{"paste":true}}})";

FakeReply tool_reply(std::vector<FakePiece> pieces) { return FakeReply::openai_stream(std::move(pieces)); }
FakeReply text_reply(std::vector<std::string> texts) {
  std::vector<FakePiece> pieces;
  for (auto& text : texts) pieces.push_back(FakePiece::text_delta(std::move(text)));
  return FakeReply::openai_stream(std::move(pieces));
}
// The pieces go out, then the stream neither ends nor closes: the turn keeps streaming.
FakeReply stalled_reply(std::vector<std::string> texts) {
  std::vector<FakePiece> pieces;
  for (auto& text : texts) pieces.push_back(FakePiece::text_delta(std::move(text)));
  FakeStreamOptions options;
  options.terminate = false;
  FakeReply reply = FakeReply::openai_stream(std::move(pieces), options);
  reply.end = FakeReply::End::Stall;
  return reply;
}

std::string text_of(const json::Value* v) { return v && v->is_string() ? v->as_string() : std::string(); }

struct SentTurn {
  std::string conversation_id;
  std::string user_message_id;
  std::string turn_id;
};

class TurnBridgeTest : public ::tova::testing::AppHomeTest {
 protected:
  void SetUp() override {
    if (!::tova::testing::inside_keyring_session()) GTEST_SKIP() << "runs only inside tests/support/keyring_session.sh";
    AppHomeTest::SetUp();
    keyring_ = make_secret_service_credential_store();
    ASSERT_TRUE(keyring_->remove("deepseek"));
    ::tova::testing::write_file(data() / "ai-assistant-settings.json",
                                R"({"providers":{"deepseek":{"baseUrl":")" + fake_.base_url() + R"("}}})");
    seed("INSERT INTO ocr_records (id, timestamp_ms, sort_key, created_at_ms, updated_at_ms, result) VALUES "
         "('ocr-bridge-1', 1700000000000, 1, 1700000000000, 1700000000000, '" + std::string(kMarker) + "')");
  }
  void TearDown() override {
    if (bridge_) {
      bridge_->finish();
      bridge_.reset();
    }
    if (keyring_) (void)keyring_->remove("deepseek");
  }

  // A bridge on the scratch home; the first one switches the assistant on with the key and grants.
  void open_bridge(bool configure = true) {
    bridge_ = std::make_unique<BridgeSession>(env());
    if (!configure) return;
    ASSERT_TRUE(ok("update_ai_assistant_settings", R"({"patch":{"apiKey":")" + std::string(kKey) + R"(","enabled":true}})"));
    ASSERT_TRUE(ok("configure_device_transfer_ai", kImageGrants));
  }
  // Ends the bridge as the user quits it (the input closes); its exit status.
  int close_bridge() {
    drain();
    const int status = bridge_->finish();
    bridge_.reset();
    return status;
  }

  // One call; its reply object. Events read on the way are kept.
  json::Value call(const std::string& cmd, const std::string& args, const std::string& window = "main") {
    auto parsed = json::parse(args);
    EXPECT_TRUE(parsed) << args;
    json::Object request{{"id", json::Value(++next_id_)},
                         {"cmd", json::Value(cmd)},
                         {"args", parsed ? *parsed : json::Value()},
                         {"window", json::Value(window)}};
    json::Value reply;
    for (const std::string& line : bridge_->send(json::Value(std::move(request)))) {
      auto v = take(line);
      if (v && v->get("id")) reply = *v;
    }
    return reply;
  }
  // The answer of a call that must succeed (null, and a failure, when it did not).
  std::optional<json::Value> ok(const std::string& cmd, const std::string& args) {
    json::Value reply = call(cmd, args);
    const json::Value* answer = reply.get("ok");
    EXPECT_TRUE(answer) << cmd << " " << args << ": " << json::to_compact(reply);
    if (!answer) return std::nullopt;
    return *answer;
  }
  std::string error_of(const std::string& cmd, const std::string& args, const std::string& window = "main") {
    json::Value reply = call(cmd, args, window);
    const json::Value* error = reply.get("error");
    return error && error->is_string() ? error->as_string() : "(no error) " + json::to_compact(reply);
  }

  SentTurn send(const std::string& input) {
    auto answer = ok("send_ai_assistant_message", R"({"input":)" + input + "}");
    SentTurn turn;
    if (!answer) return turn;
    turn.conversation_id = text_of(answer->get("conversationId"));
    turn.user_message_id = text_of(answer->get("userMessageId"));
    turn.turn_id = text_of(answer->get("turnId"));
    EXPECT_TRUE(std::regex_match(turn.turn_id, std::regex("turn-[0-9a-f]{16}"))) << turn.turn_id;
    return turn;
  }

  // Reads the output until `done` holds for one of the turn's events; false at the deadline.
  bool wait_for(const std::string& turn_id, const std::function<bool(const json::Value&)>& done,
                std::chrono::milliseconds deadline = kTurnDeadline) {
    std::size_t seen = 0;
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      for (; seen < stream_.size(); ++seen)
        if (text_of(stream_[seen].get("turnId")) == turn_id && done(stream_[seen])) return true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      auto line = bridge_->next_line(left);
      if (!line) return false;
      take(*line);
    }
  }
  bool wait_for_kind(const std::string& turn_id, const std::string& kind, int count = 1) {
    int found = 0;
    return wait_for(turn_id, [&](const json::Value& e) { return text_of(e.get("kind")) == kind && ++found == count; });
  }
  // The turn's "turn_completed" event (null when none came in time), once the turn has also left
  // the running-turn table: the runner removes it right after that event, so a stop then finds no
  // turn (a stop of a turn that has ended changes nothing).
  json::Value completed(const std::string& turn_id) {
    EXPECT_TRUE(wait_for_kind(turn_id, "turn_completed")) << "no turn_completed for " << turn_id;
    for (const json::Value& e : stream_) {
      if (text_of(e.get("turnId")) != turn_id || text_of(e.get("kind")) != "turn_completed") continue;
      const std::string cancel = R"({"conversationId":")" + text_of(e.get("conversationId")) + R"("})";
      const auto until = std::chrono::steady_clock::now() + kTurnDeadline;
      for (;;) {
        auto stopped = ok("cancel_ai_assistant_message", cancel);
        if (!stopped || json::to_compact(*stopped) == "false") break;
        if (std::chrono::steady_clock::now() > until) {
          ADD_FAILURE() << "the turn " << turn_id << " stayed registered after its end";
          break;
        }
        std::this_thread::sleep_for(5ms);
      }
      return e;
    }
    return json::Value();
  }
  // Whatever the bridge has written by now, read without waiting for more.
  void drain() {
    while (bridge_)
      if (auto line = bridge_->next_line(0ms); line) take(*line);
      else break;
  }

  std::vector<json::Value> events_of(const std::string& turn_id) const {
    std::vector<json::Value> out;
    for (const json::Value& e : stream_)
      if (text_of(e.get("turnId")) == turn_id) out.push_back(e);
    return out;
  }
  static std::vector<std::string> kinds(const std::vector<json::Value>& events) {
    std::vector<std::string> out;
    for (const json::Value& e : events) out.push_back(text_of(e.get("kind")));
    return out;
  }

  ConversationDetail conversation(const std::string& id) {
    auto answer = ok("get_ai_assistant_conversation", R"({"conversationId":")" + id + R"("})");
    if (!answer) return {};
    auto detail = json::decode<ConversationDetail>(*answer);
    EXPECT_TRUE(detail) << (detail ? "" : detail.error());
    return detail ? *detail : ConversationDetail{};
  }

  std::filesystem::path database() const { return data() / "pelkaro.sqlite3"; }
  db::Connection read_database() const {
    auto conn = db::Connection::open(database().string(), db::Connection::OpenMode::ReadOnly);
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().display());
    return conn ? std::move(conn).value() : db::Connection();
  }
  // "tool:source:state" of every audit row, oldest first.
  std::string audit_rows() {
    db::Connection conn = read_database();
    auto rows = conn.query_text(
        "SELECT coalesce(group_concat(tool || ':' || json_extract(activity_json, '$.source') || ':' || state, ' '), '') "
        "FROM (SELECT * FROM ai_operations ORDER BY created_at_ms, rowid)");
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().display());
    return rows ? *rows : std::string();
  }

  std::vector<std::string> all_lines() const { return lines_; }
  std::size_t count_events(const std::string& name) const {
    std::size_t n = 0;
    for (const std::string& e : other_events_) n += e == name;
    return n;
  }

  FakeLlm fake_;
  std::shared_ptr<CredentialStore> keyring_;
  std::unique_ptr<BridgeSession> bridge_;
  std::vector<json::Value> stream_;  // "ai-assistant-stream" payloads, in output order

 private:
  std::optional<json::Value> take(const std::string& line) {
    lines_.push_back(line);
    auto v = json::parse(line);
    EXPECT_TRUE(v) << line;
    if (!v) return std::nullopt;
    if (const json::Value* name = v->get("event")) {
      if (name->as_string() == "ai-assistant-stream") {
        EXPECT_EQ(text_of(v->get("target")), "main") << line;
        stream_.push_back(v->get("payload") ? *v->get("payload") : json::Value());
      } else {
        other_events_.push_back(name->as_string());
      }
    }
    return *v;
  }

  int next_id_ = 0;
  std::vector<std::string> lines_;
  std::vector<std::string> other_events_;
};

const StoredMessage* last_of_role(const ConversationDetail& detail, const std::string& role) {
  for (auto it = detail.messages.rbegin(); it != detail.messages.rend(); ++it)
    if (it->role == role) return &*it;
  return nullptr;
}
std::vector<std::string> roles(const ConversationDetail& detail) {
  std::vector<std::string> out;
  for (const StoredMessage& m : detail.messages) out.push_back(m.role + ":" + m.status);
  return out;
}

TEST_F(TurnBridgeTest, ATurnThatListsRecordsStreamsStoresAndAuditsTheCall) {
  open_bridge();
  fake_.push(tool_reply({FakePiece::reasoning("Let me look."),
                         FakePiece::tool_call(0, "call_list_1", "list_records", R"({"kind":"ocr"})")}));
  fake_.push(FakeReply::openai_stream({FakePiece::text_delta("One record: "), FakePiece::text_delta("the ledger."),
                                       FakePiece::usage_chunk({.prompt_tokens = 120, .completion_tokens = 9})}));
  const SentTurn turn = send(R"({"prompt":"  What did I capture?  ","lang":"en"})");
  const json::Value end = completed(turn.turn_id);
  EXPECT_EQ(json::to_compact(end), R"({"conversationId":")" + turn.conversation_id + R"(","turnId":")" +
                                       turn.turn_id + R"(","kind":"turn_completed","status":"completed"})");

  const std::vector<json::Value> events = events_of(turn.turn_id);
  EXPECT_EQ(kinds(events), (std::vector<std::string>{"turn_started", "reasoning_delta", "tool_started", "tool_finished",
                                                     "step_persisted", "text_delta", "text_delta", "turn_completed"}));
  ASSERT_EQ(events.size(), 8u);
  EXPECT_EQ(json::to_compact(events[0]), R"({"conversationId":")" + turn.conversation_id + R"(","turnId":")" +
                                             turn.turn_id + R"(","kind":"turn_started","status":"streaming"})");
  const std::string step_one = text_of(events[1].get("messageId"));
  const std::string step_two = text_of(events[5].get("messageId"));
  EXPECT_FALSE(step_one.empty());
  EXPECT_NE(step_one, step_two);
  for (int i : {1, 2, 3, 4}) EXPECT_EQ(text_of(events[i].get("messageId")), step_one) << i;
  EXPECT_EQ(text_of(events[6].get("messageId")), step_two);
  EXPECT_EQ(text_of(events[1].get("delta")), "Let me look.");
  EXPECT_EQ(json::to_compact(*events[2].get("toolTrace")),
            R"({"callId":"call_list_1","toolName":"list_records","status":"running"})");
  const json::Value* finished = events[3].get("toolTrace");
  ASSERT_TRUE(finished);
  EXPECT_EQ(text_of(finished->get("callId")), "call_list_1");
  EXPECT_EQ(text_of(finished->get("status")), "completed");
  EXPECT_EQ(events[3].get("navTargets"), nullptr);  // the listing offers no surface to open
  EXPECT_EQ(text_of(events[5].get("delta")) + text_of(events[6].get("delta")), "One record: the ledger.");

  // What is stored: the trimmed prompt, the step with its call and trace, the result with the
  // step's access scope, the answer.
  const ConversationDetail detail = conversation(turn.conversation_id);
  EXPECT_EQ(roles(detail), (std::vector<std::string>{"user:completed", "assistant:completed", "tool:completed",
                                                     "assistant:completed"}));
  ASSERT_EQ(detail.messages.size(), 4u);
  EXPECT_EQ(detail.messages[0].id, turn.user_message_id);
  EXPECT_EQ(detail.messages[0].content, "What did I capture?");
  EXPECT_EQ(detail.conversation.title, "What did I capture?");
  const StoredMessage& step = detail.messages[1];
  EXPECT_EQ(step.id, step_one);
  EXPECT_EQ(step.reasoning_content, "Let me look.");
  ASSERT_EQ(step.tool_calls.size(), 1u);
  EXPECT_EQ(step.tool_calls[0].call_id, "call_list_1");
  EXPECT_EQ(step.tool_calls[0].fn_name, "list_records");
  ASSERT_EQ(step.tool_traces.size(), 1u);
  EXPECT_EQ(step.tool_traces[0].status, "completed");
  EXPECT_TRUE(step.operation_ids.empty());  // a listing writes nothing
  const StoredMessage& result = detail.messages[2];
  EXPECT_EQ(result.tool_call_id, "call_list_1");
  EXPECT_EQ(result.tool_name, "list_records");
  EXPECT_NE(result.content.find(kMarker), std::string::npos) << result.content;
  ASSERT_TRUE(result.usage && result.usage->get("accessScope")) << (result.usage ? json::to_compact(*result.usage) : "");
  EXPECT_TRUE(std::regex_match(text_of(result.usage->get("accessScope")), std::regex("[0-9a-f]{64}")));
  const StoredMessage& answer = detail.messages[3];
  EXPECT_EQ(answer.id, step_two);
  EXPECT_EQ(answer.content, "One record: the ledger.");
  EXPECT_EQ(answer.error_message, std::nullopt);
  EXPECT_TRUE(answer.usage && !answer.usage->is_null());

  // The provider saw the tools and the key; the second call carried the call and its result.
  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].api_key(), kKey);
  EXPECT_NE(requests[0].body.find(R"("name":"list_records")"), std::string::npos);
  EXPECT_NE(requests[0].body.find("What did I capture?"), std::string::npos);
  EXPECT_NE(requests[1].body.find("call_list_1"), std::string::npos);
  EXPECT_NE(requests[1].body.find(kMarker), std::string::npos);

  // The call is audited as the assistant's own, and the history view is told.
  EXPECT_EQ(audit_rows(), "list_records:builtin:completed");
  drain();
  EXPECT_GE(count_events("ai-operation-history-changed"), 1u);
  for (const std::string& line : all_lines()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
  EXPECT_EQ(close_bridge(), 0);
  for (const std::string& line : log_lines()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
}

TEST_F(TurnBridgeTest, AModelThatAlwaysAsksForToolsGetsEightCallsThenTheStepLimit) {
  open_bridge();
  fake_.set_default(tool_reply({FakePiece::tool_call(0, "call_guide", "search_app_guide", R"({"query":"shortcut"})")}));
  const SentTurn turn = send(R"({"prompt":"Keep looking","lang":"en"})");
  const json::Value end = completed(turn.turn_id);
  EXPECT_EQ(text_of(end.get("status")), "error");
  EXPECT_EQ(end.get("error"), nullptr);  // the limit is a stored outcome, not a failed turn
  EXPECT_EQ(fake_.request_count(), 8u);

  std::size_t persisted = 0, started = 0;
  for (const std::string& kind : kinds(events_of(turn.turn_id))) {
    persisted += kind == "step_persisted";
    started += kind == "tool_started";
  }
  EXPECT_EQ(persisted, 8u);
  EXPECT_EQ(started, 8u);
  const ConversationDetail detail = conversation(turn.conversation_id);
  ASSERT_EQ(detail.messages.size(), 1u + 8u * 2u + 1u);
  for (std::size_t i = 1; i < 17; i += 2) {
    EXPECT_EQ(detail.messages[i].role, "assistant") << i;
    EXPECT_EQ(detail.messages[i].tool_calls.size(), 1u) << i;
    EXPECT_EQ(detail.messages[i + 1].role, "tool") << i;
  }
  const StoredMessage& last = detail.messages.back();
  EXPECT_EQ(last.role, "assistant");
  EXPECT_EQ(last.status, "error");
  EXPECT_EQ(last.error_message, "AI_ASSISTANT_STEP_LIMIT");
  // The conversation is free again: the next message starts a turn of its own.
  fake_.set_default(text_reply({"Done."}));
  const SentTurn next = send(R"({"conversationId":")" + turn.conversation_id + R"(","prompt":"Stop now"})");
  EXPECT_EQ(text_of(completed(next.turn_id).get("status")), "completed");
}

TEST_F(TurnBridgeTest, AStopWhileStreamingKeepsThePartialAnswerAndIsNotRetried) {
  open_bridge();
  fake_.push(stalled_reply({"Half ", "an answer"}));
  const SentTurn turn = send(R"({"prompt":"Tell me everything"})");
  ASSERT_TRUE(wait_for_kind(turn.turn_id, "text_delta", 2));
  const std::string cancel = R"({"conversationId":")" + turn.conversation_id + R"("})";

  // A second message while the turn runs is refused, and nothing of it is stored.
  EXPECT_EQ(error_of("send_ai_assistant_message",
                     R"({"input":{"conversationId":")" + turn.conversation_id + R"(","prompt":"And more"}})"),
            "AI_ASSISTANT_TURN_ALREADY_RUNNING");
  EXPECT_EQ(error_of("cancel_ai_assistant_message", cancel, "settings"), "AI_ASSISTANT_ACCESS_DENIED");
  EXPECT_EQ(json::to_compact(*ok("cancel_ai_assistant_message", cancel)), "true");
  const json::Value end = completed(turn.turn_id);
  EXPECT_EQ(text_of(end.get("status")), "cancelled");
  EXPECT_EQ(end.get("error"), nullptr);
  EXPECT_EQ(json::to_compact(*ok("cancel_ai_assistant_message", cancel)), "false");

  const ConversationDetail detail = conversation(turn.conversation_id);
  EXPECT_EQ(roles(detail), (std::vector<std::string>{"user:completed", "assistant:cancelled"}));
  const StoredMessage* stopped = last_of_role(detail, "assistant");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->content, "Half an answer");
  EXPECT_EQ(stopped->error_message, "AI_ASSISTANT_USER_STOPPED");

  // The user's own stop is not retried; the conversation takes a new message.
  EXPECT_EQ(error_of("send_ai_assistant_message", R"({"input":{"conversationId":")" + turn.conversation_id +
                                                      R"(","prompt":"","retryMessageId":")" + stopped->id + R"("}})"),
            "AI_ASSISTANT_RETRY_UNAVAILABLE");
  fake_.push(text_reply({"Briefly: ", "this."}));
  const SentTurn next = send(R"({"conversationId":")" + turn.conversation_id + R"(","prompt":"Briefly then"})");
  EXPECT_EQ(text_of(completed(next.turn_id).get("status")), "completed");
  EXPECT_EQ(fake_.request_count(), 2u);
  // The refused sends started nothing: every stream event is one of the two turns'.
  drain();
  for (const json::Value& e : stream_) {
    const std::string id = text_of(e.get("turnId"));
    EXPECT_TRUE(id == turn.turn_id || id == next.turn_id) << json::to_compact(e);
  }
}

// The store is held from this side while the step's reply goes out, so the first call of the step
// is still running (waiting for its audit row) when the stop arrives.
TEST_F(TurnBridgeTest, AStopDuringAToolLetsTheCallFinishAndStartsNoOther) {
  open_bridge();
  struct Hold {
    std::mutex mutex;
    std::optional<db::Connection> conn;
    bool taken = false;
  };
  auto hold = std::make_shared<Hold>();
  const std::string path = database().string();
  fake_.on_request([hold, path](const ::tova::testing::FakeLlmRequest&) {
    std::lock_guard lock(hold->mutex);
    if (hold->taken) return;
    hold->taken = true;
    auto conn = db::Connection::open(path, db::Connection::OpenMode::ReadWrite);
    if (!conn || !conn->execute_batch("BEGIN IMMEDIATE")) return;
    hold->conn.emplace(std::move(conn).value());
  });
  const auto release = [hold] {
    std::lock_guard lock(hold->mutex);
    if (hold->conn) (void)hold->conn->execute_batch("ROLLBACK");
    hold->conn.reset();
  };
  fake_.push(tool_reply({FakePiece::tool_call(0, "call_first", "list_records", R"({"kind":"ocr"})"),
                         FakePiece::tool_call(1, "call_second", "search_app_guide", R"({"query":"ocr"})")}));
  const SentTurn turn = send(R"({"prompt":"Look twice"})");
  const bool running = wait_for_kind(turn.turn_id, "tool_started");
  {
    std::lock_guard lock(hold->mutex);
    EXPECT_TRUE(hold->conn) << "the store was not held";
  }
  // "tool_started" goes out just before the call reads the stop signal; a stop that came first
  // would refuse the call. The call then waits for the held store, where the stop finds it.
  if (running) std::this_thread::sleep_for(500ms);
  const std::string cancel = R"({"conversationId":")" + turn.conversation_id + R"("})";
  const std::optional<json::Value> stopped = running ? ok("cancel_ai_assistant_message", cancel) : std::nullopt;
  release();
  ASSERT_TRUE(running);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(json::to_compact(*stopped), "true");
  const json::Value end = completed(turn.turn_id);
  EXPECT_EQ(text_of(end.get("status")), "cancelled");

  const std::vector<json::Value> events = events_of(turn.turn_id);
  EXPECT_EQ(kinds(events), (std::vector<std::string>{"turn_started", "tool_started", "tool_finished", "step_persisted",
                                                     "turn_completed"}));
  for (const json::Value& e : events)
    if (const json::Value* trace = e.get("toolTrace")) EXPECT_EQ(text_of(trace->get("callId")), "call_first");
  const ConversationDetail detail = conversation(turn.conversation_id);
  EXPECT_EQ(roles(detail), (std::vector<std::string>{"user:completed", "assistant:completed", "tool:completed",
                                                     "assistant:cancelled"}));
  ASSERT_EQ(detail.messages.size(), 4u);
  ASSERT_EQ(detail.messages[1].tool_calls.size(), 1u);  // the call that never ran is not stored
  EXPECT_EQ(detail.messages[1].tool_calls[0].call_id, "call_first");
  EXPECT_EQ(detail.messages[1].tool_traces.size(), 1u);
  EXPECT_EQ(detail.messages[2].tool_call_id, "call_first");
  EXPECT_EQ(detail.messages[3].error_message, "AI_ASSISTANT_USER_STOPPED");
  EXPECT_EQ(fake_.request_count(), 1u);
  EXPECT_EQ(audit_rows(), "list_records:builtin:completed");
}

// A change of the grants stops the turn between its steps; what the listing found under the old
// grants never reaches the model again, neither in the retry nor in a later message.
TEST_F(TurnBridgeTest, ResultsGainedBeforeAnAccessChangeAreNotReplayed) {
  open_bridge();
  fake_.push(tool_reply({FakePiece::tool_call(0, "call_scope", "list_records", R"({"kind":"ocr"})")}));
  fake_.push(stalled_reply({"Summing up"}));
  const SentTurn turn = send(R"({"prompt":"Summarise my captures"})");
  ASSERT_TRUE(wait_for_kind(turn.turn_id, "text_delta"));
  ASSERT_TRUE(ok("configure_device_transfer_ai", kPasteGrants));
  EXPECT_EQ(text_of(completed(turn.turn_id).get("status")), "cancelled");
  ConversationDetail detail = conversation(turn.conversation_id);
  EXPECT_EQ(roles(detail), (std::vector<std::string>{"user:completed", "assistant:completed", "tool:completed",
                                                     "assistant:cancelled"}));
  const StoredMessage* stopped = last_of_role(detail, "assistant");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->error_message, "AI_ASSISTANT_ACCESS_CHANGED");
  ASSERT_EQ(fake_.request_count(), 2u);
  EXPECT_NE(fake_.requests()[1].body.find(kMarker), std::string::npos);  // within the turn it was seen

  fake_.push(text_reply({"Under the new grants."}));
  const SentTurn retried = send(R"({"conversationId":")" + turn.conversation_id + R"(","prompt":"","retryMessageId":")" +
                                stopped->id + R"("})");
  EXPECT_EQ(retried.user_message_id, turn.user_message_id);
  EXPECT_EQ(text_of(completed(retried.turn_id).get("status")), "completed");
  fake_.push(text_reply({"Still new."}));
  const SentTurn later = send(R"({"conversationId":")" + turn.conversation_id + R"(","prompt":"And now?"})");
  EXPECT_EQ(text_of(completed(later.turn_id).get("status")), "completed");

  const auto requests = fake_.requests();
  ASSERT_EQ(requests.size(), 4u);
  for (std::size_t i : {2u, 3u}) {
    SCOPED_TRACE(i);
    EXPECT_NE(requests[i].body.find("Summarise my captures"), std::string::npos);
    EXPECT_EQ(requests[i].body.find(kMarker), std::string::npos) << requests[i].body;
    EXPECT_EQ(requests[i].body.find("call_scope"), std::string::npos) << requests[i].body;
  }
  EXPECT_NE(requests[3].body.find("And now?"), std::string::npos);
  detail = conversation(turn.conversation_id);
  EXPECT_EQ(std::count_if(detail.messages.begin(), detail.messages.end(),
                          [](const StoredMessage& m) { return m.role == "user"; }),
            2);
}

// Deleting the conversation, or clearing them all, while its turn streams: the turn ends as
// stopped, nothing of it remains, and new turns start at once.
TEST_F(TurnBridgeTest, DeletingOrClearingDuringATurnStopsItAndKeepsNothing) {
  struct Case {
    const char* name;
    bool clear;
  };
  for (const Case& c : {Case{"delete", false}, Case{"clear", true}}) {
    SCOPED_TRACE(c.name);
    open_bridge();
    ASSERT_TRUE(ok("create_ai_assistant_conversation", "{}"));
    fake_.push(stalled_reply({"Working on it"}));
    const SentTurn turn = send(R"({"prompt":"A long job"})");
    ASSERT_TRUE(wait_for_kind(turn.turn_id, "text_delta"));
    const std::int64_t before = read_database().query_i64("SELECT count(*) FROM ai_assistant_conversations").value();
    if (c.clear)
      EXPECT_EQ(json::to_compact(*ok("clear_ai_assistant_conversations", "{}")), std::to_string(before));
    else
      EXPECT_EQ(json::to_compact(*ok("delete_ai_assistant_conversation",
                                     R"({"conversationId":")" + turn.conversation_id + R"("})")),
                "true");
    const json::Value end = completed(turn.turn_id);
    EXPECT_EQ(text_of(end.get("status")), "cancelled");
    EXPECT_EQ(end.get("error"), nullptr);
    const json::Value gone = call("get_ai_assistant_conversation", R"({"conversationId":")" + turn.conversation_id + R"("})");
    EXPECT_TRUE(gone.get("error") && !gone.get("ok")) << json::to_compact(gone);
    {
      db::Connection conn = read_database();
      EXPECT_EQ(conn.query_i64("SELECT count(*) FROM ai_assistant_conversations").value(), c.clear ? 0 : before - 1);
      // The stopped turn wrote nothing after the deletion.
      EXPECT_EQ(conn.query_i64("SELECT count(*) FROM ai_assistant_messages WHERE conversation_pk NOT IN "
                               "(SELECT conversation_pk FROM ai_assistant_conversations)")
                    .value(),
                0);
      if (c.clear) EXPECT_EQ(conn.query_i64("SELECT count(*) FROM ai_assistant_messages").value(), 0);
    }
    fake_.push(text_reply({"Fresh start."}));
    const SentTurn next = send(R"({"prompt":"Something else"})");
    EXPECT_EQ(text_of(completed(next.turn_id).get("status")), "completed");
    EXPECT_EQ(close_bridge(), 0);
  }
}

// The application ends while a turn streams, by quitting or by a crash: the next start finds the
// answer stopped as interrupted, and retrying it answers the same user message again.
TEST_F(TurnBridgeTest, AfterAnExitMidTurnTheAnswerIsInterruptedAndCanBeRetried) {
  struct Case {
    const char* name;
    bool crash;
  };
  for (const Case& c : {Case{"quit", false}, Case{"crash", true}}) {
    SCOPED_TRACE(c.name);
    open_bridge();
    fake_.push(stalled_reply({"Interrupted ", "halfway"}));
    const SentTurn turn = send(R"({"prompt":"Explain the archive"})");
    ASSERT_TRUE(wait_for_kind(turn.turn_id, "text_delta", 2));
    if (c.crash) {
      bridge_->kill(SIGKILL);
      bridge_->finish();
      bridge_.reset();
    } else {
      EXPECT_EQ(close_bridge(), 0);
    }

    open_bridge(false);
    ConversationDetail detail = conversation(turn.conversation_id);
    EXPECT_EQ(roles(detail), (std::vector<std::string>{"user:completed", "assistant:cancelled"}));
    const StoredMessage* interrupted = last_of_role(detail, "assistant");
    ASSERT_TRUE(interrupted);
    EXPECT_EQ(interrupted->error_message, "AI_STREAM_INTERRUPTED");
    if (c.crash) EXPECT_EQ(interrupted->content, "");  // the streamed text was never saved

    fake_.push(text_reply({"The archive ", "keeps old months."}));
    const SentTurn retried = send(R"({"conversationId":")" + turn.conversation_id +
                                  R"(","prompt":"   ","retryMessageId":")" + interrupted->id + R"("})");
    EXPECT_EQ(retried.conversation_id, turn.conversation_id);
    EXPECT_EQ(retried.user_message_id, turn.user_message_id);
    EXPECT_EQ(text_of(completed(retried.turn_id).get("status")), "completed");
    EXPECT_NE(fake_.requests().back().body.find("Explain the archive"), std::string::npos);
    detail = conversation(turn.conversation_id);
    EXPECT_EQ(roles(detail),
              (std::vector<std::string>{"user:completed", "assistant:cancelled", "assistant:completed"}));
    EXPECT_EQ(detail.messages.back().content, "The archive keeps old months.");
    EXPECT_EQ(close_bridge(), 0);
  }
}

}  // namespace
}  // namespace tova::ai_assistant
