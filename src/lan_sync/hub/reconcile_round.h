// One round of reconciliation between a member and its host: the member reads the host's ledger
// rows changed since it last agreed with them and takes note of every record it lacks or holds in
// another version; it offers its own rows changed since the host last held them all, along with the
// keys it wants; the host queues the wanted records for it (they arrive with the next exchanges and
// are merged part by part, as every received change is) and asks for the offered ones it lacks,
// which the member sends whole. Marks of how far each side agreed, kept in the member's store,
// move on only once a page or an offer came out without anything wanted, so that a round
// interrupted anywhere (a lost answer, a restart) is simply done again. A record the host deleted
// that no member of the room can send is kept wanted in the member's store and asked for in later
// rooms too (ledger/ledger.h, kept wants). Rounds run when a session
// starts (a join, a rejoin, a room that replaced another), again after every exchange until the
// two agree, and at intervals after that.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "lan_sync/hub/member_worker.h"
#include "lan_sync/model/scope.h"

namespace tova {
class StorageState;
}

namespace tova::lan_sync {

struct SyncStorageSession;

struct ReconcileInputs {
  HostRequestSender send;
  std::string local_peer_id;
  std::shared_ptr<StorageState> storage;
  std::shared_ptr<SyncStorageSession> session;
  // This device's scope in the room: its sending rule and the room's kinds (what it sends and takes).
  SyncScope scope;
};

struct ReconcileRound {
  bool compared = false;         // the store keeps a ledger, and the round compared it with the host's
  bool agreed = false;           // nothing was wanted either way and every page and offer was whole
  std::size_t wanted = 0;        // records asked of the host
  std::size_t queued = 0;        // of those, queued by the host
  std::size_t unavailable = 0;   // asked for, but the host holds no record to send
  std::size_t sent = 0;          // records sent whole at the host's request
  bool read_on = false;          // the host's listing or this device's rows were read only in part
  // Records the host refused whole (or too large to send), with the code.
  std::vector<std::pair<std::string, std::string>> refused;
};

// A round's failures are the requests' transport codes and the host's codes, or the store's texts.
Result<ReconcileRound> run_reconcile_round(const ReconcileInputs& inputs);

}  // namespace tova::lan_sync
