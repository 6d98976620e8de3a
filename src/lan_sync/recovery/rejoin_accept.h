// Following a host after a rejoin: this device adopts the host's term, scope switches and interval
// for its remembered room and marks the room connected.
#pragma once

#include <cstdint>

#include "core/result.h"
#include "lan_sync/status/recovery_state.h"

namespace tova::lan_sync {

struct View;

// Adopts the term, the scope switches (the room keeps its own selection) and the interval of
// `host_view`, a host's view of the remembered group, then sets room_active, connected_at (now)
// and worker_state "connected". An explicit call (the rejoin command) needs the room still current
// for `generation`, clears `left`, always saves and raises the generation; another call saves only
// when term, switches or interval changed and fails while the user left the group. Codes: the
// view's check codes, SYNC_RECOVERY_INVALID (no term), SYNC_AUTO_CONNECT_DISABLED,
// SYNC_AUTO_CONNECT_UNTRUSTED (the host is blocked), SYNC_AUTH_FAILED, the save's. A failure
// changes nothing in memory (a failed save records its code in storage_error).
Status<> accept_recovery_rejoin(RecoveryState& state, const View& host_view, bool explicit_call,
                                std::uint64_t generation);

}  // namespace tova::lan_sync
