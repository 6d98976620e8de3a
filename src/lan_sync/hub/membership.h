// The membership requests the hub answers itself: joining (fresh, after an approved offer, or
// resumed under a remembered peer id), heartbeats, leaving and a member's new sending rule. Each
// runs with the room mutex held and answers with the standard room view and no events.
#pragma once

#include <string>

#include "core/result.h"
#include "lan_sync/model/request.h"
#include "lan_sync/model/response.h"

namespace tova::lan_sync {

struct HubRoom;

// A new member under a fresh peer id, after the name check and the expiry of idle members; the
// answer names the joiner (its peerId) and carries the room's event sequence as cursor.
// "SYNC_INVALID_DEVICE_NAME", "SYNC_RANDOM_FAILED".
Result<Response> hub_join_member(HubRoom& room, const std::string& name);

// A join from an invitation whose offer the joiner approved: refused with
// "SYNC_PAIR_OFFER_CHANGED" when the room's kind switches or its member list (same pairs, same
// order) differ from what was offered; selection rules may differ. Then as a join.
Result<Response> hub_join_approved(HubRoom& room, const Request::JoinApproved& request);

// A remembered device back under its old peer id: name, device id and peer id checked, the
// device must be remembered under exactly this peer id (never the host's,
// "SYNC_AUTO_CONNECT_UNTRUSTED"), its known records pass the session record check; then the member
// is inserted (replacing a record it may still have), bound to its device and given its known
// records. A failed binding ("SYNC_INVALID_PEER") leaves the inserted member in the room.
Result<Response> hub_resume_member(HubRoom& room, const Request::ResumeJoin& request);

// After the expiry of idle members: "SYNC_SESSION_EXPIRED" for a peer that is not a member, else
// the member is seen now; the answer carries its cursor.
Result<Response> hub_member_heartbeat(HubRoom& room, const std::string& peer_id);

// Removes the member if present and refreshes the fan-out; the answer carries cursor 0 (the same
// for a peer that is no member). The host may not leave: "SYNC_INVALID_PEER".
Result<Response> hub_member_leave(HubRoom& room, const std::string& peer_id);

// A member's new sending rule, applied as a room scope change that gives only the rule. The host's
// id or a rule that fails the scope check: "SYNC_INVALID_DATA"; not a member:
// "SYNC_SESSION_EXPIRED". The answer carries the member's cursor.
Result<Response> hub_set_sending_rule(HubRoom& room, const Request::SetSendingRule& request);

}  // namespace tova::lan_sync
