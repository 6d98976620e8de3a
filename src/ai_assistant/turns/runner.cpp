#include "ai_assistant/turns/runner.h"

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "ai_assistant/turns/runtime_state.h"
#include "ai_assistant/turns/stream_events.h"
#include "commands/command_registry.h"
#include "commands/managed_state.h"
#include "core/runtime.h"

namespace tova::ai_assistant {

namespace turn_runner_detail {

constexpr std::string_view kStatusError = "error";
constexpr std::string_view kLoopFailedPrefix = "assistant turn failed: ";

std::shared_ptr<AiAssistantRuntimeState> runtime_state_of(const TurnContext& turn) {
  return turn.app.states ? turn.app.states->try_get<AiAssistantRuntimeState>() : nullptr;
}

// A loop that throws ends the turn like a loop that failed, so the conversation is not left busy.
Result<std::string> run_loop_to_end(TurnContext& turn) {
  try {
    return run_agent_loop(turn);
  } catch (...) {
    return err(task_failure_text(kLoopFailedPrefix, std::current_exception()));
  }
}

// The turn as the blocking pool holds it. A pool that drops the job unrun (it has shut down) still
// frees the conversation for the next turn.
struct PendingTurn {
  explicit PendingTurn(TurnContext t) : turn(std::move(t)) {}
  PendingTurn(const PendingTurn&) = delete;
  PendingTurn& operator=(const PendingTurn&) = delete;
  ~PendingTurn() {
    if (ran) return;
    if (auto state = runtime_state_of(turn)) unregister_assistant_turn(*state, turn.conversation_id);
  }
  void run() {
    ran = true;
    run_assistant_turn(std::move(turn));
  }
  TurnContext turn;
  bool ran = false;
};

}  // namespace turn_runner_detail

void run_assistant_turn(TurnContext turn) {
  using namespace turn_runner_detail;
  const std::shared_ptr<AiAssistantRuntimeState> state = runtime_state_of(turn);
  if (!state) return;  // registered at start-up; a turn could not have been registered without it
  const std::string key = turn.conversation_id;

  emit_assistant_stream(turn_started_event(turn.conversation_id, turn.turn_id));
  Result<std::string> outcome = run_loop_to_end(turn);
  if (outcome) {
    emit_assistant_stream(turn_completed_event(turn.conversation_id, turn.turn_id, std::move(outcome).value(),
                                               std::nullopt));
  } else {
    emit_assistant_stream(turn_completed_event(turn.conversation_id, turn.turn_id, std::string(kStatusError),
                                               std::move(outcome).error()));
  }
  unregister_assistant_turn(*state, key);
}

void start_assistant_turn_runner(TurnContext turn) {
  Runtime* runtime = turn.app.runtime;
  if (!runtime) {
    run_assistant_turn(std::move(turn));
    return;
  }
  auto pending = std::make_shared<turn_runner_detail::PendingTurn>(std::move(turn));
  runtime->spawn_blocking([pending] { pending->run(); });
}

}  // namespace tova::ai_assistant
