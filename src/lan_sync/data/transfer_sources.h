// The loaders' share of device transfer: the group snapshot and the changes of stored image
// records and paste items.
#pragma once

#include <optional>
#include <string>

#include "core/result.h"
#include "lan_sync/model/change.h"
#include "storage/db.h"
#include "storage/errors.h"

namespace tova {
class Storage;
}

namespace tova::lan_sync {

struct TransferChangeSources;

// The full change of an image record for a transfer under `key` (no previous snapshot, every
// switch of the default scope); none when the record is gone or has no image file.
Result<std::optional<SyncChange>, StorageError> build_ocr_transfer_change(db::Connection& writer,
                                                                          const Storage& storage,
                                                                          const std::string& record_id,
                                                                          const std::string& key);
// The same for a paste item, built with the source label "manual".
Result<std::optional<SyncChange>, StorageError> build_paste_transfer_change(db::Connection& writer,
                                                                            const Storage& storage,
                                                                            const std::string& record_id,
                                                                            const std::string& key);

// The application's transfer change sources, every member set: the group snapshot and the two
// change builders above, the transfer image check and the spool of the file transfer
// (prepare_session_transfer_file). The application's session steps give them to every session.
TransferChangeSources application_transfer_change_sources();

}  // namespace tova::lan_sync
