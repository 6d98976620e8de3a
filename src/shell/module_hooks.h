// The hooks of each module that the shell wires at start-up, a function a module: each joins a
// lower module to code above it that only the shell sees. Application::finish_start calls them in
// order, those of the store and the record writers before the store opens, the others once the
// managed state is registered.
#pragma once

#include <memory>

namespace tova {
namespace lan_sync {
class SessionSteps;
}

class StateRegistry;
enum class RunMode;

// A failed command's panic goes to the application error log.
void install_commands_hooks();

// The store's diagnostics go to the application error log. Standard output carries the command
// results in the command-line modes; informative lines of the data directory move go to standard
// error there.
void install_storage_hooks(RunMode mode);

// What a settings save brings in line, and the retention keys the store reads.
void install_settings_hooks();

// The image history's duplicate check compares decoded pixels through the image module.
void install_records_hooks();

// The pasteboard (the display opens on first use), the collector's locks, the source applications
// of saved records and of screenshots, and the transcript import, which the worker's import
// session needs before it is built.
void install_clipboard_collection_hooks(StateRegistry& states);

// The session steps the LAN state is built with: LAN sync's own, whose received delivery reads the
// settings, the LAN status and the clipboard through `states` when a change arrives.
std::shared_ptr<const lan_sync::SessionSteps> application_lan_session_steps(const StateRegistry& states);

// LAN sync's own hooks, and the live-text thread's environment, which reads the same settings and
// writes the same clipboard.
void install_lan_sync_hooks(const StateRegistry& states);

// Record privacy: the writers' step, the edit refresh, the private-tag follow-up, the version
// mark, the masked text for outside clients and the mirror, the LAN image path.
void install_privacy_management_hooks();

// Access changes and the assistant's switch-off stop the running turns.
void install_ai_assistant_hooks(StateRegistry& states);

}  // namespace tova
