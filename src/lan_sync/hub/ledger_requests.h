// The hub's side of reconciliation (lan_sync/reconcile/): a member reads the host's ledger rows
// changed since it last agreed with them, offers its own rows changed since the host last held
// them all and names the host's records it wants; the host asks for the offered records it lacks
// (or holds in another version) and queues the wanted ones for that member alone, built whole from
// its store. The records the host asked for come back whole and reach every member.
#pragma once

#include <string>
#include <vector>

#include "core/result.h"
#include "lan_sync/hub/fan_out.h"
#include "lan_sync/model/request.h"
#include "lan_sync/model/response.h"

namespace tova::lan_sync {

struct HubHandlerContext;
struct HubRoom;

// At most this many bytes of the host's records are built and queued for one offer; the rest are
// asked for again by the member's next round.
inline constexpr std::uint64_t kMaxLedgerQueuedBytes = 33'554'432;

// The host's page of rows (its noted writes taken first). "SYNC_SESSION_EXPIRED" for a peer that
// is no member, the storage session's codes when the host's store is not the room's any more.
Result<Response> hub_ledger_read(HubHandlerContext& context, const Request::LedgerRead& request);

// The host's answer to an offer; the wanted records it could build are queued for the member.
Result<Response> hub_ledger_offer(HubHandlerContext& context, const Request::LedgerOffer& request);

// Whole records (created, stamped, not transfers, without files) relayed to every other member,
// present or departed, like a first send. The batch is checked whole first: "SYNC_INVALID_DATA"
// for a change that is not such a record or disagrees with the kind the room knows for its key,
// the content checks' texts, "SYNC_TOO_MANY_CHANGES", "SYNC_QUEUE_FULL". The caller holds the
// room mutex; `checks` are the batch's content checks worked out before it took it.
Result<Response> hub_ledger_records(HubRoom& room, const std::string& sender, std::vector<SyncChange> changes,
                                    const BatchContentChecks* checks);

}  // namespace tova::lan_sync
