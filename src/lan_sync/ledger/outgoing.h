// The ledger's part in sending: every record of an exchange's collection is brought up to date in
// the ledger (what changed here since its last stamp gets this device's stamp) and its change
// carries the stamps of the parts it carries; a record the collection found deleted becomes a
// tombstone. Then the store's other noted writes are taken, so that what changed outside the
// session's reach (a record out of the sending rule, an edit made while no session ran) is known
// to the next reconciliation. Inside the collection's write transaction.
#pragma once

#include <cstddef>

#include "core/result.h"
#include "lan_sync/local/outgoing_collection.h"
#include "storage/db.h"
#include "storage/errors.h"

namespace tova {
class Storage;
}

namespace tova::lan_sync {

// At most this many further noted writes are taken per collection; the rest wait for the next one.
inline constexpr std::size_t kLedgerNotesPerCollection = 2000;

// Nothing for a store without a ledger identity (the changes go without stamps).
Result<Unit, StorageError> stamp_outgoing_collection(const db::Connection& conn, const Storage& storage,
                                                     OutgoingCollection& collection);

}  // namespace tova::lan_sync
