// The live-text commands: reading the text this device shows and sending the text the user
// types to chosen devices of the running session, with the check that the caller speaks for
// that session and the sending core that the automation's text actions share.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/command_registry.h"
#include "core/result.h"
#include "lan_sync/data/live/send_state.h"
#include "lan_sync/data/live/snapshot.h"

namespace tova {
struct LanSyncState;
}  // namespace tova

namespace tova::lan_sync {

// The running session's live-text state, when `local_peer_id` is this device's peer id in it:
// "SYNC_STATE_UNAVAILABLE" for a poisoned slot, "SYNC_NOT_RUNNING" without a session (or one
// stopping), "SYNC_SESSION_EXPIRED" for the peer id of another session.
Result<std::shared_ptr<LiveTextState>> current_sync_session_for_peer(LanSyncState& lan,
                                                                     const std::string& local_peer_id);

// Hands `text` to the hub for `targets` under `version` and stores the hub's echo in this
// device's slot: the hub's version of the text it now holds for this device, or the error
// ("SYNC_INVALID_DATA" for version 0 or a text over 4 MiB, the hub's refusal, the transport's
// error, "SYNC_STOPPED", "SYNC_INVALID_RESPONSE" for an answer without the echo).
Result<std::uint64_t> apply_lan_live_text(LanSyncState& lan, const std::string& local_peer_id,
                                          const std::string& text, std::vector<std::string> targets,
                                          std::uint64_t version);

// With the state's mutex held: the next live version, the larger of now in ms (at least 1) and
// the last issued plus 1; it becomes the last issued.
std::uint64_t next_live_version(LiveTextSendState& state);

// The bodies of the two commands, run on the blocking pool.
Result<std::optional<LiveTextSnapshot>> get_lan_live_text(LanSyncState& lan, const std::string& local_peer_id);
struct LiveTextUpdate {
  std::string local_peer_id;
  std::string text;
  std::vector<std::string> targets;
  std::uint64_t revision = 0;
  bool manual = false;
  std::optional<std::uint64_t> automation_version;  // absent counts as 0
};
Status<> update_lan_live_text(LanSyncState& lan, LiveTextSendState& automation, const LiveTextUpdate& update);

// Binds get_lan_live_text and update_lan_live_text.
void register_lan_live_text_commands(CommandRegistry& registry);

}  // namespace tova::lan_sync
