// The turn runner: "turn_started" before the agent loop, "turn_completed" with the loop's status or
// its error after it, and the turn's entry removed only then; the runner on the blocking pool, in
// place without one, and a pool that drops it.
#include "ai_assistant/turns/runner.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ai_assistant/turns/runtime_state.h"
#include "core/runtime.h"
#include "turn_fixture.h"

namespace tova::ai_assistant {
namespace {

using testing::TurnTest;
using tova::testing::FakePiece;
using tova::testing::FakeReply;

class TurnRunnerTest : public TurnTest {
 protected:
  // A registered turn of a conversation holding one user message, the provider at the fake.
  TurnContext registered_turn(std::string title = "Runner") {
    const std::string id = make_conversation(std::move(title));
    append(id, "user", "completed", "Tidy my clips");
    auto stop = register_assistant_turn(*runtime_state_, id);
    EXPECT_TRUE(stop.ok());
    TurnContext turn;
    turn.app = automation::AppHandle{&states_, nullptr};
    turn.conversation_id = id;
    turn.turn_id = "turn-00000000000000a7";
    turn.conversation = load(id);
    turn.provider.provider_id = "deepseek";
    turn.provider.api_key = std::string(testing::kTurnTestKey);
    turn.provider.model = "deepseek-flash";
    turn.provider.base_url = fake_.base_url();
    turn.provider.thinking_enabled = false;
    turn.language = "en";
    if (stop.ok()) turn.stop = stop.value();
    return turn;
  }
  static std::vector<std::string> keys(const json::Value& event) {
    std::vector<std::string> out;
    for (const auto& member : event.as_object()) out.push_back(member.first);
    return out;
  }
};

TEST_F(TurnRunnerTest, FramesTheLoopWithItsFirstAndLastEventAndThenFreesTheConversation) {
  struct Case {
    const char* name;
    std::optional<FakeReply> reply;  // none: the turn is stopped before it runs
    std::string last_event;
    std::vector<std::string> last_keys;
  };
  const std::vector<std::string> plain{"conversationId", "turnId", "kind", "status"};
  const std::vector<Case> cases = {
      {"answered", FakeReply::openai_stream({FakePiece::text_delta("Sorted.")}), "turn_completed completed", plain},
      {"failed", FakeReply::error_status(401, "bad key"),
       "turn_completed error API Key 无效或已过期（HTTP 401），请核对 DeepSeek 密钥后重试。",
       {"conversationId", "turnId", "kind", "status", "error"}},
      {"stopped", std::nullopt, "turn_completed cancelled", plain},
  };
  std::size_t before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TurnContext turn = registered_turn(c.name);
    const std::string id = turn.conversation_id;
    if (c.reply) {
      fake_.push(*c.reply);
    } else {
      ASSERT_TRUE(stop_assistant_turn(*runtime_state_, id));
    }
    std::optional<std::size_t> running_at_end;
    on_event([&](const json::Value& e) {
      if (e.get("kind")->as_string() == "turn_completed") running_at_end = running_now();
    });

    run_assistant_turn(std::move(turn));

    const std::vector<json::Value> events = seen();
    ASSERT_GE(events.size(), before + 2);
    const json::Value& first = events[before];
    const json::Value& last = events.back();
    EXPECT_EQ(keys(first), plain);
    EXPECT_EQ(first.get("kind")->as_string(), "turn_started");
    EXPECT_EQ(first.get("status")->as_string(), "streaming");
    EXPECT_EQ(keys(last), c.last_keys);
    EXPECT_EQ(event_lines().back(), c.last_event);
    for (std::size_t i = before; i < events.size(); ++i) {
      EXPECT_EQ(events[i].get("conversationId")->as_string(), id);
      EXPECT_EQ(events[i].get("turnId")->as_string(), "turn-00000000000000a7");
    }
    // The entry goes right after the last event, not before it.
    EXPECT_EQ(running_at_end, 1u);
    EXPECT_EQ(running_now(), 0u);
    EXPECT_TRUE(register_assistant_turn(*runtime_state_, id).ok());
    unregister_assistant_turn(*runtime_state_, id);
    on_event(nullptr);
    before = events.size();
  }
}

TEST_F(TurnRunnerTest, RunsOnTheBlockingPoolOrInPlaceWithoutOne) {
  // Without a runtime the turn has ended when the start returns.
  TurnContext in_place = registered_turn("In place");
  const std::string in_place_id = in_place.conversation_id;
  start_assistant_turn_runner(std::move(in_place));
  ASSERT_FALSE(seen().empty());
  EXPECT_EQ(event_lines().back(), "turn_completed completed");
  EXPECT_EQ(stored(in_place_id).back(), "assistant|completed|Done.");
  EXPECT_EQ(running_now(), 0u);

  // On the pool the start returns while the provider has not answered yet.
  Runtime runtime(1);
  fake_.push(FakeReply::stall_before_headers());
  TurnContext pooled = registered_turn("Pooled");
  pooled.app.runtime = &runtime;
  const std::string pooled_id = pooled.conversation_id;
  start_assistant_turn_runner(std::move(pooled));
  ASSERT_TRUE(fake_.wait_for_requests(2, std::chrono::seconds(20)));
  EXPECT_EQ(running_now(), 1u);
  ASSERT_TRUE(stop_assistant_turn(*runtime_state_, pooled_id));
  ASSERT_TRUE(wait_for_kind("turn_completed", 2));
  runtime.shutdown();
  EXPECT_EQ(event_lines().back(), "turn_completed cancelled");
  EXPECT_EQ(running_now(), 0u);
}

TEST_F(TurnRunnerTest, APoolThatDropsTheTurnStillFreesTheConversation) {
  Runtime runtime(1);
  runtime.shutdown();
  TurnContext turn = registered_turn("Dropped");
  turn.app.runtime = &runtime;
  const std::string id = turn.conversation_id;
  start_assistant_turn_runner(std::move(turn));
  EXPECT_EQ(running_now(), 0u);
  EXPECT_TRUE(seen().empty());
  EXPECT_EQ(stored(id), (std::vector<std::string>{"user|completed|Tidy my clips"}));
}

}  // namespace
}  // namespace tova::ai_assistant
