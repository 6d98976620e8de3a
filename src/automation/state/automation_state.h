// The managed state of the automation server.
#pragma once

#include <memory>

#include "lan_sync/data/live/send_state.h"

namespace tova {

class StateRegistry;

namespace automation {
struct AutomationFields;
}

// One mutex (the live-text face's) around the counters and the automation's own record (`fields`,
// src/automation/state/fields.h), which the automation module creates on its first lock. Reached
// through automation::lock_automation_state; a poisoned mutex answers "TRANSFER_STATE_UNAVAILABLE".
struct AutomationState : lan_sync::LiveTextSendState {
  // The AI-access settings through automation::load_automation_settings (config/load.cpp).
  Result<lan_sync::AutomationTransferSettings> load_transfer_settings() override;

  // Guarded by `mutex`; null until the automation module first locks the state.
  std::shared_ptr<automation::AutomationFields> fields;
};

namespace automation {
// Registers a new AutomationState, also as the lan_sync::LiveTextSendState live text reaches it by.
void manage_automation_state(StateRegistry& states);
}  // namespace automation

}  // namespace tova
