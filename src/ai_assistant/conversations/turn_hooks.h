// The stops the conversation commands give running assistant turns, reached through two slots so
// that this module does not depend on the running-turn table: start-up fills them from the table.
// Both are signals: they never wait for a turn to end. Empty slots do nothing.
#pragma once

#include <functional>
#include <string_view>

namespace tova {
class StateRegistry;
}

namespace tova::ai_assistant {

struct ConversationTurnHooks {
  // The user's stop (reason 0) for the turn running in one conversation, before it is deleted.
  std::function<void(StateRegistry& states, std::string_view conversation_id)> stop_turn;
  // Takes every running turn out of the table with reason 3, before all conversations are cleared.
  std::function<void(StateRegistry& states)> cancel_all;
};

// Replaces both slots (an empty function leaves that stop a no-op).
void set_conversation_turn_hooks(ConversationTurnHooks hooks);

// What the commands call; `states` is the call's managed states.
void stop_conversation_turn(StateRegistry& states, std::string_view conversation_id);
void cancel_all_conversation_turns(StateRegistry& states);

}  // namespace tova::ai_assistant
