// Keeping collected records: when the user acts on records that the collection made on its own,
// they become ordinary records kept by hand, and the web views and the LAN session hear of it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "records/history/clipboard_collection.h"
#include "storage/errors.h"

namespace tova {

class Storage;
struct LocalChangeFlag;

// One write transaction around promote_collected_record; the ids it promoted. An empty list still
// runs the (empty) transaction.
Result<std::vector<std::string>, StorageError> promote_collected_records_tx(Storage& storage,
                                                                            const CollectedRecords& records);

// `clipboard-collection-promoted` {kind, ids} ("paste" for both paste kinds) and the LAN session's
// change flag; nothing without ids.
void emit_clipboard_collection_promoted(const std::shared_ptr<LocalChangeFlag>& lan, CollectedRecordKind kind,
                                        const std::vector<std::string>& ids);

// The promotion, then its announcement; the error's display text, with nothing announced.
Result<Unit, std::string> keep_collected_records(const std::shared_ptr<LocalChangeFlag>& lan, Storage& storage,
                                                 const CollectedRecords& records);

}  // namespace tova
