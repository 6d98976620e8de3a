// Returning archived image records to the top of the active history: each record gets a fresh sort
// key above every existing one, so the records show first and in the order the caller listed them.
#pragma once

#include <string>
#include <vector>

#include "core/result.h"
#include "records/history/history_dto.h"
#include "storage/errors.h"
#include "storage/store.h"

namespace tova {

// The body under the caller's storage guard: its own write context ("manual" with the approved AI
// change ids), one write transaction that walks `ids` from the last to the first, then the records
// read back in that order. Ids of records that are active, soft-deleted, absent or archived again
// after the commit are left out; each id still takes up one key. A failed read-back fails the
// call although the records were moved.
Result<std::vector<HistoryRecordDto>, StorageError> unarchive_history_records(
    Storage& storage, const std::vector<std::string>& ids, const std::vector<std::string>& approved_change_ids);

}  // namespace tova
