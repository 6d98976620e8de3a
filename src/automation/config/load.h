// The cached AI-access configuration of the current configuration folder, inside AutomationState.
// Every command, tool and endpoint step that needs the configuration goes through
// load_automation_settings.
#pragma once

#include <functional>

#include "automation/config/model.h"
#include "core/result.h"

namespace tova {
struct AutomationState;
}

namespace tova::automation {

class LockedAutomation;
struct RequestTables;

// The cached configuration, valid while the lock is held (callers copy what they keep), loaded
// from resolve_config_dir() (asked at every call) when the cache is empty. When the folder differs
// from the one the cache came from (compared component by component), the state is reset first:
// the endpoint taken out and destroyed, the settings, device input and device targets cleared, the
// request tables emptied, automation_version raised by 1. A failed read answers its error and
// caches nothing.
Result<const Config*> load_automation_settings(LockedAutomation& locked);
// The same for a caller that already holds `state.mutex` (and has checked its poison mark).
Result<const Config*> load_automation_settings(AutomationState& state);

// How the tool executor empties its request tables on a change of configuration folder; called
// with the state's mutex held, only when the tables exist. Empty (the default) for none.
using ClearRequestTables = std::function<void(RequestTables& tables)>;
void set_clear_request_tables_hook(ClearRequestTables hook);

}  // namespace tova::automation
