// Taking another member's view of the remembered group into this device's memory of it: the
// sender's current address, the members it knows, and its view kept as the latest word from it.
// Run for every recovery request the server accepts, every reply the recovery worker gets and
// every reply the rejoin command gets.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/result.h"
#include "lan_sync/status/recovery_state.h"
#include "lan_sync/transport/local_address.h"

namespace tova::lan_sync {

struct View;

// With state.mutex held: the generation is still `generation`, the state is loaded without a load
// or save failure on record, and the remembered room's key names `room_id` (byte for byte).
bool recovery_room_is_current(const RecoveryState& state, std::string_view room_id, std::uint64_t generation);

// Stores (time, view) under `device_id`, replacing what that device reported before.
void record_peer_view(std::map<std::string, PeerViewEntry>& peer_table, const std::string& device_id,
                      MonoInstant time, View view);

// Absorbs `view`, received from (or answered at) `peer`: the sender's addresses become `peer`'s IP
// address with the view's recovery port, a host invitation is re-addressed to that IP address, the
// members it lists and the sender are merged into the room (saved only when the room changed), and
// the view is recorded in the peer table. Explicit calls (the rejoin command) need the room still
// current for `generation` and may act after the user left the group; other calls may not.
// Codes: the view's check codes, the address check's, the invitation reader's,
// SYNC_AUTO_CONNECT_DISABLED, SYNC_AUTO_CONNECT_UNTRUSTED, SYNC_AUTH_FAILED, the save's. A failure
// changes nothing in memory (a failed save records its code in storage_error).
Status<> answer_group_recovery_request(RecoveryState& state, const View& view, const SyncPeerAddress& peer,
                                       bool explicit_call, std::uint64_t generation);

}  // namespace tova::lan_sync
