// A peer's change of its part of the room scope, brought into line at once with everything the
// hub still holds: automatic file reservations, automatic file deliveries, member scopes and the
// event queue.
#pragma once

#include <string>

#include "lan_sync/model/scope.h"

namespace tova::lan_sync {

struct HubRoom;

// Applies `patch` for `peer_id` (the host's peer id for the host's own change): its selection
// rule replaces that peer's (dropped for a peer that is neither host nor member), its switches
// are merged into the room scope, open reservations and automatic deliveries are tested again,
// every member's effective scope is narrowed and the queue is filtered and measured again.
// Cannot fail. The caller holds the room mutex.
void apply_room_scope_change(HubRoom& room, const std::string& peer_id, const ScopePatch& patch);

}  // namespace tova::lan_sync
