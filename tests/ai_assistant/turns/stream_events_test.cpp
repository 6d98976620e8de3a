// The assistant's stream event: its payload per kind (key order, absent keys left out) and where
// it goes (only the main window, under one name).
#include "ai_assistant/turns/stream_events.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/events.h"
#include "core/json.h"

namespace tova::ai_assistant {
namespace {

struct StreamEventsTestSeen {
  std::string target;
  std::string name;
  std::string payload;
};

class StreamEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = events().add_listener([this](std::string_view name, const json::Value& payload, std::string_view target) {
      std::lock_guard lock(mutex_);
      seen_.push_back({std::string(target), std::string(name), json::to_compact(payload)});
    });
  }
  void TearDown() override { events().remove_listener(listener_); }

  std::vector<StreamEventsTestSeen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  const StreamEventContext step_{"conv-1", "turn-0123456789abcdef", "msg-7"};

 private:
  int listener_ = 0;
  std::mutex mutex_;
  std::vector<StreamEventsTestSeen> seen_;
};

TEST_F(StreamEventsTest, EachKindCarriesItsKeysInOrderAndLeavesAbsentOnesOut) {
  const StoredToolTrace trace{"c1", "list_records", "running", std::nullopt, std::nullopt};
  const StoredToolTrace done{"c1", "list_records", "completed", "3 records", "op-1"};
  const std::string done_json =
      R"({"callId":"c1","toolName":"list_records","status":"completed","summary":"3 records","operationId":"op-1"})";
  const std::vector<StoredNavTarget> targets = {{"records", "history", std::nullopt, "History"},
                                                {"settings", std::nullopt, std::nullopt, "Settings"}};
  const std::string targets_json =
      R"([{"kind":"records","tab":"history","label":"History"},{"kind":"settings","label":"Settings"}])";

  struct Case {
    const char* what;
    AssistantStreamEvent event;
    std::string expected;
  };
  const std::string ids = R"("conversationId":"conv-1","turnId":"turn-0123456789abcdef")";
  const std::string step = ids + R"(,"messageId":"msg-7")";
  const std::vector<Case> cases = {
      {"turn started", turn_started_event("conv-1", "turn-0123456789abcdef"),
       "{" + ids + R"(,"kind":"turn_started","status":"streaming"})"},
      {"tool started", tool_started_event(step_, trace),
       "{" + step + R"(,"kind":"tool_started","toolTrace":{"callId":"c1","toolName":"list_records","status":"running"}})"},
      {"tool finished without targets", tool_finished_event(step_, done, {}),
       "{" + step + R"(,"kind":"tool_finished","toolTrace":)" + done_json + "}"},
      {"tool finished with targets", tool_finished_event(step_, done, targets),
       "{" + step + R"(,"kind":"tool_finished","toolTrace":)" + done_json + R"(,"navTargets":)" + targets_json + "}"},
      {"step persisted without targets", step_persisted_event(step_, {}), "{" + step + R"(,"kind":"step_persisted"})"},
      {"step persisted with targets", step_persisted_event(step_, targets),
       "{" + step + R"(,"kind":"step_persisted","navTargets":)" + targets_json + "}"},
      {"turn completed", turn_completed_event("conv-1", "turn-0123456789abcdef", "completed", std::nullopt),
       "{" + ids + R"(,"kind":"turn_completed","status":"completed"})"},
      {"turn cancelled", turn_completed_event("conv-1", "turn-0123456789abcdef", "cancelled", std::nullopt),
       "{" + ids + R"(,"kind":"turn_completed","status":"cancelled"})"},
      {"turn failed", turn_completed_event("conv-1", "turn-0123456789abcdef", "error", "AI_ASSISTANT_DISABLED"),
       "{" + ids + R"(,"kind":"turn_completed","status":"error","error":"AI_ASSISTANT_DISABLED"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::to_compact(assistant_stream_payload(c.event)), c.expected) << c.what;
  }
}

TEST_F(StreamEventsTest, GoesToTheMainWindowOnlyUnderItsName) {
  emit_assistant_stream(turn_started_event("conv-1", "turn-0123456789abcdef"));
  emit_assistant_stream(turn_completed_event("conv-1", "turn-0123456789abcdef", "error", "boom"));

  const auto got = seen();
  ASSERT_EQ(got.size(), 2u);
  for (const auto& event : got) {
    EXPECT_EQ(event.target, "main");
    EXPECT_EQ(event.name, "ai-assistant-stream");
  }
  EXPECT_EQ(got[1].payload,
            R"({"conversationId":"conv-1","turnId":"turn-0123456789abcdef","kind":"turn_completed","status":"error","error":"boom"})");
}

TEST_F(StreamEventsTest, ProviderDeltaIsReasoningOnlyForTheExactReasoningPieceKind) {
  struct Case {
    std::string piece_kind;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {"reasoning", "reasoning_delta"}, {"text", "text_delta"}, {"Reasoning", "text_delta"},
      {"reasoning ", "text_delta"},     {"", "text_delta"},
  };
  for (const Case& c : cases) emit_provider_delta(step_, c.piece_kind, "piece \"" + c.piece_kind + "\"");

  const auto got = seen();
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(got[i].target, "main");
    EXPECT_EQ(got[i].name, "ai-assistant-stream");
    json::Object expected;
    expected.set("conversationId", json::Value("conv-1"));
    expected.set("turnId", json::Value("turn-0123456789abcdef"));
    expected.set("messageId", json::Value("msg-7"));
    expected.set("kind", json::Value(cases[i].kind));
    expected.set("delta", json::Value("piece \"" + cases[i].piece_kind + "\""));
    EXPECT_EQ(got[i].payload, json::to_compact(json::Value(std::move(expected)))) << cases[i].piece_kind;
  }
}

}  // namespace
}  // namespace tova::ai_assistant
