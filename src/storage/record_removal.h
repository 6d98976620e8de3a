// The step run just before a record is removed from the store for good (not moved to the trash),
// inside the caller's write transaction while the record's rows still stand. LAN sync installs
// it at start-up to stamp the record's writes that its ledger has not taken yet, so that a
// deletion right after an edit still carries that edit. Nothing happens until it is installed.
#pragma once

#include <functional>
#include <string_view>

#include "core/result.h"
#include "storage/db.h"
#include "storage/errors.h"
#include "storage/record_kind.h"

namespace tova {

class Storage;

using RecordRemovalStep = std::function<Result<Unit, StorageError>(const db::Connection&, const Storage&, RecordKind,
                                                                   std::string_view record_id)>;
void set_record_removal_step(RecordRemovalStep step);

// Every place that removes a paste item, a path reference or an image record for good calls this
// first, with the record still in the store.
Result<Unit, StorageError> before_record_removed(const db::Connection& conn, const Storage& storage, RecordKind kind,
                                                 std::string_view record_id);

}  // namespace tova
