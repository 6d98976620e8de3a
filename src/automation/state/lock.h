// The one way into AutomationState: its mutex taken, the automation's record created on first use.
#pragma once

#include "automation/codes.h"
#include "automation/state/automation_state.h"
#include "automation/state/fields.h"
#include "core/poison.h"
#include "core/result.h"

namespace tova::automation {

// The locked state; released when it goes away. Move-only.
class LockedAutomation {
 public:
  explicit LockedAutomation(PoisonGuard<AutomationState> guard) : guard_(std::move(guard)) {}
  AutomationState& state() const { return *guard_; }
  AutomationFields& fields() const { return *guard_->fields; }
  void release() { guard_.release(); }

 private:
  PoisonGuard<AutomationState> guard_;
};

// Takes the mutex; a poisoned one is released again and answers "TRANSFER_STATE_UNAVAILABLE".
Result<LockedAutomation> lock_automation_state(AutomationState& state);

}  // namespace tova::automation
