// The conversation commands against the real running-turn table: deleting a conversation stops the
// turn running in it and no other, clearing them all drains the table.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ai_assistant/commands.h"
#include "ai_assistant/turns/runtime_state.h"
#include "ai_assistant/turns/stop_signal.h"
#include "command_fixture.h"

namespace tova::ai_assistant::testing {
namespace {

class ConversationTurnStopTest : public ConversationCommandTest {
 protected:
  void SetUp() override {
    ConversationCommandTest::SetUp();
    if (HasFatalFailure()) return;
    states_.manage(runtime_state_);
    install_conversation_turn_stops();
  }
  std::shared_ptr<AiAssistantRuntimeState> runtime_state_ = std::make_shared<AiAssistantRuntimeState>();
};

TEST_F(ConversationTurnStopTest, DeleteStopsItsTurnAndClearDrainsTheTable) {
  const std::string doomed = make_conversation("Doomed").id;
  const std::string other = make_conversation("Other").id;
  auto doomed_turn = register_assistant_turn(*runtime_state_, doomed);
  auto other_turn = register_assistant_turn(*runtime_state_, other);
  ASSERT_TRUE(doomed_turn && other_turn);

  EXPECT_EQ(answer_text("delete_ai_assistant_conversation", R"({"conversationId":")" + doomed + R"("})"), "true");
  EXPECT_EQ(doomed_turn->reason(), TurnStopReason::UserStopped);
  EXPECT_EQ(other_turn->reason(), std::nullopt);
  // A stopped turn keeps its entry until its runner ends.
  EXPECT_FALSE(register_assistant_turn(*runtime_state_, doomed));

  EXPECT_EQ(answer_text("clear_ai_assistant_conversations"), "1");
  EXPECT_EQ(other_turn->reason(), TurnStopReason::Interrupted);
  EXPECT_TRUE(other_turn->closed());
  // Drained: both conversations can start a turn again; the first stop reason stays.
  EXPECT_TRUE(register_assistant_turn(*runtime_state_, doomed));
  EXPECT_TRUE(register_assistant_turn(*runtime_state_, other));
  EXPECT_EQ(doomed_turn->reason(), TurnStopReason::UserStopped);
}

}  // namespace
}  // namespace tova::ai_assistant::testing
