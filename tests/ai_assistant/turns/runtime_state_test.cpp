// The running-turn table: one turn per conversation, stops that leave the entry in place, the
// exit's drain, the poisoned mutex, and the hooks through which the automation server, the
// assistant settings and the exit reach the table.
#include "ai_assistant/turns/runtime_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ai_assistant/settings/save.h"
#include "automation/config/model.h"
#include "automation/state/configure.h"
#include "commands/managed_state.h"
#include "platform/memory_credential_store.h"
#include "storage/config_dir.h"
#include "support/scratch.h"

namespace tova::ai_assistant {
namespace {

class RunningTurnsTest : public ::testing::Test {
 protected:
  TurnStopReceiver start(const std::string& conversation_id) {
    auto r = register_assistant_turn(state_, conversation_id);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? r.value() : TurnStopReceiver();
  }
  std::string refusal(const std::string& conversation_id) {
    auto r = register_assistant_turn(state_, conversation_id);
    return r.ok() ? std::string("registered") : r.error();
  }

  AiAssistantRuntimeState state_;
};

TEST_F(RunningTurnsTest, OneTurnPerConversationUntilItIsRemoved) {
  TurnStopReceiver a = start("c-1");
  EXPECT_FALSE(a.stop_requested());
  EXPECT_EQ(refusal("c-1"), "AI_ASSISTANT_TURN_ALREADY_RUNNING");
  // The refused second start leaves the first turn's signal alone.
  EXPECT_FALSE(a.stop_requested());
  TurnStopReceiver b = start("c-2");

  unregister_assistant_turn(state_, "c-1");
  EXPECT_TRUE(a.closed());
  EXPECT_FALSE(b.closed());
  TurnStopReceiver again = start("c-1");
  EXPECT_FALSE(again.stop_requested());
  // Removing what is not there changes nothing.
  unregister_assistant_turn(state_, "c-3");
  EXPECT_FALSE(again.closed());
  EXPECT_FALSE(b.closed());
}

TEST_F(RunningTurnsTest, TheUsersStopLeavesTheTurnRegistered) {
  EXPECT_FALSE(stop_assistant_turn(state_, "c-1"));
  TurnStopReceiver turn = start("c-1");
  EXPECT_TRUE(stop_assistant_turn(state_, "c-1"));
  EXPECT_TRUE(stop_assistant_turn(state_, "c-1"));
  EXPECT_EQ(turn.reason(), TurnStopReason::UserStopped);
  EXPECT_FALSE(turn.closed());
  // Busy until the stopped turn's runner removes it.
  EXPECT_EQ(refusal("c-1"), "AI_ASSISTANT_TURN_ALREADY_RUNNING");
  unregister_assistant_turn(state_, "c-1");
  EXPECT_FALSE(stop_assistant_turn(state_, "c-1"));
}

TEST_F(RunningTurnsTest, StopAllSignalsEveryTurnAndKeepsThem) {
  TurnStopReceiver first = start("c-1");
  TurnStopReceiver second = start("c-2");
  EXPECT_TRUE(stop_assistant_turn(state_, "c-1"));
  stop_all_assistant_turns(state_, TurnStopReason::AccessChanged);
  stop_all_assistant_turns(state_, TurnStopReason::AssistantDisabled);
  EXPECT_EQ(first.reason(), TurnStopReason::UserStopped);
  EXPECT_EQ(second.reason(), TurnStopReason::AccessChanged);
  EXPECT_FALSE(first.closed());
  EXPECT_FALSE(second.closed());
  EXPECT_EQ(refusal("c-1"), "AI_ASSISTANT_TURN_ALREADY_RUNNING");
  EXPECT_EQ(refusal("c-2"), "AI_ASSISTANT_TURN_ALREADY_RUNNING");
}

TEST_F(RunningTurnsTest, CancelAllEmptiesTheTableAndInterruptsWhatWasNotStopped) {
  TurnStopReceiver user_stopped = start("c-1");
  TurnStopReceiver running = start("c-2");
  EXPECT_TRUE(stop_assistant_turn(state_, "c-1"));
  cancel_all_assistant_runs(state_);

  EXPECT_EQ(user_stopped.reason(), TurnStopReason::UserStopped);
  EXPECT_EQ(running.reason(), TurnStopReason::Interrupted);
  EXPECT_TRUE(user_stopped.closed());
  EXPECT_TRUE(running.closed());
  EXPECT_FALSE(stop_assistant_turn(state_, "c-1"));
  // The stopped turns' runners end later; their removals find nothing.
  unregister_assistant_turn(state_, "c-1");
  unregister_assistant_turn(state_, "c-2");
  TurnStopReceiver next = start("c-2");
  EXPECT_FALSE(next.stop_requested());
  cancel_all_assistant_runs(state_);
  EXPECT_EQ(next.reason(), TurnStopReason::Interrupted);
}

TEST_F(RunningTurnsTest, APoisonedTableRefusesTurnsAndStopsNothing) {
  TurnStopReceiver turn = start("c-1");
  state_.mutex.mark_poisoned();
  EXPECT_EQ(refusal("c-2"), "AI_ASSISTANT_STATE_UNAVAILABLE");
  // Poisoning is checked first, also for a conversation that is running.
  EXPECT_EQ(refusal("c-1"), "AI_ASSISTANT_STATE_UNAVAILABLE");
  EXPECT_FALSE(stop_assistant_turn(state_, "c-1"));
  stop_all_assistant_turns(state_, TurnStopReason::AccessChanged);
  cancel_all_assistant_runs(state_);
  unregister_assistant_turn(state_, "c-1");
  EXPECT_FALSE(turn.reason().has_value());
  EXPECT_FALSE(turn.closed());
}

TEST_F(RunningTurnsTest, ConcurrentStartsOfOneConversationAdmitOne) {
  std::atomic<int> admitted{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  std::vector<TurnStopReceiver> kept(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto r = register_assistant_turn(state_, "shared");
      if (r.ok()) {
        kept[i] = r.value();
        ++admitted;
      } else if (r.error() == "AI_ASSISTANT_TURN_ALREADY_RUNNING") {
        ++refused;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 1);
  EXPECT_EQ(refused.load(), 7);
}

// The hooks find the table through the state registry, as the shell installs them.
class TurnStopHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    states_.manage(state_);
    install_turn_stop_hooks(states_);
  }
  void TearDown() override {
    automation::set_cancel_assistant_runs_hook(nullptr);
    set_signal_all_assistant_runs_hook(nullptr);
  }
  TurnStopReceiver start(const std::string& conversation_id) {
    auto r = register_assistant_turn(*state_, conversation_id);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.value() : TurnStopReceiver();
  }

  std::shared_ptr<AiAssistantRuntimeState> state_ = std::make_shared<AiAssistantRuntimeState>();
  StateRegistry states_;
};

TEST_F(TurnStopHooksTest, ChangedAiAccessStopsTheTurnsWithAccessChanged) {
  TurnStopReceiver turn = start("c-1");
  automation::Config before;
  automation::stop_assistant_runs_on_access_change(before, before);
  EXPECT_FALSE(turn.stop_requested());

  automation::Config after = before;
  after.restrict_file_access = !before.restrict_file_access;
  automation::stop_assistant_runs_on_access_change(before, after);
  EXPECT_EQ(turn.reason(), TurnStopReason::AccessChanged);
  EXPECT_FALSE(turn.closed());
}

TEST_F(TurnStopHooksTest, EachAutomationReasonReachesTheTable) {
  struct Case {
    automation::AssistantCancelReason reason;
    TurnStopReason expected;
    bool drained;
  };
  for (const Case& c : {Case{automation::AssistantCancelReason::UserStopped, TurnStopReason::UserStopped, false},
                        Case{automation::AssistantCancelReason::AccessChanged, TurnStopReason::AccessChanged, false},
                        Case{automation::AssistantCancelReason::StopDisabled, TurnStopReason::AssistantDisabled, false},
                        Case{automation::AssistantCancelReason::AppExit, TurnStopReason::Interrupted, true}}) {
    SCOPED_TRACE(static_cast<int>(c.reason));
    TurnStopReceiver turn = start("c-1");
    automation::cancel_assistant_runs(c.reason);
    EXPECT_EQ(turn.reason(), c.expected);
    EXPECT_EQ(turn.closed(), c.drained);
    unregister_assistant_turn(*state_, "c-1");
  }
}

TEST_F(TurnStopHooksTest, SwitchingTheAssistantOffStopsTheTurnsWithAssistantDisabled) {
  ::tova::testing::ScratchDir scratch;
  set_config_dir_override(scratch.path() / "config");
  MemoryCredentialStore store;
  TurnStopReceiver turn = start("c-1");
  AiAssistantSettingsPatch patch;
  patch.enabled = false;
  auto saved = apply_ai_assistant_settings_patch(patch, store);
  set_config_dir_override(std::nullopt);
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(turn.reason(), TurnStopReason::AssistantDisabled);
  EXPECT_FALSE(turn.closed());

  // A code that names no reason stops nothing.
  TurnStopReceiver other = start("c-2");
  signal_all_assistant_runs(9);
  signal_all_assistant_runs(-1);
  EXPECT_FALSE(other.stop_requested());
}

TEST_F(TurnStopHooksTest, TheExitEmptiesTheTableAndAUserStopStays) {
  TurnStopReceiver user_stopped = start("c-1");
  TurnStopReceiver running = start("c-2");
  EXPECT_TRUE(stop_assistant_turn(*state_, "c-1"));
  cancel_all_assistant_runs(states_);
  EXPECT_EQ(user_stopped.reason(), TurnStopReason::UserStopped);
  EXPECT_EQ(running.reason(), TurnStopReason::Interrupted);
  EXPECT_TRUE(running.closed());
  EXPECT_FALSE(stop_assistant_turn(*state_, "c-2"));

  // Without a registered state there is nothing to stop.
  StateRegistry empty;
  cancel_all_assistant_runs(empty);
}

TEST_F(TurnStopHooksTest, HooksWithoutARegisteredStateDoNothing) {
  StateRegistry empty;
  install_turn_stop_hooks(empty);
  TurnStopReceiver turn = start("c-1");
  automation::cancel_assistant_runs(automation::AssistantCancelReason::AccessChanged);
  signal_all_assistant_runs(kStopReasonDisabled);
  EXPECT_FALSE(turn.stop_requested());
}

// The hooks do not keep the state alive and find nothing once it is gone.
TEST(TurnStopHooksLifetimeTest, HooksOutlivingTheStateDoNothing) {
  auto state = std::make_shared<AiAssistantRuntimeState>();
  std::weak_ptr<AiAssistantRuntimeState> watched = state;
  {
    StateRegistry states;
    states.manage(state);
    install_turn_stop_hooks(states);
  }
  state.reset();
  EXPECT_TRUE(watched.expired());
  automation::cancel_assistant_runs(automation::AssistantCancelReason::AccessChanged);
  signal_all_assistant_runs(kStopReasonDisabled);
  automation::set_cancel_assistant_runs_hook(nullptr);
  set_signal_all_assistant_runs_hook(nullptr);
}

}  // namespace
}  // namespace tova::ai_assistant
