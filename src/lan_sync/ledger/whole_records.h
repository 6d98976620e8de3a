// A record as one whole change (or two: an image record with an annotation sends the annotation
// after the record, as every first send does), for a device that lacks it or holds another
// version of it: built from the store like a first send (every part the scope shares) and
// stamped with the ledger's stamps.
#pragma once

#include <string_view>
#include <vector>

#include "core/result.h"
#include "lan_sync/ledger/ledger.h"
#include "lan_sync/model/change.h"
#include "lan_sync/model/scope.h"
#include "storage/db.h"
#include "storage/errors.h"

namespace tova {
class Storage;
}

namespace tova::lan_sync {

// Nothing when the record is not here, when the scope leaves its kind out, or for a path
// reference (its file travels only by its own automatic delivery). `source_label` forms new
// group wire keys. Runs on the writer inside the caller's transaction (a first group wire key is
// written).
Result<std::vector<SyncChange>, StorageError> build_whole_record(const db::Connection& conn, const Storage& storage,
                                                                 std::string_view source_label, const LedgerRow& row,
                                                                 const SyncScope& scope);

}  // namespace tova::lan_sync
