#include "ai_assistant/turns/runtime_state.h"

#include <memory>
#include <utility>
#include <vector>

#include "ai_assistant/codes.h"
#include "ai_assistant/settings/save.h"
#include "automation/state/configure.h"
#include "commands/managed_state.h"
#include "core/poison.h"

namespace tova {

AiAssistantRuntimeState::AiAssistantRuntimeState() : running_turns(std::make_unique<ai_assistant::RunningTurns>()) {}
AiAssistantRuntimeState::~AiAssistantRuntimeState() = default;

}  // namespace tova

namespace tova::ai_assistant {

namespace running_turns_detail {

// The reason codes that the settings hook passes, 0 to 3; anything else names no reason.
std::optional<TurnStopReason> reason_from_code(int code) {
  switch (code) {
    case 0:
      return TurnStopReason::UserStopped;
    case 1:
      return TurnStopReason::AccessChanged;
    case 2:
      return TurnStopReason::AssistantDisabled;
    case 3:
      return TurnStopReason::Interrupted;
    default:
      return std::nullopt;
  }
}

void on_automation_cancel(AiAssistantRuntimeState& state, automation::AssistantCancelReason reason) {
  switch (reason) {
    case automation::AssistantCancelReason::UserStopped:
      stop_all_assistant_turns(state, TurnStopReason::UserStopped);
      return;
    case automation::AssistantCancelReason::AccessChanged:
      stop_all_assistant_turns(state, TurnStopReason::AccessChanged);
      return;
    case automation::AssistantCancelReason::StopDisabled:
      stop_all_assistant_turns(state, TurnStopReason::AssistantDisabled);
      return;
    case automation::AssistantCancelReason::AppExit:
      // What the exit itself does: the table emptied, every turn interrupted.
      cancel_all_assistant_runs(state);
      return;
  }
}

}  // namespace running_turns_detail

Result<TurnStopReceiver> register_assistant_turn(AiAssistantRuntimeState& state, const std::string& conversation_id) {
  PoisonLock lock(state.mutex);
  if (state.mutex.poisoned()) return err(std::string(kStateUnavailable));
  auto& table = state.running_turns->by_conversation;
  if (table.contains(conversation_id)) return err(std::string(kTurnAlreadyRunning));
  TurnStopSignal signal = make_turn_stop_signal();
  table.emplace(conversation_id, std::move(signal.sender));
  return std::move(signal.receiver);
}

void unregister_assistant_turn(AiAssistantRuntimeState& state, std::string_view conversation_id) {
  TurnStopSender dropped;
  {
    PoisonLock lock(state.mutex);
    if (state.mutex.poisoned()) return;
    auto& table = state.running_turns->by_conversation;
    auto entry = table.find(std::string(conversation_id));
    if (entry == table.end()) return;
    dropped = std::move(entry->second);
    table.erase(entry);
  }
  // `dropped` closes the signal here, after the table's lock is given up.
}

bool stop_assistant_turn(AiAssistantRuntimeState& state, std::string_view conversation_id) {
  PoisonLock lock(state.mutex);
  if (state.mutex.poisoned()) return false;
  auto& table = state.running_turns->by_conversation;
  auto entry = table.find(std::string(conversation_id));
  if (entry == table.end()) return false;
  (void)entry->second.set(TurnStopReason::UserStopped);
  return true;
}

void stop_all_assistant_turns(AiAssistantRuntimeState& state, TurnStopReason reason) {
  PoisonLock lock(state.mutex);
  if (state.mutex.poisoned()) return;
  for (const auto& [conversation_id, sender] : state.running_turns->by_conversation) (void)sender.set(reason);
}

void cancel_all_assistant_runs(AiAssistantRuntimeState& state) {
  std::unordered_map<std::string, TurnStopSender> taken;
  {
    PoisonLock lock(state.mutex);
    if (state.mutex.poisoned()) return;
    taken.swap(state.running_turns->by_conversation);
    for (const auto& [conversation_id, sender] : taken) (void)sender.set(TurnStopReason::Interrupted);
  }
  // The senders are dropped (their signals closed) once the table's lock is given up.
}

void cancel_all_assistant_runs(StateRegistry& states) {
  if (auto state = states.try_get<AiAssistantRuntimeState>()) cancel_all_assistant_runs(*state);
}

void install_turn_stop_hooks(StateRegistry& states) {
  // Held weakly: a hook that outlives the state (a test's, an ended application's) finds nothing.
  const std::weak_ptr<AiAssistantRuntimeState> held = states.try_get<AiAssistantRuntimeState>();
  automation::set_cancel_assistant_runs_hook([held](automation::AssistantCancelReason reason) {
    if (auto state = held.lock()) running_turns_detail::on_automation_cancel(*state, reason);
  });
  set_signal_all_assistant_runs_hook([held](int code) {
    const std::optional<TurnStopReason> reason = running_turns_detail::reason_from_code(code);
    auto state = held.lock();
    if (reason && state) stop_all_assistant_turns(*state, *reason);
  });
}

}  // namespace tova::ai_assistant
