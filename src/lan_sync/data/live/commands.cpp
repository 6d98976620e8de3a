/*
 * Sends this device's live text to the hub and reads back the text it currently shows, for the two
 * UI commands. A send takes its version under the automation state's locks, finds the running
 * session, delivers to the hub and stores the hub's echo in the session's slot. Delivery goes
 * straight into the room on the host and through the endpoint's send function on a member. The
 * stop flag is looked at again after steps that may wait, so a session that ended meanwhile
 * answers with an error.
 */
#include "lan_sync/data/live/commands.h"

#include <algorithm>
#include <utility>

#include "core/clock.h"
#include "core/json_record.h"
#include "lan_sync/codes.h"
#include "lan_sync/command_support.h"
#include "lan_sync/hub/live_text.h"
#include "lan_sync/hub/room.h"
#include "lan_sync/lan_state.h"
#include "lan_sync/session/session_handle.h"
#include "lan_sync/status/lan_status.h"

namespace tova::lan_sync {

namespace {

// The hub's answer to this device's update: on the host straight from the room, on a member
// over the network.
Result<Response> deliver_live_text(LiveTextState& live, const std::string& local_peer_id, const std::string& text,
                                   std::vector<std::string> targets, std::uint64_t version) {
  if (live.endpoint.room) {
    TOVA_TRY(auto room, lock_hub_room(*live.endpoint.room));
    // Checked once the room lock is held, because the session may have stopped while this thread
    // waited for it.
    if (live.stopped()) return err(std::string(kSyncStopped));
    return hub_publish_live_text(*room, local_peer_id, version, std::move(targets), text);
  }
  if (live.stopped()) return err(std::string(kSyncStopped));
  if (!live.endpoint.send) return err(std::string(kSyncNotRunning));
  return live.endpoint.send(Request{Request::LiveTextUpdate{local_peer_id, version, std::move(targets), text}});
}

}  // namespace

Result<std::shared_ptr<LiveTextState>> current_sync_session_for_peer(LanSyncState& lan,
                                                                     const std::string& local_peer_id) {
  TOVA_CHECK(check_lan_sync_state(lan));
  // Held to the end of the function, so the session handle is not swapped during the checks; the
  // returned shared pointer keeps the live-text state alive afterwards.
  PoisonLock slot(lan.session->mutex);
  if (lan.session->mutex.poisoned()) return err(std::string(kSyncStateUnavailable));
  const std::shared_ptr<LanSessionHandle>& handle = lan.session->handle;
  if (!handle || handle->stop_requested()) return err(std::string(kSyncNotRunning));
  const std::shared_ptr<LanSessionShared> shared = handle->shared();
  std::shared_ptr<LiveTextState> live = shared ? shared->live_text : nullptr;
  if (!live || live->stopped()) return err(std::string(kSyncNotRunning));
  // The caller may still speak for an earlier session.
  const LanSyncStatus status = lan_sync_status_snapshot(*lan.status);
  if (!status.local_peer_id || *status.local_peer_id != local_peer_id) return err(std::string(kSyncSessionExpired));
  return live;
}

Result<std::uint64_t> apply_lan_live_text(LanSyncState& lan, const std::string& local_peer_id,
                                          const std::string& text, std::vector<std::string> targets,
                                          std::uint64_t version) {
  // Refused before the session is looked up, so a bad text gets this error even when no session
  // runs.
  if (version == 0 || text.size() > kMaxLiveTextBytes) return err(std::string(kSyncInvalidData));
  TOVA_TRY(const std::shared_ptr<LiveTextState> live, current_sync_session_for_peer(lan, local_peer_id));
  TOVA_TRY(const Response answer, deliver_live_text(*live, local_peer_id, text, std::move(targets), version));
  // The hub may already have taken the text by now; the caller still gets the stopped error and
  // the slot stays unchanged.
  if (live->stopped()) return err(std::string(kSyncStopped));
  if (answer.error) return err(*answer.error);
  // The echo must come first in the answer and name this device as its source, since the front
  // entry is what goes into the slot.
  if (answer.peer_id != local_peer_id || answer.live_texts.empty() ||
      answer.live_texts.front().source_peer_id != local_peer_id)
    return err(std::string(kSyncInvalidResponse));
  const LiveText& echo = answer.live_texts.front();
  // A slot that already holds this version or a newer one is left as it is without an error, and
  // the echo's version is still returned.
  TOVA_CHECK(store_live_text(*live, echo, false));
  return echo.version;
}

std::uint64_t next_live_version(LiveTextSendState& state) {
  const std::int64_t now = clock().now_ms();
  // With the clock at 1000 and 1000 last issued, the result is 1001; if the clock then falls back
  // to 900, the next is 1002. A clock at or below zero counts as 1, because version 0 is refused.
  std::uint64_t version = now < 1 ? 1 : static_cast<std::uint64_t>(now);
  if (version <= state.last_timestamp_ms) version = state.last_timestamp_ms + 1;
  state.last_timestamp_ms = version;
  return version;
}

Result<std::optional<LiveTextSnapshot>> get_lan_live_text(LanSyncState& lan, const std::string& local_peer_id) {
  TOVA_TRY(const std::shared_ptr<LiveTextState> live, current_sync_session_for_peer(lan, local_peer_id));
  TOVA_TRY(std::optional<LiveTextSnapshot> snapshot, read_live_text(*live));
  if (live->stopped()) return err(std::string(kSyncStopped));
  return snapshot;
}

Status<> update_lan_live_text(LanSyncState& lan, LiveTextSendState& automation, const LiveTextUpdate& update) {
  if (update.revision == 0) return err(std::string(kSyncInvalidData));
  // Held through the delivery, so these updates reach the hub in the order of their versions.
  PoisonLock send(automation.send_lock);
  if (automation.send_lock.poisoned()) return err(std::string(kTransferStateUnavailable));
  std::uint64_t version = 0;
  {
    // Held only while the version is chosen and released before the delivery, so a slow hub does
    // not block others that need this mutex. The send lock stays held.
    PoisonLock state(automation.mutex);
    if (automation.mutex.poisoned()) return err(std::string(kTransferStateUnavailable));
    // Loaded before the version comparison, because loading can itself raise the automation
    // version when the configuration folder has changed.
    TOVA_TRY(const AutomationTransferSettings settings, automation.load_transfer_settings());
    if (update.automation_version.value_or(0) != automation.automation_version) return err(std::string(kTransferInputChanged));
    // A manual send goes out even with realtime text switched off, but it still has to match the
    // automation version above.
    if (!update.manual && !settings.realtime_text_enabled) return err(std::string(kTransferRealtimeDisabled));
    // If the delivery fails, this version stays used up; the next send simply gets a higher one.
    version = next_live_version(automation);
  }
  TOVA_CHECK(apply_lan_live_text(lan, update.local_peer_id, update.text, update.targets, version));
  return ok_status();
}

void register_lan_live_text_commands(CommandRegistry& registry) {
  registry.bind("get_lan_live_text", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto lan, ctx.state<LanSyncState>("lan"));
    TOVA_TRY(auto local_peer_id, ctx.arg<std::string>("localPeerId"));
    // The task captures its values by copy, as it runs on another thread and must not depend on
    // the call context.
    return run_lan_task(ctx, [lan, local_peer_id]() -> CommandResult {
      TOVA_TRY(auto snapshot, get_lan_live_text(*lan, local_peer_id));
      if (!snapshot) return json::Value();
      return json::encode(*snapshot);
    });
  });
  registry.bind("update_lan_live_text", [](CallContext& ctx) -> CommandResult {
    TOVA_TRY(auto lan, ctx.state<LanSyncState>("lan"));
    TOVA_TRY(auto automation, ctx.state<LiveTextSendState>("automation"));
    LiveTextUpdate update;
    // Arguments are read here, before the task is queued, so a missing or mistyped one fails the
    // command without touching the session.
    TOVA_TRY(update.local_peer_id, ctx.arg<std::string>("localPeerId"));
    TOVA_TRY(update.text, ctx.arg<std::string>("text"));
    TOVA_TRY(update.targets, ctx.arg<std::vector<std::string>>("targets"));
    TOVA_TRY(update.revision, ctx.arg<std::uint64_t>("revision"));
    TOVA_TRY(auto manual, ctx.opt_arg<bool>("manual"));
    update.manual = manual.value_or(false);
    TOVA_TRY(update.automation_version, ctx.opt_arg<std::uint64_t>("automationVersion"));
    return run_lan_task(ctx, [lan, automation, update = std::move(update)]() -> CommandResult {
      TOVA_CHECK(update_lan_live_text(*lan, *automation, update));
      return json::Value();
    });
  });
}

}  // namespace tova::lan_sync
