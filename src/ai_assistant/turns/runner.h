// The frame of every turn: "turn_started", the agent loop to its end, "turn_completed" with the
// loop's status or error, then the turn leaves the running-turn table. One blocking-pool job;
// nothing waits for it.
#pragma once

#include "ai_assistant/agent/loop.h"

namespace tova::ai_assistant {

// Runs on the calling thread until the turn has ended and is unregistered.
void run_assistant_turn(TurnContext turn);

// Hands the turn to the runtime's blocking pool (in place without a runtime).
void start_assistant_turn_runner(TurnContext turn);

}  // namespace tova::ai_assistant
