// The LAN module's entry points for the shell: its commands, and what start-up and exit run of it.
#pragma once

#include <memory>

namespace tova {
class CommandRegistry;
class StateRegistry;
}  // namespace tova

namespace tova::lan_sync {

class FollowUpSteps;
class SessionSteps;
struct ReceivedDeliveryEnvironment;

// What the application's LAN state starts and ends sessions with (new_lan_sync_state): the hub's
// start, the member join, the process's table of dropped files, each session's live-text thread,
// the sources its device transfers are prepared with, the change tracking and tables of its
// storage session, and `follow_up` for its exchanges (the bare steps when null).
std::shared_ptr<const SessionSteps> lan_session_steps(std::shared_ptr<const FollowUpSteps> follow_up);

// The application's session follow-up: received changes delivered in `received` with the data
// exchange's appliers, and the file transfer's file and upload workers.
std::shared_ptr<const FollowUpSteps> lan_follow_up_steps(ReceivedDeliveryEnvironment received);

// Binds every LAN command; each group binds itself in its own file.
void register_lan_sync_commands(CommandRegistry& registry);

// The launch task: cleans what earlier LAN transfers left, then starts the LAN runtime when the
// network setting is on. Blocks; the caller runs it on the blocking pool, once per process.
void run_lan_launch_task(StateRegistry& states);

// The exit steps: stop the LAN runtime (the exit sequence marked the discovery state closing
// first), then the running session.
void stop_lan_runtime_for_exit(StateRegistry& states);
void stop_lan_session_for_exit(StateRegistry& states);

}  // namespace tova::lan_sync
