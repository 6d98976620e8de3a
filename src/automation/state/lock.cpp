#include "automation/state/lock.h"

namespace tova::automation {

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
