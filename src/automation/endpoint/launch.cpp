#include "automation/endpoint/launch.h"

#include <memory>
#include <utility>

#include "automation/config/load.h"
#include "automation/endpoint/server.h"
#include "automation/state/lock.h"
#include "commands/managed_state.h"

namespace tova::automation {

void start_endpoint_at_launch(const AppHandle& app) {
  const std::shared_ptr<AutomationState> state = app.states->try_get<AutomationState>();
  if (!state) return;
  auto locked = lock_automation_state(*state);
  if (!locked) return;  // poisoned: the user can start it later from the settings
  auto loaded = load_automation_settings(locked.value());
  if (!loaded) return;
  const Config config = **loaded;
  AutomationFields& fields = locked.value().fields();
  if (!config.ai_enabled || fields.server) return;
  auto started = start_automation_server(app, config);
  if (started)
    fields.server = std::move(started).value();
  else
    fields.last_error = std::move(started).error();
}

void stop_endpoint_for_exit(StateRegistry& states) {
  const std::shared_ptr<AutomationState> state = states.try_get<AutomationState>();
  if (!state) return;
  auto locked = lock_automation_state(*state);
  if (!locked) return;
  // Destroying the handle only signals the server; the exit does not wait for it.
  std::shared_ptr<ServerHandle> handle = std::move(locked.value().fields().server);
  handle.reset();
}

}  // namespace tova::automation
