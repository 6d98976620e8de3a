// The host's side of one member exchange: the member's changes are fanned out and the answer
// carries the events waiting for it. A repeated exchange (same sequence, say after a lost
// answer) gets its earlier answer again and nothing is applied twice.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "lan_sync/hub/fan_out.h"
#include "lan_sync/model/change.h"
#include "lan_sync/model/response.h"
#include "lan_sync/model/scope.h"

namespace tova::lan_sync {

struct HubRoom;

// The most bytes of queued-event sizes one answer carries (71 MiB).
inline constexpr std::uint64_t kMaxAnswerEventBytes = 74448896;

// One `exchange` or `exchange_partial` of `peer_id`: expires idle members, answers a repeat from
// the last answer, otherwise checks sequence, cursor, interval and the scope change's rule, fans
// the changes out and updates the member. `content_checks` as for fan_out_changes. The caller
// holds the room mutex.
Result<Response> hub_member_exchange(HubRoom& room, const std::string& peer_id, std::uint64_t sequence,
                                     std::uint64_t cursor, std::vector<SyncChange> changes,
                                     std::optional<std::uint32_t> interval, std::optional<ScopePatch> scope_change,
                                     const BatchContentChecks* content_checks = nullptr);

// The answer for `peer_id` from `cursor` on: its events (trimmed under the room scope, at most
// kMaxAnswerEventBytes of them) and the cursor reached. Used by the host's own exchanges too.
// The caller holds the room mutex.
Result<Response> collect_member_events(HubRoom& room, const std::string& peer_id, std::uint64_t cursor);

// Whether a change that is not one-time reaches a member under `scope` (kind gate, collected
// switch, selection mark); answers trim with it.
bool change_delivers_under_scope(const SyncScope& scope, const SyncChange& change);

}  // namespace tova::lan_sync
