// The endpoint at launch and at exit.
#pragma once

#include "automation/app_handle.h"

namespace tova {
class StateRegistry;
}

namespace tova::automation {

// Once per process on the blocking pool, in the long-running modes: starts the endpoint when AI
// access is on and none runs, or keeps the start failure as `last_error`. Silent otherwise.
void start_endpoint_at_launch(const AppHandle& app);

// At exit: takes the endpoint's handle out of AutomationState (skipped when poisoned) and destroys
// it, which signals the server to stop; does not wait.
void stop_endpoint_for_exit(StateRegistry& states);

}  // namespace tova::automation
