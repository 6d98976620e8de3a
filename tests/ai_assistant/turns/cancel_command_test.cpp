// cancel_ai_assistant_message through the command dispatcher: the argument decoded first, then the
// main-window check, then the stop, answered as a boolean without waiting for the turn.
#include <gtest/gtest.h>

#include "support/dispatch.h"

#include <memory>
#include <string>

#include "ai_assistant/commands.h"
#include "ai_assistant/turns/runtime_state.h"
#include "commands/command_dispatcher.h"
#include "commands/command_registry.h"
#include "commands/managed_state.h"
#include "core/json.h"
#include "core/runtime.h"

namespace tova::ai_assistant {
namespace {

class CancelMessageCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    states_.manage(state_);
    register_cancel_message_command(commands_);
    runtime_ = std::make_unique<Runtime>(2);
    dispatcher_ = std::make_unique<Dispatcher>(commands_, states_, *runtime_);
  }
  void TearDown() override {
    dispatcher_.reset();
    runtime_->shutdown();
  }

  CommandResult call(const std::string& label, std::string_view args) {
    auto value = json::parse(args);
    EXPECT_TRUE(value.ok());
    return tova::testing::call_from_and_wait(*dispatcher_, label, "cancel_ai_assistant_message",
                                             CallBody(value ? *value : json::Value()));
  }
  // The answer's compact JSON, or the error text.
  std::string answer(const std::string& label, std::string_view args) {
    CommandResult r = call(label, args);
    return r ? json::to_compact(r.value()) : r.error().text();
  }

  std::shared_ptr<AiAssistantRuntimeState> state_ = std::make_shared<AiAssistantRuntimeState>();
  StateRegistry states_;
  CommandRegistry commands_;
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

TEST_F(CancelMessageCommandTest, StopsARunningTurnAndAnswersWhetherOneWasFound) {
  EXPECT_EQ(answer("main", R"({"conversationId":"c-1"})"), "false");
  auto turn = register_assistant_turn(*state_, "c-1");
  ASSERT_TRUE(turn.ok());
  EXPECT_EQ(answer("main", R"({"conversationId":"c-1"})"), "true");
  // Again while the stopped turn is still finishing: still true, still the user's stop.
  EXPECT_EQ(answer("main", R"({"conversationId":"c-1"})"), "true");
  EXPECT_EQ(turn.value().reason(), TurnStopReason::UserStopped);
  EXPECT_FALSE(turn.value().closed());
  EXPECT_EQ(answer("main", R"({"conversationId":"c-2"})"), "false");
}

TEST_F(CancelMessageCommandTest, OtherWindowsAreRefusedAndStopNothing) {
  auto turn = register_assistant_turn(*state_, "c-1");
  ASSERT_TRUE(turn.ok());
  for (const char* label : {"settings", "Main", "", "main-2"}) {
    SCOPED_TRACE(label);
    EXPECT_EQ(answer(label, R"({"conversationId":"c-1"})"), "AI_ASSISTANT_ACCESS_DENIED");
  }
  EXPECT_FALSE(turn.value().stop_requested());
}

TEST_F(CancelMessageCommandTest, ABadArgumentIsRefusedBeforeTheWindowCheck) {
  auto turn = register_assistant_turn(*state_, "c-1");
  ASSERT_TRUE(turn.ok());
  for (const char* args : {R"({})", R"({"conversationId":null})", R"({"conversationId":7})"}) {
    for (const char* label : {"main", "settings"}) {
      SCOPED_TRACE(std::string(args) + " from " + label);
      const std::string text = answer(label, args);
      EXPECT_EQ(text.rfind("invalid args `conversationId` for command `cancel_ai_assistant_message`", 0), 0u) << text;
    }
  }
  EXPECT_FALSE(turn.value().stop_requested());
}

TEST_F(CancelMessageCommandTest, IsBoundWithTheAssistantsCommands) {
  CommandRegistry all;
  register_ai_assistant_commands(all);
  Dispatcher dispatcher(all, states_, *runtime_);
  auto r = tova::testing::call_from_and_wait(dispatcher, "main", "cancel_ai_assistant_message",
                                             CallBody(*json::parse(R"({"conversationId":"c-9"})")));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(json::to_compact(r.value()), "false");
}

}  // namespace
}  // namespace tova::ai_assistant
