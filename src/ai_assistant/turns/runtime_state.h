// The table of running assistant turns and the ways to stop them. One turn per conversation: the
// start of a turn registers it and keeps the receiving end of its stop signal; the table keeps the
// sending end until the turn's runner removes it. A stop never aborts a turn: it sets a reason that
// the turn reads at its own check points, and the entry stays, so the conversation stays busy until
// the stopped turn has stored its result.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ai_assistant/turns/stop_signal.h"
#include "core/poison.h"
#include "core/result.h"

namespace tova {
class CommandRegistry;
class StateRegistry;
namespace ai_assistant {
struct RunningTurns;
}

// The assistant's running turns: conversation id -> the sending end of the turn's stop signal
// (RunningTurns below). Built empty; a poisoned mutex refuses new turns and stops none.
struct AiAssistantRuntimeState {
  AiAssistantRuntimeState();
  ~AiAssistantRuntimeState();
  AiAssistantRuntimeState(const AiAssistantRuntimeState&) = delete;
  AiAssistantRuntimeState& operator=(const AiAssistantRuntimeState&) = delete;
  PoisonMutex mutex;
  // Guarded by `mutex`; never null.
  std::unique_ptr<ai_assistant::RunningTurns> running_turns;
};

}  // namespace tova

namespace tova::ai_assistant {

// The map behind AiAssistantRuntimeState::running_turns, guarded by the state's mutex.
struct RunningTurns {
  std::unordered_map<std::string, TurnStopSender> by_conversation;
};

// Every operation holds the state's mutex for its own short work only. On a poisoned mutex
// registration fails, the stops report false or do nothing, and removal does nothing.

// A new signal for `conversation_id`, its sender kept in the table: the receiver, or
// "AI_ASSISTANT_STATE_UNAVAILABLE" / "AI_ASSISTANT_TURN_ALREADY_RUNNING".
Result<TurnStopReceiver> register_assistant_turn(AiAssistantRuntimeState& state, const std::string& conversation_id);
// Removes the conversation's entry, whichever turn owns it; dropping the sender closes its signal.
void unregister_assistant_turn(AiAssistantRuntimeState& state, std::string_view conversation_id);
// The user's stop (also the stop before a conversation is deleted): `user_stopped` on the
// conversation's signal, first reason winning. True when a turn is registered; never waits.
bool stop_assistant_turn(AiAssistantRuntimeState& state, std::string_view conversation_id);
// `reason` on every registered turn (first reason wins per turn); the entries stay.
void stop_all_assistant_turns(AiAssistantRuntimeState& state, TurnStopReason reason);
// Empties the table at once: `interrupted` on every signal, then every sender dropped. Exit and
// the clearing of all conversations; the runners' later removals find nothing.
void cancel_all_assistant_runs(AiAssistantRuntimeState& state);
// The same for the state registered in `states`; nothing when there is none.
void cancel_all_assistant_runs(StateRegistry& states);

// The stops other modules request without knowing the table: the automation server's access
// change and the assistant settings' switch-off, both reaching the state registered in `states`
// (after it is registered; without one, or once it is gone, they do nothing).
void install_turn_stop_hooks(StateRegistry& states);

}  // namespace tova::ai_assistant
