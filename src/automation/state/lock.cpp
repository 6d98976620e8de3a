/*
 * Keeps one shared state under two registered types, and gives callers its fields only through a
 * held, unpoisoned lock.
 */
#include "automation/state/lock.h"

#include "commands/managed_state.h"

namespace tova::automation {

void manage_automation_state(StateRegistry& states) {
  auto state = std::make_shared<AutomationState>();
  // Goes first, because the next line moves `state` away; both entries refer to the same object.
  states.manage<lan_sync::LiveTextSendState>(state);
  states.manage(std::move(state));
}

Result<LockedAutomation> lock_automation_state(AutomationState& state) {
  state.mutex.lock();
  if (state.mutex.poisoned()) {
    state.mutex.unlock();
    return err(std::string(kTransferStateUnavailable));
  }
  if (!state.fields) state.fields = std::make_shared<AutomationFields>();
  return LockedAutomation(PoisonGuard<AutomationState>(state.mutex, state));
}

}  // namespace tova::automation
