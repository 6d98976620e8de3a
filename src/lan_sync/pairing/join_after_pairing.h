// The invited device's join of the host's room once both users confirmed a pairing: the
// invitation the grant carried, sent to the address the pairing connection came from, joined
// under the runtime's operation lock with the approved offer, and the room remembered.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "lan_sync/model/pairing.h"
#include "lan_sync/transport/keys.h"
#include "lan_sync/transport/local_address.h"

namespace tova::lan_sync {

struct LanRuntimeContext;
struct Request;
struct Response;

// The transport of the join to the host; none uses the network. Tests put a twin host here.
using PairingJoinConnect =
    std::function<std::function<Result<Response>(const Request&)>(const SyncPeerAddress&, const SyncKey&)>;

// `invited` at the IP address of `peer`: the port stays; between two IPv6 addresses the scope id
// stays too; across families the scope id is 0.
SyncPeerAddress pairing_join_address(const SyncPeerAddress& invited, const SyncPeerAddress& peer);

// The grant's invitation re-addressed to `peer` (same group key); the reader's code for a
// malformed or non-local invitation.
Result<std::string> pairing_join_invitation(std::string_view grant_invitation, const SyncPeerAddress& peer);

// Joins the room of `invitation` with the approved `offer`, `join_check` telling the join whether
// it is still wanted, and remembers the joined room (forced; a failure to remember is passed
// over). Returns this device's peer id in the room, or the join's failure text;
// SYNC_STATE_UNAVAILABLE when the operation lock is poisoned, SYNC_INVALID_RESPONSE when the
// joined status names no peer id.
Result<std::string> join_after_pairing(LanRuntimeContext& context, const std::string& invitation, const Offer& offer,
                                       std::function<bool()> join_check, const PairingJoinConnect& connect = {});

}  // namespace tova::lan_sync
