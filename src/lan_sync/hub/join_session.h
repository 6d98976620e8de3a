// Joining a LAN sync room as a member: the plain join of an invitation, the join of an approved
// pairing offer and the resumed join into a remembered room. The join checks its inputs, makes
// sure no other session runs, sends one join request, checks the answer, tells the host this
// device's sending rule, opens the storage session, marks the status connected and starts the
// member's threads (member worker, heartbeat, live text).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "lan_sync/hub/member_worker.h"
#include "lan_sync/model/response.h"
#include "lan_sync/model/scope.h"
#include "lan_sync/status/lan_status.h"

namespace tova {
struct LanSyncState;
class StorageState;
}  // namespace tova

namespace tova::lan_sync {

struct SyncStorageSession;
struct LanJoinRequest;

// The offer a user approved in a pairing: the join must bring exactly its switches and members.
struct JoinOffer {
  std::string room_id;
  std::string name;
  SyncScope scope;
  std::vector<PeerInfo> members;
};

// A resumed join into the remembered room: its group key (64 hex digits), the member's earlier
// peer id in it, and this device's id.
struct JoinResume {
  std::string secret;
  std::string local_peer;
  std::string device_id;
};

struct LanJoinInputs {
  std::shared_ptr<LanSyncState> lan;
  std::shared_ptr<StorageState> storage;
  std::string device_name;
  std::string invitation;
  std::optional<JoinOffer> offer;
  // True while the caller still wants the join; none means always.
  std::function<bool()> still_wanted;
  std::optional<JoinResume> resume;
  // The transport to the invitation's host; none uses the network. Tests put a twin here.
  std::function<HostRequestSender(const SyncPeerAddress&, const SyncKey&)> connect;
};

// Returns the status after the join (state "connected") or the first refusal.
Result<LanSyncStatus> run_lan_join_session(const LanJoinInputs& inputs);

// "SYNC_ALREADY_RUNNING" while the status is "connected" or "hosting"; otherwise takes the old
// handle out of the session slot ("SYNC_STATE_UNAVAILABLE" when poisoned), stops it and clears
// the pending dropped files.
Status<> ensure_lan_session_idle(LanSyncState& lan);

// The join answer names two different non-empty peer ids, both in `peers`.
bool validate_join_reply(const Response& reply);

// The answer's switches (selection ignored) or its members other than the joiner differ from the
// approved offer (number, order, id or name).
bool pair_offer_changed(const Response& reply, const JoinOffer& offer);

// Sends `set_sending_rule` with `selection` and checks the second answer against the join answer.
Result<Response> send_member_sending_rule(const HostRequestSender& send, const Response& join_reply,
                                          const SelectionRule& selection, const std::function<bool()>& still_wanted);

// What the status shows of a connected member session.
struct ConnectedSession {
  std::string device_name;
  SyncScope scope;
  std::vector<PeerInfo> peers;
  std::string local_peer_id;
  std::string coordinator_peer_id;
  std::uint32_t interval_seconds = 5;
  std::string invitation;
};
// Under the status lock: state "connected" with these values, lastSyncAt now, no error, empty
// lists, no file activity; then emits "lan-sync-status" with the copy.
void mark_lan_sync_connected(LanSyncStatusHandle& status, const ConnectedSession& session);

// The member's heartbeat thread: looks at the stop flag every 100 ms and sends `heartbeat` with
// the member's peer id when more than 4 whole seconds passed since the last one (or its start);
// answers and errors are ignored.
void run_member_heartbeat(const HostRequestSender& send, std::string local_peer_id,
                          std::shared_ptr<std::atomic<bool>> stop);

}  // namespace tova::lan_sync
