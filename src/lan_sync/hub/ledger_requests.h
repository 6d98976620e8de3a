// The hub's side of reconciliation (hub/reconcile_round.h): a member reads the host's ledger rows
// changed since it last agreed with them, offers its own rows changed since the host last held
// them all and names the host's records it wants; the host asks for the offered records it lacks
// (or holds in another version) and queues the wanted ones for that member alone, built whole from
// its store. The records the host asked for come back whole and reach every member. A wanted record
// the host holds no copy of (it deleted it: deletions stay on their device) is asked of the other
// members, and the first copy that comes reaches every member the same way.
#pragma once

#include <set>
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

// The relay wants of `peer_id`'s offer: its wanted keys the host has no copy of (`missing`) are
// asked of the other members while one of them may hold a copy (counted in `result.queued`), else
// named unavailable (the want stays for members that join later, whose copy then reaches every
// member); `result.relay` gets the open wants this member may hold. Members that left the room
// wait for nothing.
// `deleted_on_host`: those of them the host holds deleted.
void want_relayed(HubRoom& hub, const std::string& peer_id, const std::vector<std::string>& missing,
                  LedgerOfferAnswer& result, const std::set<std::string>& deleted_on_host = {});

// Whether a record deleted on the host, offered in `version`, is asked for: until a whole record
// asked for in that version has come (what it brings then decides whether it comes back, and the
// same version would only be taken and set aside again).
bool ask_deleted_offer(HubRoom& hub, const std::string& key, const std::string& version);

// The host's answer to an offer; the wanted records it could build are queued for the member, those
// it has no copy of become relay wants, and the answer names the relay wants the member may hold.
Result<Response> hub_ledger_offer(HubHandlerContext& context, const Request::LedgerOffer& request);

// Whole records (created, stamped, not transfers, without files) relayed to every other member,
// present or departed, like a first send. The batch is checked whole first: "SYNC_INVALID_DATA"
// for a change that is not such a record or disagrees with the kind the room knows for its key,
// the content checks' texts, "SYNC_TOO_MANY_CHANGES", "SYNC_QUEUE_FULL". The caller holds the
// room mutex; `checks` are the batch's content checks worked out before it took it. A record some
// member waited for as a relay want settles it; `lacking` names the relay asks the sender holds no
// copy of.
Result<Response> hub_ledger_records(HubRoom& room, const std::string& sender, std::vector<SyncChange> changes,
                                    const std::vector<std::string>& lacking, const BatchContentChecks* checks);

}  // namespace tova::lan_sync
